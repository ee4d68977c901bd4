// The status line of --live: k2780-logstat --live reads the receiver's log
// and draws its line (elapsed time, rate, PER) on a pseudo-terminal of its
// own; the launcher takes that line and adds what only it knows: the packets
// the transmitter has sent, those not read so far, and how far the run is.
#ifndef K2780_SIMLINK_LIVE_H
#define K2780_SIMLINK_LIVE_H

#include <memory>
#include <string>

#include "host/process.h"

namespace simlink {

class LiveLine {
  public:
    // Starts `logstat --live` when standard error is a terminal; otherwise
    // (or when it cannot be started) input_fd() is -1 and the rest does
    // nothing. tx_log: the transmitter's log, whose packet lines are counted
    // as it grows.
    LiveLine(const std::string& logstat, const std::string& tx_log);
    ~LiveLine();
    LiveLine(const LiveLine&) = delete;
    LiveLine& operator=(const LiveLine&) = delete;

    // Where the receiver's log goes for k2780-logstat, -1 when not live.
    int input_fd() const {
        return input_fd_;
    }
    // Takes what k2780-logstat drew and draws the whole line (at most a few
    // times a second). read: packet lines in the receiver's log so far;
    // progress: "3.2 of 10 s", "120 of 2000 packets".
    void update(unsigned long read, const std::string& progress);
    // Ends k2780-logstat and clears the line.
    void finish();

  private:
    void take_logstat_output();
    unsigned long sent();

    int input_fd_ = -1;
    int pty_fd_ = -1;
    std::unique_ptr<k2780host::Process> logstat_;
    std::string pending_, logstat_line_;
    std::string tx_log_;
    int tx_fd_ = -1;
    unsigned long sent_ = 0;
    bool at_line_start_ = true;
    k2780host::Clock::time_point last_draw_{};
    bool drawn_ = false;
};

} // namespace simlink

#endif
