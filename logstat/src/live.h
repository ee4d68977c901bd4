// The status line of a live run (--live on a terminal): how long it has
// run, how fast packets come, where the program is, and the error rates
// with their intervals once there are packets to measure them over.
#ifndef LOGSTAT_LIVE_H
#define LOGSTAT_LIVE_H

#include <cstdint>
#include <string>

#include "log_parser.h"

namespace logstat {

// What the line is drawn from, as the log stands now.
struct LiveFigures {
    double elapsed = 0; // seconds since reading began
    Role role = Role::Unknown;
    uint64_t packets = 0; // received, or sent by a transmitter
    uint64_t packets_with_errors = 0;
    uint64_t bit_errors = 0;
    uint64_t resets = 0;
    bool any_line = false; // a line of the program has been read
    bool in_loop = false;  // the current bring-up has reached the packet loop
    std::string stage;     // where the current bring-up is, when not in the loop
    std::string failed;    // what the last bring-up failed at; empty: none failed
};

class LiveLine {
  public:
    // The line for now; the packet rate is over the last few seconds.
    std::string line(const LiveFigures& f);

  private:
    static constexpr int kSamples = 8;
    struct Sample {
        double t;
        uint64_t packets;
    };
    Sample samples_[kSamples] = {};
    int count_ = 0, next_ = 0;
};

// LiveFigures of a parser's summary so far.
LiveFigures live_figures(const Summary& s, double elapsed);

} // namespace logstat

#endif
