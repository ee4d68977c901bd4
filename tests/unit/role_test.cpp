// The role flag: read once at start, any value but 0 runs the transmitter.
#include "link_test.h"
#include "transcript.h"

#include <gtest/gtest.h>

// Declared by hand, so it must stay in step with the definition; a change of parameters there
// would show up as a link error.
int k2780_main(void);

namespace {

TEST(RoleDeathTest, AnyNonZeroFlagRunsTheTransmitter) {
    const struct {
        uint8_t flag;
        const char* summary;
    } cases[] = {
        {0x00, "packets_received=2 packets_sent=0 "},
        {0x01, "packets_received=0 packets_sent=2 "},
        {0x80, "packets_received=0 packets_sent=2 "},
        {0xFF, "packets_received=0 packets_sent=2 "},
    };
    for (const auto& c : cases) {
        k2780sim::Scenario s = Transcript::QuietScenario();
        s.end_packets = 2;
        // Each run happens in a child process, which the simulator ends once two packets are done,
        // so the redirected stdout, the flag and the counters do not reach the next case. The
        // summary is matched against stderr. The flag must be set before k2780_main starts.
        EXPECT_EXIT(
            {
                stdout = fopen("/dev/null", "w");
                k2780sim::start_in_process(s, false);
                Flag_MASTER = c.flag;
                k2780_main();
            },
            ::testing::ExitedWithCode(k2780sim::kExitPackets), c.summary)
            << "Flag_MASTER = " << int(c.flag);
    }
}

// Where a healthy run pauses, and for how long: every delay call, with the
// call before it and the call after it.
TEST(RoleDeathTest, PausesOfAHealthyRun) {
    // Each line reads: call before, pause, call after. Here the write that opens the trim block is
    // followed by delay 5 and then by the read of the block.
    const std::string trim_read = "38=A0 | delay 5 | R7F 00 00 00 00 00 00 00 00\n";
    const std::string start = "spi_setChipSelectPolarity 0 | delay 100 | 00=00\n" + trim_read;
    const struct {
        uint8_t flag;
        std::string pauses;
    } cases[] = {
        {0x00, start + "C0 | delayMicroseconds 10 | gpio_lev 4\n"
                       "C0 | delayMicroseconds 10 | gpio_lev 4\n"},
        {0x01, start + "D0 | delayMicroseconds 10 | gpio_lev 4\n"
                       "D0 | delayMicroseconds 10 | gpio_lev 4\n"},
    };
    for (const auto& c : cases) {
        k2780sim::Scenario s = Transcript::QuietScenario();
        s.end_packets = 2;
        // The pattern is anchored at the start and runs through to the simulator's closing line,
        // so a pause that is not listed fails the case too.
        EXPECT_EXIT(
            {
                stdout = fopen("/dev/null", "w");
                k2780sim::start_in_process(s, false);
                std::string before;
                bool after_delay = false;
                k2780sim::set_observer([&](const k2780sim::Call& call) {
                    std::string token = call.out.empty() ? call.name : FrameToken(call);
                    for (long a : call.args) {
                        token += " " + std::to_string(a);
                    }
                    // This check must come before the one for delays, or a delay would close its
                    // own line. With two delays in a row, the second ends the first line and opens
                    // the next.
                    if (after_delay) {
                        fprintf(stderr, "%s\n", token.c_str());
                        after_delay = false;
                    }
                    if (call.name == "delay" || call.name == "delayMicroseconds") {
                        fprintf(stderr, "%s | %s | ", before.c_str(), token.c_str());
                        after_delay = true;
                    }
                    before = token;
                });
                Flag_MASTER = c.flag;
                k2780_main();
            },
            ::testing::ExitedWithCode(k2780sim::kExitPackets),
            "^" + LiteralRegex(c.pauses + "sim: ran 2 packets\n"))
            << "Flag_MASTER = " << int(c.flag);
    }
}

} // namespace
