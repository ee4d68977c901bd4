// Run control: one object per process (RunControl) holding the run: the
// scenario, the K2780 and its air, fault injection, the tallies and the
// virtual clock; the end of a run (run_end.cpp) and the bus log
// (bus_log.cpp) beside it. The free functions of run_control.h are the
// facade the attachments use. Everything the simulation says goes to
// standard error, each line beginning "sim: ".
#include "run_control.h"

#include "bus_log.h"
#include "program_output.h"
#include "run.h"

#include "radio/k2780_regs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <time.h>
#include <unistd.h>

namespace k2780sim {

// Constructed before the static objects of default priority: a preloaded
// attachment may start the run from one of its own.
RunControl g_run __attribute__((init_priority(101)));
PrintingCharge g_printing;

// ---- What the device and the air report, applied to the run ----

void RunControl::Events::on_strobe(uint8_t code) {
    if (code == RF_STROBE_RX) {
        // The strobe's own frame is not done yet: the one before it is
        // counted instead, a byte either way.
        run.turn_bytes = run.spi_bytes - run.rx_strobe_bytes;
        run.rx_strobe_bytes = run.spi_bytes;
    }
    run.strobe(code);
}

void RunControl::Events::on_reset_check() {
    const Tally& t = run.tally;
    const unsigned long next = t.packets_received + t.packets_sent + 1;
    if (run.resets_pending.erase(next)) {
        run.device->power_reset("before packet " + std::to_string(next));
    }
}

void RunControl::Events::on_packet_read() {
    run.tally.packets_received++;
}

void RunControl::Events::on_packet_sent() {
    run.tally.packets_sent++;
}

void RunControl::Events::on_reset(const std::string& why, bool software) {
    if (!software) {
        run.tally.resets++;
    }
    run.note("reset: " + why);
}

void RunControl::Events::on_frame_done(size_t bytes) {
    run.tally.frames++;
    run.spi_bytes += bytes;
}

void RunControl::Events::on_misuse(const std::string& what) {
    run.misuse(what);
}

uint64_t RunControl::AirEvents::now_ns() {
    return run.clock;
}

void RunControl::AirEvents::note(const std::string& text) {
    run.note(text);
}

void RunControl::AirEvents::fail(const std::string& what) {
    run.say("sim: air " + run.scenario.air + ": " + what + "\n");
    run.air_abandoned = true;
    run.end(kExitScenario, "the air could not be used");
}

AirCounts& RunControl::AirEvents::counts() {
    return run.tally;
}

unsigned long RunControl::AirEvents::packets_received() const {
    return run.tally.packets_received;
}

unsigned long RunControl::AirEvents::packets_sent() const {
    return run.tally.packets_sent;
}

void RunControl::AirEvents::turnaround(const TurnaroundSample& sample) {
    run.add_turnaround(sample);
}

uint64_t RunControl::AirEvents::turn_spi_bytes() {
    return run.turn_bytes;
}

void RunControl::AirEvents::waiting() {
    if (end_signal() != 0) {
        // Ended in the middle of the air's work: the other side sees the
        // socket close.
        run.air_abandoned = true;
        run.end(kExitSignal, signal_reason());
    }
}

// ---- The run ----

void RunControl::begin(const Scenario& s, const Attachment& a, bool process) {
    device.reset();
    air.reset();
    scenario = s;
    if (!a.board.empty() && a.board != scenario.timing.board) {
        timing_for_board(a.board, &scenario.timing);
    }
    attachment = a;
    own_process = process;
    tally = Tally{};
    clock = 0;
    last_call_end = 0;
    calls_begun = 0;
    last_read_call = 0;
    last_read_clock = 0;
    last_read_high = false;
    reads_unlogged = 0;
    other_since_read = false;
    air_abandoned = false;
    asked_peer = false;
    spi_bytes = rx_strobe_bytes = turn_bytes = 0;
    turnaround_spread = budget_spread = margin_spread = worst_margin_spread = SampleSpread{};
    resets_pending = {s.reset_before_packet.begin(), s.reset_before_packet.end()};
    reset_frames = {s.reset_after_frame.begin(), s.reset_after_frame.end()};
    if (s.air.empty()) {
        air = std::make_unique<ScriptedAir>(scenario, &air_events);
    } else {
        air = std::make_unique<SocketAir>(scenario, &air_events);
    }
    device = std::make_unique<K2780>(scenario.k2780, air.get(), &events);
    capture.reset();
    if (!scenario.capture.empty()) {
        capture = open_capture(*device, a.capture_fd);
    }
    air->attach(device.get());
    started = true;
    g_printing = PrintingCharge{own_process,
                                scenario.timing.output_call_ns,
                                scenario.timing.output_char_ns,
                                &clock,
                                &other_since_read,
                                &tally.output_calls,
                                &tally.output_chars};
    wall_begin = wall_ns();
    start_watchdog(process);
    air->start();
}

// The capture of the scenario, in front of the device. A file that cannot
// be written ends the process with kExitScenario.
std::unique_ptr<SpiCapture> RunControl::open_capture(SpiDevice& chip, int fd) {
    const std::string& path = scenario.capture;
    FILE* out = fd >= 0 ? fdopen(fd, "w") : fopen(path.c_str(), "w");
    if (!out) {
        say("sim: cannot write the capture " + path + ": " + strerror(errno) + "\n");
        _exit(kExitScenario);
    }
    CaptureBounds bounds;
    bounds.from_ns = static_cast<uint64_t>(scenario.capture_from * 1e9 + 0.5);
    bounds.length_ns = static_cast<uint64_t>(scenario.capture_seconds * 1e9 + 0.5);
    bounds.frames = scenario.capture_frames;
    char what[160];
    snprintf(what, sizeof what,
             "board %s, frames from %.9g s of virtual time, for %.9g s (0: to the end), at most "
             "%lu (0: no limit)",
             scenario.timing.board.c_str(), scenario.capture_from, scenario.capture_seconds,
             scenario.capture_frames);
    return std::make_unique<SpiCapture>(chip, out, bounds, what);
}

void RunControl::strobe(uint8_t code) {
    // A run of N packets ends at the first strobe after the Nth, before it
    // goes out: every line of the program's log is then complete.
    const bool clean = code == RF_STROBE_RX || code == RF_STROBE_TX;
    if (clean) {
        check_timed_ends(true);
        if (scenario.end_with_peer && air->peer_gone_by(clock)) {
            end(kExitPeer, "the other side of the air has ended");
        }
    }
    const unsigned long limit = scenario.end_packets;
    if (limit > 0 && tally.packets_received + tally.packets_sent >= limit) {
        if (!scenario.end_with_peer) {
            end(kExitPackets, "ran " + std::to_string(limit) + " packets");
        }
        if (!asked_peer) {
            // The other side ends first, at its next strobe; this one after.
            asked_peer = true;
            note("end: ran " + std::to_string(limit) + " packets, the other side asked to end");
            air->ask_peer_to_end();
        }
    }
}

void RunControl::call_begin() {
    in_call.fetch_add(1, std::memory_order_relaxed);
    calls_begun++;
    if (scenario.pace_real) {
        pace();
    }
    check_timed_ends(false);
    air->poll();
}

void RunControl::call_end(const Call* c) {
    if (c) {
        record_call(*c);
    } else {
        count_call();
    }
    last_call_end = clock;
    last_activity_wall.store(wall_ns(), std::memory_order_relaxed);
    in_call.fetch_sub(1, std::memory_order_release);
}

void RunControl::record_call(const Call& c) {
    tally.calls++;
    if (buslog || observer) {
        Call call = c;
        call.number = tally.calls;
        if (buslog) {
            bus_log_write(buslog, call, clock);
        }
        if (observer) {
            observer(call);
        }
    }
    if (scenario.end_calls > 0 && tally.calls >= scenario.end_calls) {
        end(kExitCalls, "the scenario's limit of " + std::to_string(scenario.end_calls) + " calls");
    }
}

void RunControl::count_call() {
    if (++tally.calls == scenario.end_calls) {
        end(kExitCalls, "the scenario's limit of " + std::to_string(scenario.end_calls) + " calls");
    }
}

// A read of the busy line. The program polls it in a loop that does nothing
// else; a read that finds the line high while nothing can change it before
// time X stands for every read the loop would make before X: the clock
// moves on to the last of them and gpio_reads counts them all. The program
// sees what it would have seen, at the same virtual times.
uint8_t RunControl::read_busy_line() {
    tally.gpio_reads++;
    if (last_read_call + 1 == calls_begun && clock == last_read_clock && !other_since_read) {
        // An attachment whose reads cost nothing still polls on a clock.
        clock += scenario.timing.busy_poll_ns;
    }
    const bool high = device->busy_line();
    if (capture) {
        capture->busy_line(clock, high);
    }
    if (high && scenario.end_with_peer && air->nothing_more_by(clock)) {
        // Waiting for a packet that cannot come: the log ends complete.
        end(kExitPeer, "the other side of the air has ended");
    }
    const bool looping = high && last_read_high && !other_since_read &&
                         last_read_call + 1 == calls_begun && clock > last_read_clock;
    if (looping) {
        const uint64_t period = clock - last_read_clock;
        uint64_t until = air->busy_steady_until(clock);
        // Not past a timed end, nor too far at once for a line that never falls.
        until = std::min(until, clock + kLongestSkipNs);
        if (scenario.end_seconds > 0) {
            until = std::min(until, std::max(clock, seconds_end_ns() + kTimedEndGraceNs));
        }
        if (until > clock + period) {
            const uint64_t more = (until - clock - 1) / period;
            clock += more * period;
            tally.gpio_reads += more;
            reads_unlogged += more;
        }
    }
    if (!looping && reads_unlogged > 0) {
        if (buslog) {
            fprintf(buslog, "# busy line: %lu reads more before this one, high\n", reads_unlogged);
        }
        reads_unlogged = 0;
    }
    last_read_high = high;
    last_read_clock = clock;
    last_read_call = calls_begun;
    other_since_read = false;
    return high ? 1 : 0;
}

void RunControl::delay(uint64_t us) {
    tally.delay_us += us;
    other_since_read = true;
    if (in_call.load(std::memory_order_relaxed) == 0) {
        sleep_outside_calls(us * 1000);
        return;
    }
    clock += us * 1000;
}

// Time that passes without a call: the program sleeps (its error state
// sleeps for good). The run ends within it when the idle limit or
// end.seconds falls there.
void RunControl::sleep_outside_calls(uint64_t ns) {
    other_since_read = true;
    if (ns >= kErrorStateSleepNs && air) {
        air->error_state();
    }
    const uint64_t to = clock + ns;
    const uint64_t idle_at = scenario.end_idle_ms > 0
                                 ? last_call_end + uint64_t{scenario.end_idle_ms} * 1000000
                                 : UINT64_MAX;
    const uint64_t seconds_at = scenario.end_seconds > 0 ? seconds_end_ns() : UINT64_MAX;
    if (idle_at <= to && idle_at <= seconds_at) {
        clock = std::max(clock, idle_at);
        end(kExitIdle, "no bus or GPIO call for " + std::to_string(scenario.end_idle_ms) + " ms");
    }
    if (seconds_at <= to) {
        clock = std::max(clock, seconds_at);
        end(kExitSeconds, seconds_reason());
    }
    clock = to;
    if (scenario.pace_real) {
        pace();
    }
    if (ns >= kErrorStateSleepNs) {
        // An error state that nothing ends: the other side of the air may
        // go on meanwhile, and the program's endless sleep takes (a little)
        // wall-clock time instead of a processor.
        air->poll();
        if (own_process) {
            timespec ts{0, 100000000};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
        }
        check_timed_ends(true);
    }
}

void RunControl::wrote() {
    if (!started || !own_process) {
        return;
    }
    tally.writes++;
    clock += scenario.timing.write_ns;
    other_since_read = true;
}

// With pace = real the virtual clock never runs ahead of the wall clock.
void RunControl::pace() {
    const int64_t ahead = static_cast<int64_t>(clock) - (wall_ns() - wall_begin);
    if (ahead > 0) {
        // Not nanosleep: an attachment may take that for the program's own.
        timespec ts{static_cast<time_t>(ahead / 1000000000), static_cast<long>(ahead % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
    }
}

void RunControl::note(const std::string& text) {
    if (buslog) {
        fprintf(buslog, "# %s\n", text.c_str());
    }
}

// One turnaround of the receiver. In the worst case its SPI bytes take
// their time at the board's lowest core clock, and the busy line's fall may
// be seen up to a poll later; the transmitter's gap, in the budget, is the
// transmitter's own.
void RunControl::add_turnaround(const TurnaroundSample& s) {
    const Timing& t = scenario.timing;
    const uint64_t nominal = spi_byte_ns(t.core_clock_hz, kLinkDivider);
    const uint64_t slowest =
        spi_byte_ns(std::min(t.core_clock_min_hz, t.core_clock_hz), kLinkDivider);
    const uint64_t worst_turnaround = s.turnaround_ns + s.spi_bytes * (slowest - nominal) +
                                      (slowest > nominal ? t.busy_poll_ns : 0);
    const int64_t budget = static_cast<int64_t>(s.budget_ns);
    turnaround_spread.add(static_cast<int64_t>(s.turnaround_ns));
    budget_spread.add(budget);
    margin_spread.add(budget - static_cast<int64_t>(s.turnaround_ns));
    worst_margin_spread.add(budget - static_cast<int64_t>(worst_turnaround));
}

// ---- The facade ----

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        out += b;
    }
    return out;
}

void start_run(const Attachment& attachment) {
    if (g_run.started) {
        return;
    }
    Scenario scenario;
    std::string error;
    const char* path = getenv("K2780_SIM");
    if (!load_scenario(path, &scenario, &error, attachment.refuse_key)) {
        g_run.say(error);
        _exit(kExitScenario);
    }
    take_end_signals();
    g_run.buslog = open_bus_log(scenario.buslog, attachment.buslog_fd);
    g_run.begin(scenario, attachment, true);
    g_run.on_exit_installed();
}

bool run_started() {
    return g_run.started;
}

void start_in_process_run(const Scenario& scenario, const Attachment& attachment) {
    g_run.begin(scenario, attachment, false);
}

void forget_run() {
    g_run.started = false;
    g_printing.on = false;
}

const Scenario& run_scenario() {
    return g_run.scenario;
}

K2780& device() {
    return *g_run.device;
}

SpiDevice& spi_device() {
    if (g_run.capture) {
        return *g_run.capture;
    }
    return *g_run.device;
}

bool capturing() {
    return g_run.capture != nullptr;
}

uint8_t read_busy_line() {
    return g_run.read_busy_line();
}

void call_begin() {
    g_run.call_begin();
}

void call_end(const Call* call) {
    g_run.call_end(call);
}

void frame_end(const Call* call) {
    g_run.call_end(call);
    const unsigned long frame = g_run.tally.frames;
    if (!g_run.reset_frames.empty() && g_run.reset_frames.erase(frame)) {
        g_run.device->power_reset("after frame " + std::to_string(frame));
    }
}

bool watched() {
    return g_run.buslog != nullptr || g_run.observer != nullptr;
}

void note(const std::string& text) {
    g_run.note(text);
}

void delay(uint64_t us) {
    g_run.delay(us);
}

void program_sleep(uint64_t ns) {
    g_run.tally.delay_us += ns / 1000;
    g_run.sleep_outside_calls(ns);
}

uint64_t clock_ns() {
    return g_run.clock;
}

void advance_clock_ns(uint64_t ns) {
    g_run.clock += ns;
}

uint64_t clock_us() {
    return clock_ns() / 1000;
}

void advance_clock(uint64_t us) {
    advance_clock_ns(us * 1000);
}

void program_wrote() {
    g_run.wrote();
}

const Tally& tally() {
    return g_run.tally;
}

void set_observer(std::function<void(const Call&)> observer) {
    g_run.observer = std::move(observer);
}

void end_run(ExitStatus status, const std::string& reason) {
    g_run.end(status, reason);
}

void misuse(const std::string& what) {
    g_run.misuse(what);
}

} // namespace k2780sim
