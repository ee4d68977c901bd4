// The virtual clock of a busy-line poll, pinned from the model's own
// formulas: a read of the line costs the board's poll time, a packet is on
// the air for its bits at the air's rate, and a poll that skips ahead over
// the reads that can only find the line high sees its fall at the first
// read at or after it, on a read or between two.
#include <bcm2835.h>

#include "k2780_regs.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct PollCase {
    const char* board;
    uint64_t pause_us; // between the strobe and the first read
    const char* extra; // more of the scenario
};

TEST(BusyPoll, TheFallIsSeenAtTheFirstReadAtOrAfterIt) {
    const PollCase cases[] = {
        {"pi3", 0, ""},  // 2368 us after the strobe, over reads of 200 ns: on a read
        {"pi4", 0, ""},  // over reads of 120 ns: between two
        {"pi4", 40, ""}, // 2328 us less the call of 0.6 us, over 120 ns: on a read
        {"pi3", 0, "timing.busy_poll_ns = 300\n"}, // between two
    };
    for (const PollCase& c : cases) {
        SCOPED_TRACE(std::string(c.board) + ", a pause of " + std::to_string(c.pause_us) + " us, " +
                     c.extra);
        k2780sim::Scenario s;
        std::string error;
        ASSERT_TRUE(k2780sim::parse_scenario(std::string("air = /nonexistent/k2780-air\n"
                                                         "air.peer = none\n"
                                                         "end.packets = 0\n"
                                                         "board = ") +
                                                 c.board + "\n" + c.extra,
                                             &s, &error))
            << error;
        k2780sim::start_in_process(s);
        const k2780sim::Timing& timing = k2780sim::run_scenario().timing;

        // The packet into the transmit FIFO, then the transmit strobe: it
        // goes on the air as its frame ends.
        std::vector<char> fifo(1 + 64, 0x5A);
        fifo[0] = static_cast<char>(RF_REG_FIFO);
        bcm2835_spi_writenb(fifo.data(), static_cast<uint32_t>(fifo.size()));
        (void)bcm2835_spi_transfer(RF_STROBE_TX);
        const uint64_t strobe = k2780sim::clock_ns();
        const uint64_t bits = 8ull * (s.air_preamble + s.air_sync + 64 + s.air_crc);
        const uint64_t fall = strobe + (bits * 1000000000ull + s.air_bitrate - 1) / s.air_bitrate;
        if (c.pause_us > 0) {
            bcm2835_delayMicroseconds(c.pause_us);
        }

        // Reads at t0 + poll, t0 + 2 poll, ...: the first at or after the fall
        // finds the line low.
        const uint64_t t0 = k2780sim::clock_ns();
        const uint64_t poll = timing.busy_poll_ns;
        const uint64_t reads = (fall - t0 + poll - 1) / poll;
        const unsigned long reads_before = k2780sim::tally().gpio_reads;
        unsigned long calls = 0;
        while (bcm2835_gpio_lev(4) != LOW && ++calls < 100) {
        }
        EXPECT_EQ(k2780sim::clock_ns(), t0 + reads * poll) << "the fall is at " << fall - t0;
        EXPECT_EQ(k2780sim::tally().gpio_reads - reads_before, reads);
        EXPECT_LT(calls, 100u) << "the poll did not skip ahead";
    }
    k2780sim::forget_run();
}

} // namespace
