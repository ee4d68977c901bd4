// The end of a run: the timed ends (end.seconds in virtual time, the
// signals), the watchdog that is only a safety net on the wall clock, the
// program's own exit, and the summary line.
#include "bus_log.h"
#include "run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace k2780sim {
namespace {

// A signal asked the run to end: which one, and when (wall clock).
volatile sig_atomic_t g_signal = 0;
std::atomic<int64_t> g_signal_wall{0};
std::atomic<pid_t> g_watchdog_pid{0};

// A signal that finds no call for this long ends the run from the watchdog.
constexpr int64_t kSignalGraceNs = 200000000;
// A program that makes no call for this long on the wall clock, outside any
// call and not blocked writing its output, is stuck: a safety net for a
// program blocked where the simulation cannot see it.
constexpr int64_t kStuckNs = 60000000000;

// The same signal sent again by a process this soon after the first is the
// same request: timeout(1), for one, signals both its command and the
// command's process group, so the program hears it twice at once.
constexpr int64_t kSameRequestNs = 1000000000;
// When each of the signals that end a run first came (0: not yet).
std::atomic<int64_t> g_first_wall[NSIG];

void on_signal(int signo, siginfo_t* info, void*) {
    const int64_t now = wall_ns();
    const int64_t first = g_first_wall[signo].load();
    if (first == 0) {
        g_first_wall[signo].store(now);
        if (g_signal == 0) {
            g_signal_wall.store(now);
            g_signal = signo;
        }
        return;
    }
    const bool from_process = info != nullptr && info->si_code <= 0;
    if (from_process && now - first < kSameRequestNs) {
        return;
    }
    // A second request (Ctrl-C again, or the signal later) ends the process
    // at once, as if the signal were not caught.
    signal(signo, SIG_DFL);
    raise(signo);
}

const char* reason_word(ExitStatus status) {
    switch (status) {
    case kExitPackets:
        return "packets";
    case kExitIdle:
        return "idle";
    case kExitCalls:
        return "calls";
    case kExitMisuse:
        return "misuse";
    case kExitScenario:
        return "scenario";
    case kExitSeconds:
        return "seconds";
    case kExitSignal:
        return "signal";
    case kExitPeer:
        return "peer";
    }
    return "?";
}

// The program may be blocked writing its own output to a full pipe: that is
// not idling in an error state.
bool stdout_may_be_blocked() {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
        int queued = 0;
        int size = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
        if (size > 0 && ioctl(STDOUT_FILENO, FIONREAD, &queued) == 0 && queued >= size - 4096) {
            return true;
        }
    }
    // In a test process the program's stream may be locked by its writer.
    if (ftrylockfile(stdout) != 0) {
        return true;
    }
    funlockfile(stdout);
    return false;
}

double us(uint64_t ns) {
    return static_cast<double>(ns) / 1000.0;
}

// " NAME_min_us=.. NAME_median_us=.. NAME_max_us=.." of the samples.
std::string spread(const char* name, const SampleSpread& v) {
    if (v.empty()) {
        return "";
    }
    char text[160];
    snprintf(text, sizeof text, " %s_min_us=%.1f %s_median_us=%.1f %s_max_us=%.1f", name,
             static_cast<double>(v.min()) / 1000, name, v.median() / 1000, name,
             static_cast<double>(v.max()) / 1000);
    return text;
}

std::string summary(const RunControl& r, const char* end, int status) {
    const Tally& t = r.tally;
    char line[768];
    snprintf(line, sizeof line,
             "sim: end=%s status=%d packets_received=%lu packets_sent=%lu packets_with_errors=%lu "
             "bits_flipped=%lu resets=%lu frames=%lu gpio_reads=%lu calls=%lu delay_us=%llu",
             end, status, t.packets_received, t.packets_sent, t.packets_with_errors, t.bits_flipped,
             t.resets, t.frames, t.gpio_reads, t.calls,
             static_cast<unsigned long long>(t.delay_us));
    std::string text = line;
    ProgramTallies program;
    if (r.attachment.program_tallies && r.attachment.program_tallies(&program)) {
        snprintf(line, sizeof line, " RxCnt=%u Err_Frame=%u Err_BitCnt=%u", program.rx_cnt,
                 program.err_frame, program.err_bit_cnt);
        text += line;
    }
    snprintf(line, sizeof line,
             " air_sent=%lu air_nobody=%lu air_lost=%lu air_not_heard=%lu air_gaps=%lu "
             "air_reordered=%lu not_heard_busy=%lu not_heard_bringup=%lu not_heard_error=%lu "
             "board=%s clock_us=%.3f writes=%lu output_calls=%lu output_chars=%llu",
             t.air_sent, t.air_nobody, t.air_lost, t.air_not_heard, t.air_gaps, t.air_reordered,
             t.not_heard_busy, t.not_heard_bringup, t.not_heard_error,
             r.scenario.timing.board.c_str(), us(r.clock), t.writes, t.output_calls,
             t.output_chars);
    text += line;
    // The receiver's turnaround between packets and its budget, over the
    // packets that followed a received one; the margin between them as
    // modelled and in the worst case (this side at its lowest core clock),
    // and the break-even: the work a packet more that would bring each
    // margin to zero.
    text += spread("turnaround", r.turnaround_spread) + spread("budget", r.budget_spread) +
            spread("margin", r.margin_spread) + spread("margin_worst", r.worst_margin_spread);
    if (!r.margin_spread.empty()) {
        const Timing& timing = r.scenario.timing;
        snprintf(line, sizeof line,
                 " core_clock_hz=%llu core_clock_min_hz=%llu break_even_us=%.1f "
                 "break_even_worst_us=%.1f",
                 static_cast<unsigned long long>(timing.core_clock_hz),
                 static_cast<unsigned long long>(
                     std::min(timing.core_clock_min_hz, timing.core_clock_hz)),
                 static_cast<double>(r.margin_spread.min()) / 1000,
                 static_cast<double>(r.worst_margin_spread.min()) / 1000);
        text += line;
    }
    return text + "\n";
}

void watchdog_thread() {
    g_run.watchdog();
}

} // namespace

int end_signal() {
    return g_signal;
}

std::string signal_reason() {
    return std::string("ended by signal ") + sigabbrev_np(g_signal);
}

// A launcher may stop a run with a signal and still get its summary. The
// handler only notes it; the run ends at the program's next transmit or
// receive strobe, or soon after when none comes (a signal before the run
// began: at its first call). A second request ends the process at once.
void take_end_signals() {
    static bool taken = false;
    if (taken) {
        return;
    }
    taken = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    sigaddset(&ends, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &ends, nullptr);
}

uint64_t RunControl::seconds_end_ns() const {
    return static_cast<uint64_t>(scenario.end_seconds * 1e9 + 0.5);
}

std::string RunControl::seconds_reason() const {
    char text[64];
    snprintf(text, sizeof text, "ran %g s", scenario.end_seconds);
    return text;
}

// Ends the run if end.seconds has passed on the virtual clock or a signal
// asked for it. At a clean point (a strobe that starts a packet) at once;
// elsewhere after a grace, for a program that makes no such call (a
// receiver waiting for a packet that does not come, a register poll).
void RunControl::check_timed_ends(bool clean_point) {
    if (g_signal != 0) {
        if (clean_point || wall_ns() - g_signal_wall.load() >= kSignalGraceNs) {
            end(kExitSignal, signal_reason());
        }
    }
    if (scenario.end_seconds > 0) {
        const uint64_t at = seconds_end_ns();
        if (clock >= at && (clean_point || clock >= at + kTimedEndGraceNs)) {
            end(kExitSeconds, seconds_reason());
        }
    }
}

void RunControl::start_watchdog(bool process) {
    last_activity_wall.store(wall_ns());
    if (process) {
        // The program is single-threaded: its output takes no locks on a
        // Pi, and the watchdog must not add them here. The thread touches
        // standard output only to end the run, when the program makes no
        // calls.
        __fsetlocking(stdout, FSETLOCKING_BYCALLER);
    }
    // One per process (a forked test child needs its own).
    if (process && g_watchdog_pid.load() != getpid()) {
        g_watchdog_pid.store(getpid());
        std::thread(watchdog_thread).detach();
    }
}

// The wall clock decides nothing in a run that works: the watchdog only
// ends a run that a signal asked to end while the program makes no call
// (blocked on its output), and a program stuck outside any call.
void RunControl::watchdog() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (in_call.load() != 0) {
            continue;
        }
        const int64_t now = wall_ns();
        const int64_t quiet = now - last_activity_wall.load();
        if (g_signal != 0 && quiet >= kSignalGraceNs &&
            now - g_signal_wall.load() >= kSignalGraceNs) {
            end(kExitSignal, signal_reason());
        }
        if (scenario.end_idle_ms > 0 && quiet >= kStuckNs) {
            if (stdout_may_be_blocked()) {
                last_activity_wall.store(now);
                continue;
            }
            end(kExitIdle, "no bus or GPIO call for " + std::to_string(quiet / 1000000000) +
                               " s of wall-clock time: the program is stuck");
        }
    }
}

void RunControl::say(const std::string& text) {
    fputs(text.c_str(), stderr);
    fflush(stderr);
}

namespace {
void on_program_exit(int exit_status, void*) {
    g_run.program_exited(exit_status);
}
} // namespace

void RunControl::on_exit_installed() {
    on_exit(on_program_exit, nullptr);
}

void RunControl::program_exited(int exit_status) {
    if (ending.test_and_set()) {
        return;
    }
    if (air && !air_abandoned) {
        air->end();
    }
    if (capture) {
        capture->finish(clock);
    }
    if (buslog) {
        fprintf(buslog, "# end: the program exited\n");
        fclose(buslog);
        buslog = nullptr;
    }
    say(summary(*this, "exit", exit_status));
}

void RunControl::end(ExitStatus status, const std::string& reason) {
    // The thread that ends the run; the air's waits within its end (for the
    // other side to come, to settle the last packets) come back here when a
    // signal arrives meanwhile.
    static thread_local bool ending_here = false;
    if (ending.test_and_set()) {
        if (!ending_here || status != kExitSignal) {
            // Another thread is already ending the run.
            for (;;) {
                pause();
            }
        }
        // A stop asked for while this end waited on the air (an idle
        // receiver whose transmitter never came): it ends the run now, with
        // its summary, and waits for the other side no longer.
        air_abandoned = true;
    }
    ending_here = true;
    // The program's output so far, then the simulation's own words. Output
    // blocked on a full pipe cannot be written out: a signal's end does not
    // wait for it.
    if (status != kExitSignal || !stdout_may_be_blocked()) {
        fflush(stdout);
    }
    // A signal's end does not wait for the other side either: it sees this
    // one's socket close.
    if (air && !air_abandoned && status != kExitSignal) {
        air->end();
    }
    const Tally& t = tally;
    if (buslog && !scenario.air.empty()) {
        fprintf(buslog,
                "# air: sent %lu, no receiver %lu, received %lu, lost %lu, not heard %lu (busy "
                "%lu, bringing up %lu, error state %lu), gaps %lu, reordered %lu, bits flipped "
                "%lu in %lu packets\n",
                t.air_sent, t.air_nobody, t.packets_received, t.air_lost, t.air_not_heard,
                t.not_heard_busy, t.not_heard_bringup, t.not_heard_error, t.air_gaps,
                t.air_reordered, t.bits_flipped, t.packets_with_errors);
    }
    if (capture) {
        capture->finish(clock);
    }
    if (buslog) {
        fprintf(buslog, "# end: %s: %s\n", reason_word(status), reason.c_str());
        fclose(buslog);
        buslog = nullptr;
    }
    say("sim: " + reason + "\n" + summary(*this, reason_word(status), status));
    _exit(status);
}

void RunControl::misuse(const std::string& what) {
    say("sim: misuse: " + what + "\n");
    end(kExitMisuse, "the program misused the bus");
}

} // namespace k2780sim
