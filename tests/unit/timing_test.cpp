// The timing model's figures pinned from its own formulas: a busy-line poll
// (a read of the line costs the board's poll time, a packet is on the air
// for its bits at the air's rate, and a poll that skips ahead over the reads
// that can only find the line high sees its fall at the first read at or
// after it, on a read or between two), the spread of a run's samples, and
// the receiver's margin in the worst case.
#include <bcm2835.h>

#include "k2780_regs.h"
#include "run.h"
#include "sample_spread.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <algorithm>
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
        {"pi3", 0, ""},  // 2488 us after the strobe, over reads of 200 ns: on a read
        {"pi4", 0, ""},  // over reads of 120 ns: between two
        {"pi4", 40, ""}, // 2448 us less the call of 0.6 us, over 120 ns: on a read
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
        // goes on the air once the transmitter has settled after its frame.
        std::vector<char> fifo(1 + 64, 0x5A);
        fifo[0] = static_cast<char>(RF_REG_FIFO);
        bcm2835_spi_writenb(fifo.data(), static_cast<uint32_t>(fifo.size()));
        (void)bcm2835_spi_transfer(RF_STROBE_TX);
        const uint64_t strobe = k2780sim::clock_ns();
        const uint64_t bits = 8ull * (s.air_preamble + s.air_sync + 64 + s.air_crc);
        const uint64_t fall = strobe + uint64_t{s.air_tx_settle_us} * 1000 +
                              (bits * 1000000000ull + s.air_bitrate - 1) / s.air_bitrate;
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

// The spread of a run's samples: exact while the samples take few distinct
// values (every simulated run), within half a bin when they take more, in
// room that does not grow with the run.
TEST(SampleSpread, ExactMinMedianMaxInBoundedRoom) {
    const struct {
        std::vector<int64_t> samples;
        double median;
    } cases[] = {
        {{486000}, 486000},
        {{486300, 486000, 486200}, 486200},
        {{486000, 486200, 486200, 486300}, 486200},
        {{-61200, 177500, -61000, 177700}, 58250}, // the mean of the middle two
    };
    for (const auto& c : cases) {
        k2780sim::SampleSpread s;
        for (int64_t v : c.samples) {
            s.add(v);
        }
        EXPECT_EQ(s.min(), *std::min_element(c.samples.begin(), c.samples.end()));
        EXPECT_EQ(s.max(), *std::max_element(c.samples.begin(), c.samples.end()));
        EXPECT_EQ(s.median(), c.median);
        EXPECT_EQ(s.bin_width(), 1);
    }
    // A million distinct values, 7 ns apart: bins, a bounded number of them.
    k2780sim::SampleSpread wide;
    const int64_t n = 1000000;
    for (int64_t i = 0; i < n; i++) {
        wide.add(-1000 + 7 * ((i * 7919) % n));
    }
    EXPECT_EQ(wide.count(), static_cast<uint64_t>(n));
    EXPECT_EQ(wide.min(), -1000);
    EXPECT_EQ(wide.max(), -1000 + 7 * (n - 1));
    EXPECT_GT(wide.bin_width(), 1);
    const double exact = -1000 + 7 * (n / 2 - 0.5);
    EXPECT_NEAR(wide.median(), exact, wide.bin_width() / 2.0 + 7);
}

// The receiver's margin in the worst case: its turnaround's SPI bytes at the
// board's lowest core clock (9 clocks a byte at the divider 256) and the
// busy line's fall seen up to one poll later; the budget as it is.
TEST(WorstMargin, TheTurnaroundsBytesAtTheLowestCoreClockAndOnePollMore) {
    const struct {
        const char* scenario;
        uint64_t worst_extra_ns; // over the turnaround, for 69 bytes
    } cases[] = {
        {"board = pi3\n", 69 * (9216 - 5760) + 200},  // 250 MHz against 400
        {"board = pi4\n", 69 * (11520 - 4608) + 120}, // 200 MHz against 500
        {"board = pi3\ntiming.core_clock_min_hz = 400000000\n", 0},
        {"board = pi3\ntiming.core_clock_hz = 250000000\n", 0}, // at its lowest already
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        k2780sim::Scenario s;
        std::string error;
        ASSERT_TRUE(k2780sim::parse_scenario(c.scenario, &s, &error)) << error;
        k2780sim::start_in_process(s);
        k2780sim::RunControl& run = k2780sim::g_run;
        run.add_turnaround({486000, 663700, 69});
        run.add_turnaround({486200, 663700, 69});
        EXPECT_EQ(run.margin_spread.min(), 663700 - 486200);
        EXPECT_EQ(run.worst_margin_spread.min(),
                  663700 - 486200 - static_cast<int64_t>(c.worst_extra_ns));
        EXPECT_EQ(run.worst_margin_spread.max(),
                  663700 - 486000 - static_cast<int64_t>(c.worst_extra_ns));
    }
    k2780sim::forget_run();
}
