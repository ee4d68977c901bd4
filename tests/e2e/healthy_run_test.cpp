// Healthy runs of both roles against the simulated Pi: the exact order of
// the progress lines, the link set-up and packet blocks, the payload the
// receiver prints and the packet the transmitter loads.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <sstream>

namespace e2e {
namespace {

// What the receiver must print for one packet; packets not listed carry the
// pattern unchanged.
struct PayloadRule {
    // Counts from 1, like the payload.N keys of the scenario.
    int packet;
    std::vector<uint8_t> bytes; // exact payload, or empty:
    // Looked at only when bytes is empty; 0 then means the unchanged pattern.
    int bit_errors;             // the pattern with this many bits flipped
};

struct HealthyCase {
    std::string name;
    const Role* role;
    std::string scenario; // empty: the default scenario, K2780_SIM unset
    // Must agree with the scenario's end.packets, or with the 20 of the default scenario: the
    // summary, the printed lines and the logged FIFO loads are checked against it.
    int packets;
    std::vector<PayloadRule> payloads;
};

// Test names, not bytes, in gtest's messages.
void PrintTo(const HealthyCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<uint8_t> fill(uint8_t b) {
    return std::vector<uint8_t>(64, b);
}

std::vector<uint8_t> counting() {
    std::vector<uint8_t> v(64);
    for (int i = 0; i < 64; i++) {
        // Runs 1, 5, 9 up to 253, so it fits a byte and no value occurs twice: a lost or swapped
        // byte changes the payload.
        v[i] = static_cast<uint8_t>(i * 4 + 1);
    }
    return v;
}

// Gives the form the scenario's bytes line is written in, two digits and a space for each byte and
// no 0x: "01 05 09 ".
std::string bytes_text(const std::vector<uint8_t>& v) {
    std::string s;
    for (uint8_t x : v) {
        s += testkit::hex_digits(x) + " ";
    }
    return s;
}

std::vector<HealthyCase> cases() {
    // The default scenario: 20 packets, three of them with bit errors.
    const std::vector<PayloadRule> default_payloads = {{4, {}, 1}, {9, {}, 3}, {15, {}, 8}};
    // Packets 1, 4 and 7 keep the pattern. Half of the pattern's 512 bits are set, so fill 00 and
    // fill FF each differ from it in 256 bits, which takes the bit tally far beyond the 5 flipped
    // bits of packet 6.
    const std::string rx_scenario = "# every kind of payload, busy line low at once or late\n"
                                    "payload.2 = fill 00\n"
                                    "payload.3 = fill FF\n"
                                    "payload.5 = bytes " +
                                    bytes_text(counting()) +
                                    "\n"
                                    "payload.6 = errors 5\n"
                                    "seed = 7\n"
                                    "busy.high_reads = 0\n"
                                    "busy.high_reads.4 = 40\n"
                                    "cal.busy_reads = 0\n"
                                    "cal.group_busy_reads = 3\n"
                                    "trim = 00 20 05 30 00 00 1C 00\n"
                                    "end.packets = 7\n";
    const std::string tx_scenario = "busy.high_reads = 0\n"
                                    "busy.high_reads.2 = 25\n"
                                    "trim = 1F 0A 00 00 29 00 00 00\n"
                                    "end.packets = 6\n";
    return {
        {"ReceiverDefault", &receiver(), "", 20, default_payloads},
        {"ReceiverOwnScenario",
         &receiver(),
         rx_scenario,
         7,
         {{2, fill(0x00), 0}, {3, fill(0xFF), 0}, {5, counting(), 0}, {6, {}, 5}}},
        {"TransmitterDefault", &transmitter(), "", 20, {}},
        {"TransmitterOwnScenario", &transmitter(), tx_scenario, 6, {}},
    };
}

// The first line is where the test cuts the run: it searches for that line and compares from there
// on, so it has to stay the one that opens the set-up.
std::vector<std::string> link_set_up(const Role& role) {
    const std::string p = role.prefix;
    return {p + "RF Init Finish",
            "Sending data over SPI:Reg=0x0B,Vaule=0x19,Send Finish",
            "Sending data over SPI:Reg=0x0C,Vaule=0x01,Send Finish",
            "Sending data over SPI:Reg=0x0A,Vaule=0x02,Send Finish",
            p + "GIO1,2&CKO Setup Finish",
            "Sending data over SPI:Reg=0x03,Vaule=0x3F,0x00,Send Finish",
            "Send CMD:0xB0",
            "Sending data over SPI:Reg=0x0E,Vaule=0x50,Send Finish",
            p + "FIFO Len & channel Setup Finish"};
}

// The packet loop after the link set-up, byte values left out.
std::vector<std::string> packet_loop(const Role& role, int packets) {
    // A receiver's packet makes 69 lines, four before the 64 bytes and one after them, so 7
    // packets and the closing reset check give 484. A transmitter's packet makes 6.
    std::vector<std::string> out;
    for (int n = 1; n <= packets; n++) {
        if (role.transmitter) {
            out.insert(out.end(), {"Send CMD:0xE0", "write data to TXBuf Finish", kLvrHealthy,
                                   "Send CMD:0xD0", "TX Data Sending", "Finish TX 1 Data packet"});
        } else {
            out.insert(out.end(),
                       {kLvrHealthy, "Send CMD:0xC0", "Receiving Rx Data", "Send CMD:0xF0"});
            out.insert(out.end(), 64, "Received Data:0x..");
            out.push_back("Finish RX " + std::to_string(n) + " Data Packet");
        }
    }
    if (!role.transmitter) {
        out.push_back(kLvrHealthy);
    }
    return out;
}

std::string without_byte_value(const std::string& line) {
    // The prefix has 16 characters and the value two. A line of another length stays as it is and
    // so shows up as a difference in the comparison.
    if (line.rfind("Received Data:0x", 0) == 0 && line.size() == 18) {
        return "Received Data:0x..";
    }
    return line;
}

// The payloads printed after each strobe 0xF0.
std::vector<std::vector<uint8_t>> printed_payloads(const std::vector<std::string>& lines) {
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i] != "Send CMD:0xF0") {
            continue;
        }
        std::vector<uint8_t> bytes;
        // Looks at the 64 lines after the strobe and no further. Lines of another kind among them
        // are passed over, so a lost or foreign line leaves the payload short, which the size
        // check in the test reports.
        for (size_t k = i + 1; k < lines.size() && k <= i + 64; k++) {
            const line_format::Line l = line_format::classify(lines[k]);
            if (l.kind == line_format::LineKind::RxByte) {
                bytes.push_back(l.value);
            }
        }
        payloads.push_back(bytes);
    }
    return payloads;
}

class HealthyRun : public testing::TestWithParam<HealthyCase> {};

// Checks a run from the outside in: how it ended, then each line by itself, the skeleton, the
// exact sequence from the link set-up on, and last the data, against the summary for the receiver
// and the bus log for the transmitter.
TEST_P(HealthyRun, RunsItsPacketsInOrder) {
    const HealthyCase& c = GetParam();
    const Role& role = *c.role;
    TempDir dir;
    std::string scenario;
    std::string buslog;
    // The default scenario has no file to add a line to, so buslog stays empty and the check of
    // the FIFO loads is skipped.
    if (!c.scenario.empty()) {
        buslog = dir.path() + "/bus.log";
        // The buslog line is simply appended, so a case's scenario has to end in a newline.
        scenario = dir.write("run.scn", c.scenario + "buslog = " + buslog + "\n");
    }

    RunResult run = run_sim(role, scenario);
    ASSERT_EQ(run.status, 0) << run.err;
    auto summary = parse_sim_summary(run.err);
    // The simulation must have stopped because the packets were done, not for some other reason.
    EXPECT_EQ(summary["end"], "packets");
    EXPECT_EQ(summary["status"], "0");
    EXPECT_EQ(summary[role.transmitter ? "packets_sent" : "packets_received"],
              std::to_string(c.packets));
    EXPECT_EQ(run.tail, "") << "output ends inside a line";

    EXPECT_TRUE(all_lines_known(run.lines, role));
    EXPECT_TRUE(same_lines(expected_milestones(role, c.packets), milestones(run.lines)));

    // Link set-up, then nothing but packets up to the end of the run.
    const std::vector<std::string> set_up = link_set_up(role);
    auto it = std::find(run.lines.begin(), run.lines.end(), set_up.front());
    // Stops here when the line is missing, since the ranges below are counted from its position.
    ASSERT_NE(it, run.lines.end());
    const size_t start = static_cast<size_t>(it - run.lines.begin());
    // The min keeps the range inside the output when the run breaks off during the set-up;
    // same_lines then names the first line that is lacking.
    std::vector<std::string> from_set_up(run.lines.begin() + start,
                                         run.lines.begin() +
                                             std::min(run.lines.size(), start + set_up.size()));
    EXPECT_TRUE(same_lines(set_up, from_set_up));
    std::vector<std::string> loop;
    for (size_t i = start + set_up.size(); i < run.lines.size(); i++) {
        loop.push_back(without_byte_value(run.lines[i]));
    }
    EXPECT_TRUE(same_lines(packet_loop(role, c.packets), loop));

    if (role.transmitter) {
        // The transmitter leaves the receiver's tallies alone.
        EXPECT_EQ(summary["RxCnt"], "0");
        EXPECT_EQ(summary["Err_Frame"], "0");
        EXPECT_EQ(summary["Err_BitCnt"], "0");
    } else {
        // Each printed payload is what the simulated transceiver delivered.
        auto payloads = printed_payloads(run.lines);
        // Has to stop the test on a mismatch, because the loop below indexes payloads by packet
        // number.
        ASSERT_EQ(payloads.size(), static_cast<size_t>(c.packets));
        // The tallies in the program's memory agree with what it printed.
        long wrong_packets = 0, wrong_bits = 0;
        for (const auto& payload : payloads) {
            // Covers the common length only; the size of each payload is asserted further down.
            int bits = bits_differing(payload, pn9());
            wrong_packets += bits != 0;
            wrong_bits += bits;
        }
        EXPECT_EQ(summary["RxCnt"], std::to_string(c.packets));
        EXPECT_EQ(summary["Err_Frame"], std::to_string(wrong_packets));
        EXPECT_EQ(summary["Err_BitCnt"], std::to_string(wrong_bits));
        for (int n = 1; n <= c.packets; n++) {
            SCOPED_TRACE("packet " + std::to_string(n));
            const std::vector<uint8_t>& printed = payloads[n - 1];
            ASSERT_EQ(printed.size(), 64u);
            // A packet without a rule of its own keeps this one, the unchanged pattern.
            PayloadRule rule{n, {}, 0};
            for (const PayloadRule& r : c.payloads) {
                if (r.packet == n) {
                    rule = r;
                }
            }
            if (!rule.bytes.empty()) {
                EXPECT_EQ(printed, rule.bytes);
            } else if (rule.bit_errors == 0) {
                EXPECT_EQ(printed, pn9());
            } else {
                // Only the number of flipped bits is checked, not which ones they are.
                EXPECT_EQ(bits_differing(printed, pn9()), rule.bit_errors);
            }
        }
    }

    if (role.transmitter && !buslog.empty()) {
        // Every FIFO load is the one 65-byte frame: 0x05 and the pattern.
        std::ifstream log(buslog);
        std::string line;
        int loads = 0;
        while (std::getline(log, line)) {
            size_t out = line.find(" spi_writenb out=05 ");
            if (out == std::string::npos) {
                continue;
            }
            loads++;
            // Skips the 17 characters up to and including "out=", so that 05 is the first byte
            // read; the bytes end at the "in=" field.
            std::istringstream bytes(line.substr(out + 17));
            std::vector<uint8_t> sent;
            std::string word;
            while (bytes >> word && word.rfind("in=", 0) != 0) {
                sent.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
            }
            std::vector<uint8_t> expected = {0x05};
            expected.insert(expected.end(), pn9().begin(), pn9().end());
            EXPECT_EQ(sent, expected) << line;
        }
        // Without this count a log with no loads at all would pass, since the loop would have
        // compared nothing.
        EXPECT_EQ(loads, c.packets);
    }
}

INSTANTIATE_TEST_SUITE_P(BothRoles, HealthyRun, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<HealthyCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and each has to be unique.
                             return info.param.name;
                         });

TEST(TestPattern, IsBuiltAsDefined) {
    // Guards the test kit's pattern, which the tests and the simulated Pi use.
    const std::vector<uint8_t>& p = pn9();
    EXPECT_EQ(p[0], 0xFF);
    EXPECT_EQ(p[1], 0x83);
    EXPECT_EQ(p[2], 0xDF);
    EXPECT_EQ(p[62], 0x1D);
    EXPECT_EQ(p[63], 0xE0);
    // Against all zeros this counts the set bits: 256 of 512.
    EXPECT_EQ(bits_differing(p, fill(0x00)), 256);
}

} // namespace
} // namespace e2e
