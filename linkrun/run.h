// A link run's one sequence, for every kind of side: the receivers first,
// their bring-up awaited (a failed one: its diagnosis, and with none
// listening the transmitter is never started), the transmitter, the
// progress, the stop (the transmitter first; each receiver once it has
// listened past the last packet), leaving the sides ended for their logs to
// be fetched and summed up.
//
// On virtual time (simulated and virtual sides, on one simulated air) the
// sides end by themselves: the transmitter at the run's length, each
// receiver after it, so that every packet sent is read, lost or not heard
// however slow this machine is. Over ssh the wall clock decides: the
// sending time counts from the transmitter's first packet.
#ifndef K2780_LINKRUN_RUN_H
#define K2780_LINKRUN_RUN_H

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "settings.h"
#include "side.h"

namespace linkrun {

// The figures of a run so far, from the logs.
struct Progress {
    double sending = 0; // seconds since the transmitter's first packet (wall clock)
    bool virtual_time = false;
    uint64_t sent = 0;
    struct Receiver {
        std::string name;
        uint64_t read = 0, wrong = 0, not_read = 0;
        // Over the packets sent so far: wrong or not read.
        double per = 0, per_lo = 0, per_hi = 0;
    };
    std::vector<Receiver> receivers;
};

// The progress as one line: "sent 238 | rx-pi: read 230, not read 8, PER
// 3.4e-02 [2.0e-02, 5.6e-02]"; time: what the run's face adds ("12 s left").
std::string progress_line(const Progress& p, const std::string& time);

class Observer {
  public:
    virtual ~Observer() = default;
    // A message of the run's steps.
    virtual void say(const std::string& text) = 0;
    // A side has started (what a later finish needs can be kept now).
    virtual void started(const Side&) {}
    // The figures after a look; last once the run has stopped.
    virtual void progress(const Progress&, bool /*last*/) {}
};

enum class Ending {
    Done,              // ran and stopped in order
    NotStarted,        // a side could not be started
    ReceiversFailed,   // no receiver brought up: the transmitter never started
    TransmitterFailed, // its bring-up failed; stopped, then the receivers
    Lost,              // a side's connection was lost; what runs goes on
};

struct Outcome {
    Ending ending = Ending::Done;
    bool tx_started = false;
    std::vector<std::string> rx_failures; // per receiver: why its bring-up failed, or ""
    std::string tx_failure;
    std::string problem; // otherwise what went wrong (a side ended by itself, ...)
    bool interrupted = false;
    const Side* lost = nullptr;
    bool tx_stopped = false;    // the transmitter has ended (stopped, or by itself)
    double sending_seconds = 0; // over ssh: its first packet to its stop (wall clock)
    std::string stop_problem;   // a side that could not be stopped
};

Outcome run(const Settings& settings, Side& tx, const std::vector<Side*>& receivers,
            const volatile sig_atomic_t* interrupted, Observer& observer);

// The figures of the run from the sides' logs as looked at last.
Progress progress_of(const Side& tx, const std::vector<Side*>& receivers, double sending);

// "1.5 s", "12 s", "2 m 05 s", "1 h 02 m".
std::string seconds_text(double s);

} // namespace linkrun

#endif
