// Long runs: the receiver's packet count wrapping after 65535 packets, and
// the endless waits that only the simulated Pi's call limit ends.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace e2e {
namespace {

// About 4.6 million lines: read as a stream, never kept.
TEST(LongRun, ReceiverPacketCountWrapsTo0After65535) {
    const int packets = 65537;
    TempDir dir;
    std::string scenario = dir.write("wrap.scn", "busy.high_reads = 0\n"
                                                 "payload = fill 5A\n"
                                                 "end.packets = " +
                                                     std::to_string(packets) + "\n");
    Process p(sim_command(receiver(), scenario));
    ASSERT_TRUE(p.started()) << p.error();

    // Each packet line must show the packets so far, modulo 65536, and
    // follow exactly 64 byte lines.
    const std::string packet_prefix = "Finish RX ";
    long packet_lines = 0;
    int byte_lines = 0;
    int bad_blocks = 0;
    int wrong_counts = 0;
    std::string first_wrong;
    std::vector<std::string> around_wrap;
    p.read_to_end(
        [&](const std::string& line) {
            if (line.rfind("Received Data:0x", 0) == 0) {
                byte_lines++;
                return;
            }
            if (line.rfind(packet_prefix, 0) != 0) {
                return;
            }
            packet_lines++;
            if (byte_lines != 64) {
                bad_blocks++;
            }
            byte_lines = 0;
            const std::string expected =
                packet_prefix + std::to_string(packet_lines % 65536) + " Data Packet";
            if (line != expected && wrong_counts++ == 0) {
                first_wrong = "packet " + std::to_string(packet_lines) + ": \"" + line + "\"";
            }
            if (packet_lines >= 65534) {
                around_wrap.push_back(line);
            }
        },
        k2780test::deadline(k2780test::kLongRun));
    EXPECT_EQ(p.wait(k2780test::deadline(k2780test::kShortRun)), 0) << p.stderr_text();
    auto summary = parse_sim_summary(p.stderr_text());
    EXPECT_EQ(summary["packets_received"], std::to_string(packets));
    // Every payload is wrong: Err_Frame wraps with RxCnt, Err_BitCnt does not.
    EXPECT_EQ(summary["RxCnt"], "1");
    EXPECT_EQ(summary["Err_Frame"], "1");
    const long bits = bits_differing(std::vector<uint8_t>(64, 0x5A), pn9());
    EXPECT_EQ(summary["Err_BitCnt"], std::to_string(bits * packets));
    EXPECT_EQ(packet_lines, packets);
    EXPECT_EQ(bad_blocks, 0);
    EXPECT_EQ(wrong_counts, 0) << "first wrong count at " << first_wrong;
    EXPECT_EQ(around_wrap, (std::vector<std::string>{
                               "Finish RX 65534 Data Packet", "Finish RX 65535 Data Packet",
                               "Finish RX 0 Data Packet", "Finish RX 1 Data Packet"}));
}

struct EndlessCase {
    std::string name;
    const Role* role;
    std::string scenario;
    // The wait begins after this line ...
    std::string wait_starts_after;
    // ... and from then on the program prints nothing but this line.
    std::string repeated; // empty: nothing at all
    // Times the wait's first line is printed (packets begun).
    long waits;
};

// Test names, not bytes, in gtest's messages.
void PrintTo(const EndlessCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<EndlessCase> endless_cases() {
    std::vector<EndlessCase> cases;
    for (const Role* role : {&receiver(), &transmitter()}) {
        const std::string r = role->transmitter ? "Transmitter" : "Receiver";
        cases.push_back({r + "BusyLineNeverLow", role, "busy.high_reads = never\n",
                         role->transmitter ? "TX Data Sending" : "Receiving Rx Data", "", 1});
        cases.push_back({r + "BusyLineNeverLowOnPacket2", role, "busy.high_reads.2 = never\n",
                         role->transmitter ? "TX Data Sending" : "Receiving Rx Data", "", 2});
        cases.push_back({r + "CalibrationNeverFinishes", role, "cal.busy_reads = never\n",
                         "Sending data over SPI:Reg=0x02,Vaule=0x23,Send Finish",
                         "Read Address:0x42,Value:0x23", 1});
        cases.push_back({r + "ChannelGroupNeverFinishes", role, "cal.group_busy_reads = never\n",
                         "Sending data over SPI:Reg=0x02,Vaule=0x1C,Send Finish",
                         "Read Address:0x42,Value:0x1C", 1});
    }
    return cases;
}

class EndlessWait : public testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessWait, LastsUntilTheCallLimit) {
    const EndlessCase& c = GetParam();
    TempDir dir;
    RunResult run = run_sim(*c.role, dir.write("wait.scn", c.scenario + "end.calls = 5000\n"));
    EXPECT_EQ(run.status, 4) << run.err;
    auto summary = parse_sim_summary(run.err);
    EXPECT_EQ(summary["end"], "calls");
    EXPECT_EQ(summary["calls"], "5000");
    EXPECT_TRUE(all_lines_known(run.lines, *c.role));

    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), c.wait_starts_after), c.waits);
    auto start = std::find(run.lines.rbegin(), run.lines.rend(), c.wait_starts_after).base();
    ASSERT_NE(start, run.lines.begin());
    if (c.repeated.empty()) {
        // The busy-line poll prints nothing: the strobe's progress line is
        // the last line, and no line was begun after it.
        EXPECT_EQ(run.lines.back(), c.wait_starts_after);
        EXPECT_EQ(run.tail, "");
        // Almost every call of the run was a read of the busy line.
        EXPECT_GT(std::stol(summary["gpio_reads"]), 4000L);
    } else {
        // One trace line per poll, and the run cut off inside the next one.
        long polls = 0;
        for (auto it = start; it != run.lines.end(); ++it) {
            ASSERT_EQ(*it, c.repeated) << "line " << (it - run.lines.begin()) + 1;
            polls++;
        }
        EXPECT_GT(polls, 4000);
        EXPECT_EQ(c.repeated.rfind(run.tail, 0), 0u) << "cut-off line: " << run.tail;
    }
}

INSTANTIATE_TEST_SUITE_P(BothRoles, EndlessWait, testing::ValuesIn(endless_cases()),
                         [](const testing::TestParamInfo<EndlessCase>& info) {
                             return info.param.name;
                         });

} // namespace
} // namespace e2e
