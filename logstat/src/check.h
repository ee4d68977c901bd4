// Limits that turn a board's figures into a pass or fail verdict for
// scripted board checks. A rate limit is met only when the data show it: the
// upper bound of the rate's 95% interval is within the limit.
#ifndef LOGSTAT_CHECK_H
#define LOGSTAT_CHECK_H

#include <cstdint>
#include <string>
#include <utility>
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
    uint64_t wrong = 0;      // over packets: wrong (and, paired, not read) packets
    uint64_t bit_errors = 0; // over bits
    uint64_t bits = 0;
    const char* no_per = nullptr; // why there is no PER, when there is none
};

// The figures of a receiver's log, or of a transmitter's (packets sent, no
// error rates).
Figures figures_of(const Summary& s);

enum class LimitKind : uint8_t { MaxPer, MaxBer, MinPackets };

// One limit against the figures.
struct LimitCheck {
    LimitKind kind = LimitKind::MaxPer;
    const char* name = "";   // "max_per", as the JSON object has it
    const char* option = ""; // "--max-per"
    double max = 0;          // MaxPer, MaxBer
    uint64_t min = 0;        // MinPackets
    bool met = false;
    // The rate's value and the upper bound of its 95% interval (MaxPer,
    // MaxBer, with packets to measure it over).
    bool measured = false;
    double value = 0, upper = 0;
    // A rate limit not shown: how many packets more, all without error,
    // would show it; none when no number of packets can.
    bool more_known = false;
    uint64_t more_packets = 0;
    std::string text; // why it is not met; empty when it is
};

struct Verdict {
    bool checked = false; // limits were given
    bool passed = true;
    std::vector<LimitCheck> limits;
    std::vector<std::string> failures; // one line for each limit not met, each unfit log
};

// One line for each log a check cannot pass: its last bring-up failed, or
// it ends before the packet loop.
std::vector<std::string>
unfit_logs(const std::vector<std::pair<std::string, const Summary*>>& logs);

// The verdict on figures, failed too by each of unfit_logs(). No limit: not
// checked, passed.
Verdict check(const Limits& limits, const Figures& f,
              const std::vector<std::pair<std::string, const Summary*>>& logs);

// The least number of trials n for which k errors give a 95% upper bound at
// most max; false when there is none (max is 0 and k is not, or the count
// does not fit in 64 bits). bits_per_trial: 1 for packets, the payload's
// bits for a BER counted in packets.
bool trials_needed(uint64_t k, double max, uint64_t bits_per_trial, uint64_t& n);

// The limits as text, "PER at most 1e-03, at least 1000 packets".
std::string limits_text(const Limits& limits);

} // namespace logstat

#endif
