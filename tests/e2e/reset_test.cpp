// A transceiver that resets between packets: the reset check sees 0xFF in
// register 0x27, and the program goes back through bring-up and link set-up
// in the same role. The receiver counts from 1 again; the transmitter drops
// the packet it had loaded and loads it again after the new set-up.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace e2e {
namespace {

const char kSoftwareReset[] = "Sending data over SPI:Reg=0x00,Vaule=0x00,Send Finish";

struct ResetCase {
    std::string name;
    const Role* role;
    std::set<int> resets; // packets before whose reset check the transceiver resets
    int packets;
};

// Test names, not bytes, in gtest's messages.
void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

std::string reset_list(const std::set<int>& resets) {
    std::string s;
    for (int p : resets) {
        s += (s.empty() ? "" : " ") + std::to_string(p);
    }
    return s;
}

std::vector<ResetCase> cases() {
    std::vector<ResetCase> cases;
    for (const Role* role : {&receiver(), &transmitter()}) {
        const std::string r = role->transmitter ? "Transmitter" : "Receiver";
        cases.push_back({r + "BeforePacket3", role, {3}, 5});
        cases.push_back({r + "BeforeFirstPacketAndLater", role, {1, 4}, 5});
        cases.push_back({r + "TwiceInARow", role, {2, 3}, 5});
    }
    return cases;
}

// Each bring-up and link set-up: from the software reset to the third
// progress line.
std::vector<std::vector<std::string>> bring_ups(const Role& role,
                                                const std::vector<std::string>& lines) {
    const std::string last = std::string(role.prefix) + "FIFO Len & channel Setup Finish";
    std::vector<std::vector<std::string>> blocks;
    bool inside = false;
    for (const std::string& line : lines) {
        if (line == kSoftwareReset && !inside) {
            blocks.emplace_back();
            inside = true;
        }
        if (inside) {
            blocks.back().push_back(line);
            inside = line != last;
        }
    }
    return blocks;
}

class Reset : public testing::TestWithParam<ResetCase> {};

TEST_P(Reset, BringsTheTransceiverUpAgainInTheSameRole) {
    const ResetCase& c = GetParam();
    const Role& role = *c.role;
    TempDir dir;
    // Every payload wrong, so that the error tallies count along with RxCnt.
    std::string scenario = dir.write(
        "reset.scn", "reset.before_packet = " + reset_list(c.resets) +
                         "\npayload = fill 00\nend.packets = " + std::to_string(c.packets) + "\n");
    RunResult run = run_sim(role, scenario);
    ASSERT_EQ(run.status, 0) << run.err;
    auto summary = parse_sim_summary(run.err);
    EXPECT_EQ(summary["resets"], std::to_string(c.resets.size()));
    EXPECT_TRUE(all_lines_known(run.lines, role));

    // Progress lines, packet lines and reset checks in order: after each
    // reset a whole bring-up, and the receiver's count starts again at 1.
    EXPECT_TRUE(same_lines(expected_milestones(role, c.packets, c.resets), milestones(run.lines)));

    // Bring-up starts straight after the reset check that saw 0xFF: in the
    // transmitter no transmit strobe in between.
    int resets_seen = 0;
    for (size_t i = 0; i < run.lines.size(); i++) {
        if (run.lines[i] == kLvrReset) {
            resets_seen++;
            ASSERT_LT(i + 1, run.lines.size());
            EXPECT_EQ(run.lines[i + 1], kSoftwareReset)
                << "after the reset check at line " << i + 1;
        }
    }
    EXPECT_EQ(resets_seen, static_cast<int>(c.resets.size()));

    // Every bring-up sends the same frames as the first.
    auto blocks = bring_ups(role, run.lines);
    ASSERT_EQ(blocks.size(), c.resets.size() + 1);
    for (size_t b = 1; b < blocks.size(); b++) {
        SCOPED_TRACE("bring-up " + std::to_string(b + 1));
        EXPECT_TRUE(same_lines(blocks[0], blocks[b]));
    }

    if (role.transmitter) {
        // Only the packets that were not dropped go out; the FIFO is loaded
        // once more for each reset.
        int transmit = 0, load = 0;
        for (const std::string& line : run.lines) {
            transmit += line == "Send CMD:0xD0";
            load += line == "Send CMD:0xE0";
        }
        EXPECT_EQ(transmit, c.packets);
        EXPECT_EQ(load, c.packets + static_cast<int>(c.resets.size()));
        EXPECT_EQ(summary["packets_sent"], std::to_string(c.packets));
    } else {
        EXPECT_EQ(summary["packets_received"], std::to_string(c.packets));
        // The tallies count from the last bring-up: 256 wrong bits a packet.
        const int since = c.packets - (*c.resets.rbegin() - 1);
        EXPECT_EQ(summary["RxCnt"], std::to_string(since));
        EXPECT_EQ(summary["Err_Frame"], std::to_string(since));
        EXPECT_EQ(summary["Err_BitCnt"], std::to_string(256 * since));
    }
}

INSTANTIATE_TEST_SUITE_P(BothRoles, Reset, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<ResetCase>& info) {
                             return info.param.name;
                         });

} // namespace
} // namespace e2e
