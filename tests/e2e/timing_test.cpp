// The virtual clock of a whole run, pinned from the timing model's own
// formula and the board's figures (sim/README.md, "Time"): the clock at the
// end is what the run's calls, bus bytes, busy-line reads, delays, the
// program's write()s and its printing (calls of its output functions and the
// characters they put out) cost, each counted once, and nothing else.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace e2e {
namespace {

// How the simulated Pi ends a run: end=seconds, end=peer.
constexpr int kEndSeconds = 7;
constexpr int kEndPeer = 9;

// The board's figures, in nanoseconds.
struct Figures {
    const char* board;
    uint64_t call, busy_poll, byte, write, output_call, output_char;
};
// A byte is 9 clocks at the divider 256: 5760 ns at 400 MHz, 4608 at 500 MHz.
constexpr Figures kPi3{"pi3", 1000, 200, 5760, 5000, 300, 50};
constexpr Figures kPi4{"pi4", 600, 120, 4608, 2000, 120, 20};

// The bytes of every frame in a bus log.
uint64_t bus_bytes(const std::string& log) {
    std::istringstream lines(log);
    std::string line;
    uint64_t bytes = 0;
    while (std::getline(lines, line)) {
        const size_t out = line.find(" out=");
        const size_t in = line.find(" in=");
        if (line.empty() || line[0] == '#' || out == std::string::npos || in == std::string::npos) {
            continue;
        }
        std::istringstream hex(line.substr(out + 5, in - out - 5));
        std::string byte;
        while (hex >> byte) {
            bytes++;
        }
    }
    return bytes;
}

struct ClockCase {
    const Role* role;
    const Figures* figures;
};

TEST(VirtualClock, ARunCostsWhatItsCallsBytesReadsDelaysWritesAndPrintingCost) {
    const ClockCase cases[] = {{&receiver(), &kPi3}, {&transmitter(), &kPi3}, {&receiver(), &kPi4}};
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(std::string(c.role->name) + " on a " + c.figures->board);
        TempDir dir("k2780-clock");
        const std::string scenario =
            dir.write("run.scn", std::string("board = ") + c.figures->board + "\nbuslog = " +
                                     dir.file("bus.log") + "\npayload.4 = errors 3\n");
        const RunResult r = run_sim(*c.role, scenario);
        ASSERT_EQ(r.status, 0) << r.err;
        const SimSummary s = parse_sim_summary(r.err);
        ASSERT_EQ(s["board"], c.figures->board);
        const auto n = [&](const char* key) {
            EXPECT_TRUE(s.has(key)) << key;
            return static_cast<uint64_t>(s.number(key, 0));
        };
        const Figures& f = *c.figures;
        const uint64_t reads = n("gpio_reads"), calls = n("calls"), writes = n("writes");
        const uint64_t bytes = bus_bytes(k2780host::read_file(dir.file("bus.log")));
        // One write() at least per packet: the program flushes at each wait.
        EXPECT_GE(writes, n("packets_received") + n("packets_sent"));
        // Every character the program put out, counted where it was printed.
        std::string out;
        for (const std::string& line : r.lines) {
            out += line + "\n";
        }
        const uint64_t printed = n("output_calls"), chars = n("output_chars");
        EXPECT_EQ(chars, out.size() + r.tail.size());
        EXPECT_GE(printed, r.lines.size());
        // The run ends within the strobe after the last packet: it costs its
        // call and byte, and is neither counted nor logged.
        const uint64_t expected = (calls - reads + 1) * f.call + reads * f.busy_poll +
                                  (bytes + 1) * f.byte + n("delay_us") * 1000 + writes * f.write +
                                  printed * f.output_call + chars * f.output_char;
        char text[32];
        snprintf(text, sizeof text, "%.3f", static_cast<double>(expected) / 1000);
        EXPECT_EQ(s["clock_us"], text);
    }
}

// One link on a simulated air: the receiver's and the transmitter's
// summaries, the receiver with scenario lines of its own.
struct Link {
    SimSummary rx, tx;
};
Link run_link(const TempDir& dir, const std::string& rx_extra, const std::string& tx_extra = "") {
    const std::string air = "air = " + dir.file("air") + "\n";
    k2780host::Command rx = sim_command(
        receiver(), dir.write("rx.scn", air + "end.packets = 0\nend.with_peer = yes\n" + rx_extra));
    k2780host::Command tx =
        sim_command(transmitter(),
                    dir.write("tx.scn", air + "end.packets = 0\nend.seconds = 0.2\n" + tx_extra));
    rx.out = tx.out = k2780host::Stream::null();
    Process r(rx), t(tx);
    EXPECT_EQ(t.wait(k2780test::deadline(k2780test::kShortRun)), kEndSeconds) << t.stderr_text();
    EXPECT_EQ(r.wait(k2780test::deadline(k2780test::kShortRun)), kEndPeer) << r.stderr_text();
    return {parse_sim_summary(r.stderr_text()), parse_sim_summary(t.stderr_text())};
}

double field(const SimSummary& s, const std::string& key) {
    EXPECT_TRUE(s.has(key)) << key;
    return s.has(key) ? std::stod(s[key]) : 0;
}

// The receiver's margin in the worst case is its margin with its 69 bytes a
// packet at the board's lowest core clock and one poll more (Pi 3: 69 x
// (9.216 - 5.76) us + 0.2 us), and a receiver that really runs at that
// clock has that margin, within the poll: late, it hears every other packet.
TEST(VirtualClock, TheWorstCaseMarginIsTheMarginAtTheLowestCoreClock) {
    TempDir dir("k2780-margin");
    // A receiver that settles as soon as the transmitter and needs no
    // preamble bits, so that its margin at the core clock is positive.
    const std::string early = "air.rx_settle_us = 120\nair.preamble_bits = 0\n";
    const Link nominal = run_link(dir, early);
    const double worse = (69 * (9216.0 - 5760) + 200) / 1000;
    for (const char* what : {"min", "median", "max"}) {
        SCOPED_TRACE(what);
        const std::string m = std::string("margin_") + what + "_us";
        const std::string w = std::string("margin_worst_") + what + "_us";
        EXPECT_NEAR(field(nominal.rx, m) - field(nominal.rx, w), worse, 0.1001);
    }
    EXPECT_EQ(nominal.rx["break_even_us"], nominal.rx["margin_min_us"]);
    EXPECT_EQ(nominal.rx["break_even_worst_us"], nominal.rx["margin_worst_min_us"]);
    EXPECT_EQ(nominal.rx["core_clock_min_hz"], "250000000");
    EXPECT_GT(field(nominal.rx, "margin_min_us"), 0);
    EXPECT_EQ(nominal.rx.number("packets_received"), nominal.tx.number("packets_sent"));

    const Link slow = run_link(dir, early + "timing.core_clock_hz = 250000000\n");
    const double worst = field(nominal.rx, "margin_worst_min_us");
    EXPECT_LT(worst, 0);
    EXPECT_GE(field(slow.rx, "margin_min_us"), worst);
    EXPECT_LE(field(slow.rx, "margin_min_us"), worst + 0.2 + 0.1001);
    EXPECT_EQ(slow.rx["margin_worst_min_us"], slow.rx["margin_min_us"]) << "at its lowest already";
    const int64_t sent = slow.tx.number("packets_sent");
    EXPECT_LE(2 * slow.rx.number("packets_received"), sent + 1);
    EXPECT_GE(2 * slow.rx.number("packets_received"), sent - 3);
}

// Each side is its own Pi: the receiver's turnaround is its board's, the
// budget (the transmitter's gap) the transmitter's, whichever the other is.
TEST(VirtualClock, EachSideRunsOnItsOwnBoard) {
    TempDir dir("k2780-boards");
    const Link pi3 = run_link(dir, "board = pi3\n", "board = pi3\n");
    const Link pi4 = run_link(dir, "board = pi4\n", "board = pi4\n");
    const Link mixed = run_link(dir, "board = pi4\n", "board = pi3\n");
    EXPECT_EQ(mixed.rx["board"], "pi4");
    EXPECT_EQ(mixed.tx["board"], "pi3");
    EXPECT_EQ(mixed.rx["budget_median_us"], pi3.rx["budget_median_us"]);
    // The busy line's fall is seen within a poll of the receiver's.
    EXPECT_NEAR(field(mixed.rx, "turnaround_median_us"), field(pi4.rx, "turnaround_median_us"),
                0.12 + 0.1001);
    EXPECT_NE(pi3.rx["budget_median_us"], pi4.rx["budget_median_us"]);
    EXPECT_EQ(mixed.rx["core_clock_min_hz"], "200000000");
}

} // namespace
} // namespace e2e
