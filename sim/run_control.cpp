// Run control: loading the scenario, the K2780 and its air, fault
// injection, the bus log, the end of a run (packets, calls, idle, seconds,
// signals) and its one-line summary. Everything the simulation says goes to
// standard error, each line beginning "sim: ".
#include "run_control.h"

#include "air.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace k2780sim {
namespace {

// What the device reports, applied to the run: tallies, faults, ends.
class RunObserver final : public K2780Observer {
  public:
    void on_strobe(uint8_t code) override;
    void on_reset_check() override;
    void on_packet_read() override;
    void on_packet_sent() override;
    void on_reset(const std::string& why, bool software) override;
    void on_frame_done(size_t bytes) override;
    void on_misuse(const std::string& what) override;
};

struct Run {
    bool started = false;
    Scenario scenario;
    Tally tally;
    Attachment attachment;
    RunObserver events;
    std::unique_ptr<RunAir> air;
    std::unique_ptr<K2780> device;
    std::set<unsigned long> resets_pending; // packet numbers
    std::set<unsigned long> reset_frames;
    std::function<void(const Call&)> observer;
    FILE* buslog = nullptr;
    uint64_t clock_advanced_ns = 0;
};

// Constructed before the static objects of default priority: a preloaded
// attachment may start the run from one of its own.
Run g_run __attribute__((init_priority(101)));

std::atomic<int64_t> g_last_activity_ns{0};
std::atomic<int> g_in_call{0};
std::atomic_flag g_ending = ATOMIC_FLAG_INIT;
std::atomic<unsigned> g_idle_ms{0};
std::atomic<pid_t> g_watchdog_pid{0};
std::atomic<int64_t> g_begin_ns{0};
std::atomic<double> g_end_seconds{0};
// A signal asked the run to end: which one, and when.
volatile sig_atomic_t g_signal = 0;
std::atomic<int64_t> g_signal_ns{0};

// How long a timed end waits for a clean point before it ends the run anyway.
constexpr int64_t kTimedEndGraceNs = 200000000;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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
    }
    return "?";
}

std::string summary(const char* end, int status) {
    const Tally& t = g_run.tally;
    char line[512];
    snprintf(line, sizeof line,
             "sim: end=%s status=%d packets_received=%lu packets_sent=%lu packets_with_errors=%lu "
             "bits_flipped=%lu resets=%lu frames=%lu gpio_reads=%lu calls=%lu delay_us=%llu",
             end, status, t.packets_received, t.packets_sent, t.packets_with_errors, t.bits_flipped,
             t.resets, t.frames, t.gpio_reads, t.calls,
             static_cast<unsigned long long>(t.delay_us));
    std::string text = line;
    ProgramTallies program;
    if (g_run.attachment.program_tallies && g_run.attachment.program_tallies(&program)) {
        snprintf(line, sizeof line, " RxCnt=%u Err_Frame=%u Err_BitCnt=%u", program.rx_cnt,
                 program.err_frame, program.err_bit_cnt);
        text += line;
    }
    snprintf(line, sizeof line,
             " air_sent=%lu air_nobody=%lu air_lost=%lu air_not_heard=%lu air_gaps=%lu "
             "air_reordered=%lu\n",
             t.air_sent, t.air_nobody, t.air_lost, t.air_not_heard, t.air_gaps, t.air_reordered);
    text += line;
    return text;
}

void write_stderr(const std::string& text) {
    fputs(text.c_str(), stderr);
    fflush(stderr);
}

void end_air() {
    if (g_run.air) {
        g_run.air->end();
    }
}

void on_program_exit(int exit_status, void*) {
    if (g_ending.test_and_set()) {
        return;
    }
    end_air();
    if (g_run.buslog) {
        fprintf(g_run.buslog, "# end: the program exited\n");
        fclose(g_run.buslog);
        g_run.buslog = nullptr;
    }
    write_stderr(summary("exit", exit_status));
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

// A timed end (a signal, or end.seconds) that is due at time now.
bool timed_end_due(int64_t now, ExitStatus* status, std::string* reason) {
    if (g_signal != 0) {
        *status = kExitSignal;
        *reason = std::string("ended by signal ") + sigabbrev_np(g_signal);
        return true;
    }
    const double limit = g_end_seconds.load();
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
int64_t timed_end_since() {
    if (g_signal != 0) {
        return g_signal_ns.load();
    }
    return g_begin_ns.load() + static_cast<int64_t>(g_end_seconds.load() * 1e9);
}

// Ends the run if end.seconds has passed or a signal asked for it. At a
// clean point (a strobe that starts a packet) at once; elsewhere after a
// short grace, for a program that makes no such call (a receiver waiting for
// a packet that does not come, a register poll, Err_State).
void check_timed_ends(bool clean_point) {
    if (g_signal == 0 && g_run.scenario.end_seconds <= 0) {
        return;
    }
    const int64_t now = now_ns();
    ExitStatus status;
    std::string reason;
    if (timed_end_due(now, &status, &reason) &&
        (clean_point || now - timed_end_since() >= kTimedEndGraceNs)) {
        end_run(status, reason);
    }
}

void on_signal(int signo) {
    g_signal_ns.store(now_ns());
    g_signal = signo;
}

} // namespace

// A launcher may stop a run with a signal and still get its summary. The
// handler only notes it; the run ends at the program's next transmit or
// receive strobe, or soon after when none comes (a signal before the run
// began: at its first call). A second signal is not caught.
void take_end_signals() {
    static bool taken = false;
    if (taken) {
        return;
    }
    taken = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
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

namespace {

void watchdog() {
    for (;;) {
        const unsigned idle_ms = g_idle_ms.load();
        const int64_t limit = static_cast<int64_t>(idle_ms) * 1000000;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(idle_ms > 0 && idle_ms < 100 ? idle_ms / 10 + 1 : 10));
        if (g_in_call.load() != 0) {
            continue;
        }
        const int64_t now = now_ns();
        int64_t quiet = now - g_last_activity_ns.load();
        ExitStatus status;
        std::string reason;
        if (quiet >= kTimedEndGraceNs && timed_end_due(now, &status, &reason) &&
            now - timed_end_since() >= kTimedEndGraceNs) {
            end_run(status, reason);
        }
        if (idle_ms == 0 || quiet < limit) {
            continue;
        }
        if (stdout_may_be_blocked()) {
            g_last_activity_ns.store(now_ns());
            continue;
        }
        end_run(kExitIdle, "no bus or GPIO call for " + std::to_string(quiet / 1000000) + " ms");
    }
}

void open_bus_log() {
    const std::string& path = g_run.scenario.buslog;
    if (path.empty()) {
        return;
    }
    const int fd = g_run.attachment.buslog_fd;
    g_run.buslog = fd >= 0 ? fdopen(fd, "w") : fopen(path.c_str(), "w");
    if (!g_run.buslog) {
        write_stderr("sim: cannot write the bus log " + path + ": " + strerror(errno) + "\n");
        _exit(kExitScenario);
    }
    fprintf(g_run.buslog, "# k2780 simulated bus log: call number, call, bytes out, bytes in\n");
}

K2780Config k2780_config(const Scenario& s) {
    K2780Config c;
    c.id_mode = s.id_mode;
    c.id_code = s.id_code;
    c.id_flip_index = s.id_flip_index;
    c.id_flip_mask = s.id_flip_mask;
    c.cal_busy_reads = s.cal_busy_reads;
    c.cal_group_busy_reads = s.cal_group_busy_reads;
    c.cal_clear_order = s.cal_clear_order;
    c.cal_done_value = s.cal_done_value;
    c.cal_group_done_value = s.cal_group_done_value;
    c.cal_result = s.cal_result;
    c.cal_group_result = s.cal_group_result;
    c.trim = s.trim;
    return c;
}

void begin(const Scenario& scenario, const Attachment& attachment, bool own_process) {
    Run& r = g_run;
    r.device.reset();
    r.air.reset();
    r.scenario = scenario;
    r.attachment = attachment;
    r.tally = Tally{};
    r.clock_advanced_ns = 0;
    r.resets_pending = {scenario.reset_before_packet.begin(), scenario.reset_before_packet.end()};
    r.reset_frames = {scenario.reset_after_frame.begin(), scenario.reset_after_frame.end()};
    if (scenario.air.empty()) {
        r.air = std::make_unique<ScriptedAir>(r.scenario, &r.tally);
    } else {
        r.air = std::make_unique<SocketAir>(r.scenario, &r.tally);
    }
    r.device = std::make_unique<K2780>(k2780_config(scenario), r.air.get(), &r.events);
    r.air->attach(r.device.get());
    r.started = true;
    g_last_activity_ns.store(now_ns());
    g_begin_ns.store(now_ns());
    g_end_seconds.store(scenario.end_seconds);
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
        std::thread(watchdog).detach();
    }
}

void record(const Call& c) {
    Run& r = g_run;
    Tally& t = r.tally;
    t.calls++;
    Call call = c;
    call.number = t.calls;
    if (r.buslog) {
        fprintf(r.buslog, "%lu %s", call.number, call.name.c_str());
        for (long a : call.args) {
            fprintf(r.buslog, " %ld", a);
        }
        if (!call.out.empty()) {
            fprintf(r.buslog, " out=%s in=%s", hex(call.out).c_str(), hex(call.in).c_str());
        }
        if (call.has_result) {
            fprintf(r.buslog, " -> %ld", call.result);
        }
        if (!call.text.empty()) {
            fprintf(r.buslog, " %s", call.text.c_str());
        }
        fputc('\n', r.buslog);
    }
    if (r.observer) {
        r.observer(call);
    }
    if (r.scenario.end_calls > 0 && t.calls >= r.scenario.end_calls) {
        end_run(kExitCalls,
                "the scenario's limit of " + std::to_string(r.scenario.end_calls) + " calls");
    }
}

// A call that nothing watches: only counted (the call limit still applies).
void count_call() {
    Run& r = g_run;
    if (++r.tally.calls == r.scenario.end_calls) {
        end_run(kExitCalls,
                "the scenario's limit of " + std::to_string(r.scenario.end_calls) + " calls");
    }
}

void RunObserver::on_strobe(uint8_t code) {
    // A run of N packets ends at the first strobe after the Nth, before it
    // goes out: every line of the program's log is then complete.
    if (code == 0xC0 || code == 0xD0) {
        check_timed_ends(true);
    }
    const Tally& t = g_run.tally;
    const unsigned long limit = g_run.scenario.end_packets;
    if (limit > 0 && t.packets_received + t.packets_sent >= limit) {
        end_run(kExitPackets, "ran " + std::to_string(limit) + " packets");
    }
}

void RunObserver::on_reset_check() {
    const Tally& t = g_run.tally;
    const unsigned long next = t.packets_received + t.packets_sent + 1;
    if (g_run.resets_pending.erase(next)) {
        g_run.device->power_reset("before packet " + std::to_string(next));
    }
}

void RunObserver::on_packet_read() {
    g_run.tally.packets_received++;
}

void RunObserver::on_packet_sent() {
    g_run.tally.packets_sent++;
}

void RunObserver::on_reset(const std::string& why, bool software) {
    if (!software) {
        g_run.tally.resets++;
    }
    note("reset: " + why);
}

void RunObserver::on_frame_done(size_t) {
    g_run.tally.frames++;
}

void RunObserver::on_misuse(const std::string& what) {
    misuse(what);
}

} // namespace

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
    if (path && *path) {
        std::string text;
        if (!read_scenario_file(path, &text, &error)) {
            write_stderr("sim: " + error + "\n");
            _exit(kExitScenario);
        }
        if (!parse_scenario(text, &scenario, &error, attachment.refuse_key)) {
            write_stderr(std::string("sim: scenario ") + path + ", " + error + "\n");
            _exit(kExitScenario);
        }
    } else if (!parse_scenario(kDefaultScenarioText, &scenario, &error, attachment.refuse_key)) {
        write_stderr("sim: default scenario, " + error + "\n");
        _exit(kExitScenario);
    }
    take_end_signals();
    begin(scenario, attachment, true);
    open_bus_log();
    on_exit(on_program_exit, nullptr);
}

bool run_started() {
    return g_run.started;
}

void start_in_process_run(const Scenario& scenario, const Attachment& attachment) {
    begin(scenario, attachment, false);
}

void forget_run() {
    g_run.started = false;
}

const Scenario& run_scenario() {
    return g_run.scenario;
}

K2780& device() {
    return *g_run.device;
}

uint8_t read_busy_line() {
    g_run.tally.gpio_reads++;
    return g_run.device->busy_line() ? 1 : 0;
}

// While a call is in progress the idle timer does not run; its end is the
// time of the last activity.
void call_begin() {
    check_timed_ends(false);
    g_in_call.fetch_add(1, std::memory_order_relaxed);
    g_run.air->poll();
}

void call_end(const Call* call) {
    if (call) {
        record(*call);
    } else {
        count_call();
    }
    g_last_activity_ns.store(now_ns(), std::memory_order_relaxed);
    g_in_call.fetch_sub(1, std::memory_order_release);
}

void frame_end(const Call* call) {
    call_end(call);
    const unsigned long frame = g_run.tally.frames;
    if (!g_run.reset_frames.empty() && g_run.reset_frames.erase(frame)) {
        g_run.device->power_reset("after frame " + std::to_string(frame));
    }
}

bool watched() {
    return g_run.buslog != nullptr || g_run.observer != nullptr;
}

void note(const std::string& text) {
    if (g_run.buslog) {
        fprintf(g_run.buslog, "# %s\n", text.c_str());
    }
}

void delay(uint64_t us) {
    g_run.tally.delay_us += us;
    if (g_run.scenario.real_delays) {
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
}

uint64_t clock_ns() {
    return g_run.tally.delay_us * 1000 + g_run.clock_advanced_ns;
}

void advance_clock_ns(uint64_t ns) {
    g_run.clock_advanced_ns += ns;
}

uint64_t clock_us() {
    return clock_ns() / 1000;
}

void advance_clock(uint64_t us) {
    advance_clock_ns(us * 1000);
}

const Tally& tally() {
    return g_run.tally;
}

void set_observer(std::function<void(const Call&)> observer) {
    g_run.observer = std::move(observer);
}

void end_run(ExitStatus status, const std::string& reason) {
    if (g_ending.test_and_set()) {
        // Another thread is already ending the run.
        for (;;) {
            pause();
        }
    }
    // The program's output so far, then the simulation's own words. Output
    // blocked on a full pipe cannot be written out: a signal's end does not
    // wait for it.
    if (status != kExitSignal || !stdout_may_be_blocked()) {
        fflush(stdout);
    }
    Run& r = g_run;
    end_air();
    const Tally& t = r.tally;
    if (r.buslog && !r.scenario.air.empty()) {
        fprintf(r.buslog,
                "# air: sent %lu, no receiver %lu, received %lu, lost %lu, not heard %lu, "
                "gaps %lu, reordered %lu, bits flipped %lu in %lu packets\n",
                t.air_sent, t.air_nobody, t.packets_received, t.air_lost, t.air_not_heard,
                t.air_gaps, t.air_reordered, t.bits_flipped, t.packets_with_errors);
    }
    if (r.buslog) {
        fprintf(r.buslog, "# end: %s: %s\n", reason_word(status), reason.c_str());
        fclose(r.buslog);
        r.buslog = nullptr;
    }
    write_stderr("sim: " + reason + "\n" + summary(reason_word(status), status));
    _exit(status);
}

void misuse(const std::string& what) {
    write_stderr("sim: misuse: " + what + "\n");
    end_run(kExitMisuse, "the program misused the bus");
}

} // namespace k2780sim
