// Limits that turn a summary into a pass or fail verdict for scripted board
// checks.
#ifndef LOGSTAT_CHECK_H
#define LOGSTAT_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "log_parser.h"

namespace logstat {

struct Limits {
    bool max_per_set = false, max_ber_set = false, min_packets_set = false;
    double max_per = 0, max_ber = 0;
    uint64_t min_packets = 0;
    bool any() const {
        return max_per_set || max_ber_set || min_packets_set;
    }
};

// The figures a check compares with its limits.
struct Figures {
    const char* packets_what = "packets received"; // or "packets sent"
    uint64_t packets = 0;
    uint64_t wrong = 0;      // over packets: wrong (and, paired, lost) packets
    uint64_t bit_errors = 0; // over bits
    uint64_t bits = 0;
    const char* no_per = nullptr; // why there is no PER, when there is none
};

// The figures of a receiver's log, of a transmitter's log (packets sent, no
// error rates) or of a receiver's totals.
Figures figures_of(const Summary& s);

// One line for each limit not met, and one for each log whose last bring-up
// failed or that ends before the packet loop; empty: passed.
std::vector<std::string> check(const Limits& limits, const Figures& f,
                               const std::vector<std::pair<std::string, const Summary*>>& logs);

// The limits as text, "max PER 1e-03, min packets 1000".
std::string limits_text(const Limits& limits);

} // namespace logstat

#endif
