// The role flag: read once at start, any value but 0 runs the transmitter.
#include "link_test.h"
#include "transcript.h"

#include <gtest/gtest.h>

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
        EXPECT_EXIT(
            {
                stdout = fopen("/dev/null", "w");
                k2780sim::StartInProcess(s, false);
                Flag_MASTER = c.flag;
                k2780_main();
            },
            ::testing::ExitedWithCode(k2780sim::kExitPackets), c.summary)
            << "Flag_MASTER = " << int(c.flag);
    }
}

} // namespace
