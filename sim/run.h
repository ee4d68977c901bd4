// The run of this process, as one object: the scenario, the K2780 and its
// air, the faults still to inject, the tallies, the virtual clock and how
// the run ends. run_control.h is its facade for the attachments. Internal
// to sim/.
#ifndef K2780_RUN_H
#define K2780_RUN_H

#include "air.h"
#include "k2780_model.h"
#include "run_control.h"
#include "sample_spread.h"
#include "scenario.h"
#include "spi_capture.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <time.h>

namespace k2780sim {

// The wall clock, for pacing and the safety nets only: never a simulated
// outcome.
inline int64_t wall_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A sleep this long is the program's error state.
constexpr uint64_t kErrorStateSleepNs = 1000000000;
// The longest a skip of busy-line reads moves the clock at once.
constexpr uint64_t kLongestSkipNs = 10000000;
// How long a timed end waits for a clean point (a strobe) before it ends
// the run at any call, in virtual time.
constexpr uint64_t kTimedEndGraceNs = 200000000;

class RunControl {
  public:
    void begin(const Scenario& scenario, const Attachment& attachment, bool own_process);
    void call_begin();
    void call_end(const Call* call);
    uint8_t read_busy_line();
    void delay(uint64_t us);
    void sleep_outside_calls(uint64_t ns);
    void wrote();
    void note(const std::string& text);
    void add_turnaround(const TurnaroundSample& sample);

    // The end of the run (run_end.cpp).
    [[noreturn]] void end(ExitStatus status, const std::string& reason);
    [[noreturn]] void misuse(const std::string& what);
    void say(const std::string& text);
    void on_exit_installed();
    void program_exited(int status);
    void check_timed_ends(bool clean_point);
    uint64_t seconds_end_ns() const;
    std::string seconds_reason() const;
    void start_watchdog(bool own_process);
    void watchdog();

    bool started = false;
    bool own_process = false;
    Scenario scenario;
    Tally tally;
    Attachment attachment;
    std::unique_ptr<RunAir> air;
    std::unique_ptr<K2780> device;
    std::set<unsigned long> resets_pending; // packet numbers
    std::set<unsigned long> reset_frames;
    std::function<void(const Call&)> observer;
    FILE* buslog = nullptr;
    // The logic analyser in front of the device (capture = FILE), or none.
    std::unique_ptr<SpiCapture> capture;

    // The virtual clock, in nanoseconds since the run began.
    uint64_t clock = 0;
    uint64_t last_call_end = 0;
    int64_t wall_begin = 0;
    // Reads of the busy line in a loop: the call that made the last one,
    // the clock then, what it found, and whether anything came between.
    unsigned long calls_begun = 0;
    unsigned long last_read_call = 0;
    uint64_t last_read_clock = 0;
    bool last_read_high = false;
    bool other_since_read = false;
    unsigned long reads_unlogged = 0; // skipped, not yet noted in the bus log
    bool asked_peer = false;
    bool air_abandoned = false;

    // SPI bytes clocked in the run, at the last receive strobe, and between
    // the last two.
    uint64_t spi_bytes = 0;
    uint64_t rx_strobe_bytes = 0;
    uint64_t turn_bytes = 0;
    // The receiver's turnarounds, its budgets and the margins between them
    // (budget less turnaround): as modelled, and in the worst case, with
    // this side at its lowest core clock.
    SampleSpread turnaround_spread, budget_spread, margin_spread, worst_margin_spread;

    // Shared with the watchdog thread.
    std::atomic<int> in_call{0};
    std::atomic<int64_t> last_activity_wall{0};
    std::atomic_flag ending = ATOMIC_FLAG_INIT;

  private:
    std::unique_ptr<SpiCapture> open_capture(SpiDevice& chip, int fd);
    void strobe(uint8_t code);
    void record_call(const Call& call);
    void count_call();
    void pace();

    // What the device reports.
    struct Events final : K2780Observer {
        explicit Events(RunControl& r) : run(r) {}
        void on_strobe(uint8_t code) override;
        void on_reset_check() override;
        void on_packet_read() override;
        void on_packet_sent() override;
        void on_reset(const std::string& why, bool software) override;
        void on_frame_done(size_t bytes) override;
        void on_misuse(const std::string& what) override;
        RunControl& run;
    } events{*this};

    // What the air reports.
    struct AirEvents final : AirReport {
        explicit AirEvents(RunControl& r) : run(r) {}
        uint64_t now_ns() override;
        void note(const std::string& text) override;
        [[noreturn]] void fail(const std::string& what) override;
        AirCounts& counts() override;
        unsigned long packets_received() const override;
        unsigned long packets_sent() const override;
        void waiting() override;
        void turnaround(const TurnaroundSample& sample) override;
        uint64_t turn_spi_bytes() override;
        RunControl& run;
    } air_events{*this};
};

extern RunControl g_run;

// The signal that asked the run to end (0: none), and the reason's words.
int end_signal();
std::string signal_reason();

} // namespace k2780sim

#endif
