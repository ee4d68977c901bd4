// The line scanner of a link test log: it cuts the input into lines (any
// chunking), classifies each with the one definition of the program's line
// formats, counts what it cannot take, and hands every known line to the
// bring-up tracker. A receiver log is nearly all the same few lines, packet
// after packet; they take fast paths that compare whole blocks of text,
// built from the same line formats.
#ifndef LOGSTAT_LINE_SCANNER_H
#define LOGSTAT_LINE_SCANNER_H

#include <array>
#include <cstddef>

#include "bringup_tracker.h"
#include "log_summary.h"

namespace logstat {

class LineScanner {
  public:
    LineScanner(Summary& s, BringUpTracker& tracker) : s_(s), t_(tracker) {}

    // Any chunking: lines may be split anywhere.
    void feed(const char* data, std::size_t size);
    // End of one input file: a partial line is ended here.
    void end_of_file();

  private:
    void line(const char* p, std::size_t n, bool at_end);
    void unknown(const char* p, std::size_t n);
    void known_line(const Line& l);
    bool fast_packet(const char* p);
    bool fast_packet_start(const char* p);
    bool fast_packet_end(const char* p, const char* end, std::size_t& used);

    Summary& s_;
    BringUpTracker& t_;
    // A line split across feed() calls.
    std::array<char, kMaxLine> carry_{};
    std::size_t carry_len_ = 0;
    bool carry_overlong_ = false;
};

} // namespace logstat

#endif
