/*
 * Measures a log's figures against the limits given and gathers the reasons for failure in one
 * verdict. figures_of() reduces a Summary to the figures, and check() puts the texts of
 * unfit_logs() first among the failures, then judges the limits that are set. A rate limit goes
 * through rate_limit(), which calls trials_needed() to say how many more packets without error
 * would show it. The verdict passes when no failure text was gathered; with no limit set nothing
 * is examined, not even how the logs end.
 */
#include "check.h"

#include <cstdio>

#include "model.h"

namespace logstat {

namespace {

std::string limit(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Where a log ends that a check cannot pass: before the packet loop, or in
// the idle state after a failed bring-up.
const char* unfit_end(EndState s) {
    switch (s) {
    case EndState::Empty:
        return "holds no line of the program";
    case EndState::InBringup:
    case EndState::WaitingForCalibration:
        return "ends before the packet loop";
    case EndState::IdleAfterIdCheck:
        return "ends after a failed bring-up (identity check)";
    case EndState::IdleAfterCalibration:
        return "ends after a failed bring-up (calibration)";
    case EndState::IdleAfterTrim:
        return "ends after a failed bring-up (trim block refused)";
    case EndState::StartupFailure:
        return "ends with a start-up failure";
    // Null tells unfit_logs() to pass over the log, so an end state not listed above counts as
    // fit.
    default:
        return nullptr;
    }
}

// Far more than any run: a limit that needs more is out of reach.
constexpr uint64_t kMaxTrials = uint64_t{1} << 50; // times 512 bits still fits

double upper(uint64_t k, uint64_t trials, uint64_t bits_per_trial) {
    return wilson95(k, trials * bits_per_trial).hi;
}

LimitCheck rate_limit(LimitKind kind, double max, const Figures& f) {
    LimitCheck c;
    c.kind = kind;
    c.max = max;
    const bool per = kind == LimitKind::MaxPer;
    c.name = per ? "max_per" : "max_ber";
    c.option = per ? "--max-per" : "--max-ber";
    const char* what = per ? "PER" : "BER";
    const uint64_t k = per ? f.wrong : f.bit_errors;
    const uint64_t n = per ? f.packets : f.bits;
    const uint64_t bits_per_trial = per ? 1 : kPayloadBits;
    // This return and the next leave met and measured false: a rate that cannot be measured fails
    // its limit rather than passing by default.
    if (f.no_per) {
        c.text = std::string(c.option) + ": " + f.no_per;
        return c;
    }
    if (n == 0) {
        c.text = std::string(c.option) + ": no packets to measure the " + what + " over";
        return c;
    }
    const Rate r = rate_of(k, n);
    c.measured = true;
    c.value = r.value;
    c.upper = r.ci95.hi;
    c.met = c.upper <= max;
    if (c.met) {
        return c;
    }
    // The packets so far, then more without error.
    const uint64_t so_far = per ? n : n / kPayloadBits;
    // The need is counted from the first packet with the k errors kept, so the packets read so far
    // are taken off: 400 needed and 150 read leave 250. The comparison keeps the unsigned
    // difference from wrapping.
    uint64_t need = 0;
    c.more_known = trials_needed(k, max, bits_per_trial, need);
    c.more_packets = c.more_known && need > so_far ? need - so_far : 0;
    const std::string shown = std::string(what) + " " + rate_text(r.value);
    if (r.value > max) {
        c.text = shown + " is above " + c.option + " " + limit(max);
        return c;
    }
    c.text = shown + " is within " + c.option + " " + limit(max) +
             " but not shown: its 95% interval reaches " + rate_text(r.ci95.hi);
    if (!c.more_known) {
        c.text += "; no number of packets can show it";
        return c;
    }
    c.text += "; " + counted(c.more_packets, "more packet", "more packets") +
              " without error would show it";
    uint64_t fresh = 0;
    if (trials_needed(0, max, bits_per_trial, fresh)) {
        c.text += " (a run without error needs " + std::to_string(fresh) + ")";
    }
    return c;
}

} // namespace

Figures figures_of(const Summary& s) {
    Figures f;
    const Counts c = s.totals();
    // no_per makes rate_limit() fail both rate limits; a minimum of packets can still be met by
    // the packets sent.
    if (s.role == Role::Tx) {
        f.packets_what = "packets sent";
        f.packets = c.tx_sent;
        f.no_per = "a transmitter's log has no error rates (pair it with --tx)";
        return f;
    }
    f.packets = c.packets;
    f.wrong = c.packets_with_errors;
    f.bit_errors = c.bit_errors;
    f.bits = c.packets * kPayloadBits;
    return f;
}

bool trials_needed(uint64_t k, double max, uint64_t bits_per_trial, uint64_t& n) {
    // No rate exceeds 1, so a single trial will do.
    if (max >= 1) {
        n = 1;
        return true;
    }
    // Tested at the largest count first: if that is not enough the search is pointless, and n is
    // left as it was. Passing here also makes hi a valid answer from the start.
    if (max <= 0 || upper(k, kMaxTrials, bits_per_trial) > max) {
        return false;
    }
    // The upper bound falls as trials are added with no more errors.
    uint64_t lo = 1, hi = kMaxTrials;
    // Halving keeps hi at a count that passes and lo above the counts that failed, so they meet at
    // the least that passes.
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        // A mid with fewer bits than errors counts as too few without asking for its bound: k = 3
        // at one bit a trial rules out 1 and 2.
        if (mid * bits_per_trial >= k && upper(k, mid, bits_per_trial) <= max) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    n = lo;
    return true;
}

std::vector<std::string>
unfit_logs(const std::vector<std::pair<std::string, const Summary*>>& logs) {
    std::vector<std::string> out;
    for (const auto& [name, s] : logs) {
        if (const char* why = unfit_end(s->state)) {
            out.push_back(name + " " + why + " (" + to_string(s->state) + ")");
        }
    }
    return out;
}

Verdict check(const Limits& limits, const Figures& f,
              const std::vector<std::pair<std::string, const Summary*>>& logs) {
    Verdict v;
    if (!limits.any()) {
        return v;
    }
    v.checked = true;
    v.failures = unfit_logs(logs);
    if (limits.max_per_set) {
        v.limits.push_back(rate_limit(LimitKind::MaxPer, limits.max_per, f));
    }
    if (limits.max_ber_set) {
        v.limits.push_back(rate_limit(LimitKind::MaxBer, limits.max_ber, f));
    }
    if (limits.min_packets_set) {
        LimitCheck c;
        c.kind = LimitKind::MinPackets;
        c.name = "min_packets";
        c.option = "--min-packets";
        c.min = limits.min_packets;
        c.met = f.packets >= limits.min_packets;
        if (!c.met) {
            c.more_known = true;
            // Cannot wrap, since packets is below the minimum here: 940 of 1000 leaves 60.
            c.more_packets = limits.min_packets - f.packets;
            c.text = std::string(f.packets_what) + " " + std::to_string(f.packets) +
                     " is below --min-packets " + std::to_string(limits.min_packets);
        }
        v.limits.push_back(c);
    }
    for (const LimitCheck& c : v.limits) {
        if (!c.met) {
            v.failures.push_back(c.text);
        }
    }
    v.passed = v.failures.empty();
    return v;
}

std::string limits_text(const Limits& limits) {
    std::string out;
    // The separator goes before an item when something precedes it, so no limits give an empty
    // text.
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
    if (limits.max_per_set) {
        add("PER at most " + limit(limits.max_per));
    }
    if (limits.max_ber_set) {
        add("BER at most " + limit(limits.max_ber));
    }
    if (limits.min_packets_set) {
        add("at least " + counted(limits.min_packets, "packet", "packets"));
    }
    return out;
}

} // namespace logstat
