// Run control of the simulated Pi: loading the scenario, the bus log, the
// end of a run (packets, calls, idle) and its one-line summary. Everything
// the simulation says goes to standard error, each line beginning "sim: ".
#include "sim_internal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

// The program's receiver tallies, read as a debugger would: weak references,
// so that the simulation also links without them.
extern uint16_t RxCnt __attribute__((weak));
extern uint16_t Err_Frame __attribute__((weak));
extern uint32_t Err_BitCnt __attribute__((weak));

namespace k2780sim {
namespace {

std::atomic<int64_t> g_last_activity_ns{0};
std::atomic<int> g_in_call{0};
std::atomic_flag g_ending = ATOMIC_FLAG_INIT;
std::atomic<unsigned> g_idle_ms{0};
std::atomic<pid_t> g_watchdog_pid{0};
std::atomic<int64_t> g_begin_ns{0};
// A signal asked the run to end: which one, and when.
volatile sig_atomic_t g_signal = 0;
std::atomic<int64_t> g_signal_ns{0};

// How long a timed end waits for a clean point before it ends the run anyway.
constexpr int64_t kTimedEndGraceNs = 200000000;

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const char* ReasonWord(ExitStatus status) {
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
    }
    return "?";
}

std::string Summary(const char* end, int status) {
    const Tally& t = State().tally;
    char line[512];
    snprintf(line, sizeof line,
             "sim: end=%s status=%d packets_received=%lu packets_sent=%lu packets_with_errors=%lu "
             "bits_flipped=%lu resets=%lu frames=%lu gpio_reads=%lu calls=%lu delay_us=%llu\n",
             end, status, t.packets_received, t.packets_sent, t.packets_with_errors, t.bits_flipped,
             t.resets, t.frames, t.gpio_reads, t.calls,
             static_cast<unsigned long long>(t.delay_us));
    std::string text = line;
    if (&RxCnt && &Err_Frame && &Err_BitCnt) {
        text.pop_back();
        snprintf(line, sizeof line, " RxCnt=%u Err_Frame=%u Err_BitCnt=%u\n",
                 static_cast<unsigned>(RxCnt), static_cast<unsigned>(Err_Frame),
                 static_cast<unsigned>(Err_BitCnt));
        text += line;
    }
    text.pop_back();
    snprintf(line, sizeof line,
             " air_sent=%lu air_nobody=%lu air_lost=%lu air_not_heard=%lu air_gaps=%lu "
             "air_reordered=%lu\n",
             t.air_sent, t.air_nobody, t.air_lost, t.air_not_heard, t.air_gaps, t.air_reordered);
    text += line;
    return text;
}

void WriteStderr(const std::string& text) {
    fputs(text.c_str(), stderr);
    fflush(stderr);
}

void OnProgramExit(int exit_status, void*) {
    if (g_ending.test_and_set()) {
        return;
    }
    SimState& s = State();
    AirEnd();
    if (s.buslog) {
        fprintf(s.buslog, "# end: the program exited\n");
        fclose(s.buslog);
        s.buslog = nullptr;
    }
    WriteStderr(Summary("exit", exit_status));
}

// The program may be blocked writing its own output to a full pipe: that is
// not idling in an error state.
bool StdoutMayBeBlocked() {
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

// A timed end (a signal, or end.seconds) that is due at time now.
bool TimedEndDue(int64_t now, ExitStatus* status, std::string* reason) {
    if (g_signal != 0) {
        *status = kExitSignal;
        *reason = std::string("ended by signal ") + sigabbrev_np(g_signal);
        return true;
    }
    const double limit = State().scenario.end_seconds;
    if (limit > 0 && now - g_begin_ns.load() >= static_cast<int64_t>(limit * 1e9)) {
        *status = kExitSeconds;
        char text[64];
        snprintf(text, sizeof text, "ran %g s", limit);
        *reason = text;
        return true;
    }
    return false;
}

// When the timed end became due.
int64_t TimedEndSince() {
    if (g_signal != 0) {
        return g_signal_ns.load();
    }
    return g_begin_ns.load() + static_cast<int64_t>(State().scenario.end_seconds * 1e9);
}

void OnSignal(int signo) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    g_signal_ns.store(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
    g_signal = signo;
}

// A launcher may stop a run with a signal and still get its summary. The
// handler only notes it; the run ends at the program's next transmit or
// receive strobe, or soon after when none comes. A second signal is not caught.
void CatchSignals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

void Watchdog() {
    for (;;) {
        const unsigned idle_ms = g_idle_ms.load();
        const int64_t limit = static_cast<int64_t>(idle_ms) * 1000000;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(idle_ms > 0 && idle_ms < 100 ? idle_ms / 10 + 1 : 10));
        if (g_in_call.load() != 0) {
            continue;
        }
        const int64_t now = NowNs();
        int64_t quiet = now - g_last_activity_ns.load();
        ExitStatus status;
        std::string reason;
        if (quiet >= kTimedEndGraceNs && TimedEndDue(now, &status, &reason) &&
            now - TimedEndSince() >= kTimedEndGraceNs) {
            EndRun(status, reason);
        }
        if (idle_ms == 0) {
            continue;
        }
        if (quiet < limit) {
            continue;
        }
        if (StdoutMayBeBlocked()) {
            g_last_activity_ns.store(NowNs());
            continue;
        }
        EndRun(kExitIdle, "no bus or GPIO call for " + std::to_string(quiet / 1000000) + " ms");
    }
}

void OpenBusLog(SimState& s) {
    if (s.scenario.buslog.empty()) {
        return;
    }
    s.buslog = fopen(s.scenario.buslog.c_str(), "w");
    if (!s.buslog) {
        WriteStderr("sim: cannot write the bus log " + s.scenario.buslog + ": " + strerror(errno) +
                    "\n");
        _exit(kExitScenario);
    }
    fprintf(s.buslog, "# k2780 simulated bus log: call number, call, bytes out, bytes in\n");
}

void Begin(const Scenario& scenario, bool own_process) {
    SimState& s = State();
    s.scenario = scenario;
    s.chip = Transceiver{};
    s.tally = Tally{};
    s.resets_pending = {scenario.reset_before_packet.begin(), scenario.reset_before_packet.end()};
    s.reset_frames = {scenario.reset_after_frame.begin(), scenario.reset_after_frame.end()};
    s.started = true;
    s.air_on = !scenario.air.empty();
    ChipPowerOn();
    g_last_activity_ns.store(NowNs());
    g_begin_ns.store(NowNs());
    // One idle timer per process (a forked test child needs its own). A
    // process of its own also needs it for the timed ends.
    g_idle_ms.store(scenario.end_idle_ms);
    if ((scenario.end_idle_ms > 0 || own_process) && g_watchdog_pid.load() != getpid()) {
        g_watchdog_pid.store(getpid());
        if (own_process) {
            // The program is single-threaded: its output takes no locks on a
            // Pi, and the timer thread must not add them here. The thread
            // touches standard output only to end the run, when the program
            // makes no calls.
            __fsetlocking(stdout, FSETLOCKING_BYCALLER);
        }
        std::thread(Watchdog).detach();
    }
}

} // namespace

SimState g_state;

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        out += b;
    }
    return out;
}

void EnsureStarted() {
    SimState& s = State();
    if (s.started) {
        return;
    }
    Scenario scenario;
    std::string error;
    const char* path = getenv("K2780_SIM");
    if (path && *path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        if (!file) {
            WriteStderr(std::string("sim: cannot read the scenario ") + path + ": " +
                        strerror(errno) + "\n");
            _exit(kExitScenario);
        }
        if (!ParseScenario(text.str(), &scenario, &error)) {
            WriteStderr(std::string("sim: scenario ") + path + ", " + error + "\n");
            _exit(kExitScenario);
        }
    } else if (!ParseScenario(kDefaultScenarioText, &scenario, &error)) {
        WriteStderr("sim: default scenario, " + error + "\n");
        _exit(kExitScenario);
    }
    Begin(scenario, true);
    OpenBusLog(s);
    CatchSignals();
    on_exit(OnProgramExit, nullptr);
}

void StartInProcess(const Scenario& scenario, bool bus_ready) {
    Begin(scenario, false);
    SimState& s = State();
    s.initialised = bus_ready;
    s.spi_begun = bus_ready;
    s.gpio4_input = bus_ready;
    s.spi_settings = bus_ready ? 0x1F : 0;
}

void SetObserver(std::function<void(const Call&)> observer) {
    State().observer = std::move(observer);
}

const Tally& GetTally() {
    return State().tally;
}

const Transceiver& GetTransceiver() {
    return State().chip;
}

// While a call is in progress the idle timer does not run; its end is the
// time of the last activity.
void ActivityBegin() {
    g_in_call.fetch_add(1, std::memory_order_relaxed);
}

void ActivityEnd() {
    g_last_activity_ns.store(NowNs(), std::memory_order_relaxed);
    g_in_call.fetch_sub(1, std::memory_order_release);
}

void CountCall() {
    SimState& s = State();
    if (++s.tally.calls == s.scenario.end_calls) {
        EndRun(kExitCalls,
               "the scenario's limit of " + std::to_string(s.scenario.end_calls) + " calls");
    }
}

void Record(const Call& c) {
    SimState& s = State();
    Tally& t = s.tally;
    t.calls++;
    Call call = c;
    call.number = t.calls;
    if (s.buslog) {
        fprintf(s.buslog, "%lu %s", call.number, call.name.c_str());
        for (long a : call.args) {
            fprintf(s.buslog, " %ld", a);
        }
        if (!call.out.empty()) {
            fprintf(s.buslog, " out=%s in=%s", Hex(call.out).c_str(), Hex(call.in).c_str());
        }
        if (call.name == "init" || call.name == "spi_begin" || call.name == "gpio_lev") {
            fprintf(s.buslog, " -> %ld", call.result);
        }
        fputc('\n', s.buslog);
    }
    if (s.observer) {
        s.observer(call);
    }
    if (s.scenario.end_calls > 0 && t.calls >= s.scenario.end_calls) {
        EndRun(kExitCalls,
               "the scenario's limit of " + std::to_string(s.scenario.end_calls) + " calls");
    }
}

void LogNote(const std::string& note) {
    SimState& s = State();
    if (s.buslog) {
        fprintf(s.buslog, "# %s\n", note.c_str());
    }
}

void Delay(uint64_t us) {
    State().tally.delay_us += us;
    if (State().scenario.real_delays) {
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
}

void CheckTimedEnds(bool clean_point) {
    if (g_signal == 0 && State().scenario.end_seconds <= 0) {
        return;
    }
    const int64_t now = NowNs();
    ExitStatus status;
    std::string reason;
    if (TimedEndDue(now, &status, &reason) &&
        (clean_point || now - TimedEndSince() >= kTimedEndGraceNs)) {
        EndRun(status, reason);
    }
}

void EndRun(ExitStatus status, const std::string& reason) {
    if (g_ending.test_and_set()) {
        // Another thread is already ending the run.
        for (;;) {
            pause();
        }
    }
    // The program's output so far, then the simulation's own words. Output
    // blocked on a full pipe cannot be written out: a signal's end does not
    // wait for it.
    if (status != kExitSignal || !StdoutMayBeBlocked()) {
        fflush(stdout);
    }
    SimState& s = State();
    AirEnd();
    const Tally& t = s.tally;
    if (s.buslog && AirOn()) {
        fprintf(s.buslog,
                "# air: sent %lu, no receiver %lu, received %lu, lost %lu, not heard %lu, "
                "gaps %lu, reordered %lu, bits flipped %lu in %lu packets\n",
                t.air_sent, t.air_nobody, t.packets_received, t.air_lost, t.air_not_heard,
                t.air_gaps, t.air_reordered, t.bits_flipped, t.packets_with_errors);
    }
    if (s.buslog) {
        fprintf(s.buslog, "# end: %s: %s\n", ReasonWord(status), reason.c_str());
        fclose(s.buslog);
        s.buslog = nullptr;
    }
    WriteStderr("sim: " + reason + "\n" + Summary(ReasonWord(status), status));
    _exit(status);
}

void Misuse(const std::string& what) {
    WriteStderr("sim: misuse: " + what + "\n");
    EndRun(kExitMisuse, "the program misused the bus");
}

} // namespace k2780sim
