// The status line of a live run.
#include <gtest/gtest.h>

#include "live.h"

using logstat::LiveFigures;
using logstat::LiveLine;
using logstat::Role;

// Builds LiveFigures by hand and compares the status line that LiveLine::line makes of them with
// exact text. The line depends on the figures and, for the rate, on what earlier calls of the same
// LiveLine saw. So the table test makes a new LiveLine for each case, while the rate test keeps
// one and feeds it figures in time order.
TEST(LiveLine, SaysWhereTheRunIs) {
    struct Case {
        const char* name;
        LiveFigures f;
        const char* line;
    };
    LiveFigures none;
    none.elapsed = 3.4;
    LiveFigures bringing_up = none;
    bringing_up.any_line = true;
    bringing_up.stage = "calibration";
    LiveFigures waiting = bringing_up;
    waiting.in_loop = true;
    waiting.elapsed = 75;
    // Copied with the stage still set, so the expected text shows that a failure takes the place
    // of the bring-up stage.
    LiveFigures failed = bringing_up;
    failed.failed = "identity check";
    LiveFigures rx = waiting;
    rx.role = Role::Rx;
    rx.elapsed = 3725;
    // 3 of 200 packets is PER 1.50e-02; 12 bits of 200 * 512 is BER 1.17e-04.
    rx.packets = 200;
    rx.packets_with_errors = 3;
    rx.bit_errors = 12;
    rx.resets = 1;
    LiveFigures clean = rx;
    clean.packets_with_errors = 0;
    clean.bit_errors = 0;
    LiveFigures tx = waiting;
    tx.role = Role::Tx;
    tx.packets = 50;
    tx.elapsed = 10;
    const Case cases[] = {
        {"nothing read yet", none, "0:03  waiting for the log"},
        {"bringing up", bringing_up, "0:03  waiting for the first packet (bring-up: calibration)"},
        {"in the loop, no packet", waiting, "1:15  waiting for the first packet"},
        {"a failed bring-up", failed, "0:03  bring-up failed: identity check"},
        {"packets: PER and BER with their intervals", rx,
         "1:02:05  packets 200  0.1/s  PER 1.50e-02 [5.11e-03, 4.32e-02]  "
         "BER 1.17e-04 [6.70e-05, 2.05e-04]  resets 1"},
        {"no errors: the bound below is 0", clean,
         "1:02:05  packets 200  0.1/s  PER 0.00e+00 [0.00e+00, 1.88e-02]  "
         "BER 0.00e+00 [0.00e+00, 3.75e-05]  resets 1"},
        {"a transmitter", tx, "0:10  sent 50  5.0/s  resets 0"},
    };
    for (const Case& c : cases) {
        LiveLine l;
        EXPECT_EQ(l.line(c.f), c.line) << c.name;
    }
}

TEST(LiveLine, RateIsOverTheLastSeconds) {
    LiveLine l;
    LiveFigures f;
    f.role = Role::Tx;
    f.any_line = f.in_loop = true;
    // 100 packets a second for 10 s, then 10 a second.
    for (int i = 1; i <= 40; i++) {
        f.elapsed = i * 0.25;
        f.packets = static_cast<uint64_t>(i * 25);
        l.line(f);
    }
    for (int i = 1; i <= 12; i++) {
        f.elapsed = 10 + i * 0.5;
        f.packets = 1000 + static_cast<uint64_t>(i * 5);
        const std::string line = l.line(f);
        // The average over the run would be 1060 packets / 16 s = 66.3/s. The two leading spaces
        // keep 110.0/s from matching.
        if (i == 12) {
            EXPECT_NE(line.find("  10.0/s"), std::string::npos) << line;
        }
    }
}
