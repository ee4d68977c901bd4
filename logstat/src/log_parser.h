// Streaming reader of a link test log: the line scanner, which cuts and
// classifies the lines, and the bring-up tracker, which follows bring-ups,
// resets and packets through them. Memory use is constant: lines are
// classified in place, a line split across two chunks is carried in a fixed
// buffer, and the records kept for reporting are capped.
#ifndef LOGSTAT_LOG_PARSER_H
#define LOGSTAT_LOG_PARSER_H

#include <cstddef>

#include "bringup_tracker.h"
#include "line_scanner.h"
#include "log_summary.h"

namespace logstat {

class Parser {
  public:
    explicit Parser(PacketSink* sink = nullptr) : tracker_(s_, sink), scanner_(s_, tracker_) {}
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Any chunking: lines may be split anywhere.
    void feed(const char* data, std::size_t size) {
        scanner_.feed(data, size);
    }
    // End of one input file: a partial line is ended here.
    void end_of_file() {
        scanner_.end_of_file();
    }
    // End of all input: settles the last bring-up and the end state.
    void finish() {
        if (!finished_) {
            scanner_.end_of_file();
            tracker_.finish();
            finished_ = true;
        }
    }

    // Counters so far (finish() completes the end state).
    const Summary& summary() const {
        return s_;
    }

  private:
    Summary s_;
    BringUpTracker tracker_;
    LineScanner scanner_;
    bool finished_ = false;
};

} // namespace logstat

#endif
