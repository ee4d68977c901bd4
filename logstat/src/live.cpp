/*
 * Draws the status text of a live run from the parser's summary. live_figures() boils the summary
 * and the elapsed time down to a few plain values, and LiveLine::line() puts them into words.
 * line() also stores the time and packet count of each call in a ring of eight samples, from which
 * it takes the packet rate, so calls must come in time order and on the same object.
 */
#include "live.h"

#include <cinttypes>
#include <cstdio>

#include "report.h"

namespace logstat {

namespace {

constexpr double kRateWindow = 2.0; // seconds the packet rate is measured over

// A time below zero reads as 0 and fractions are cut off: 65.9 gives "1:05", 3725 gives "1:02:05".
std::string clock_text(double seconds) {
    const auto s = static_cast<unsigned long long>(seconds < 0 ? 0 : seconds);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
    }
    return buf;
}

// n must not be 0, as k is divided by it; line() gets here only with packets counted.
std::string rate_text(const char* name, uint64_t k, uint64_t n) {
    const Interval i = wilson95(k, n);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %.2e [%.2e, %.2e]", name, static_cast<double>(k) / n, i.lo,
                  i.hi);
    return buf;
}

// The empty text for Joined and Loop tells line() that there is no stage to name.
const char* stage_words(Stage s) {
    switch (s) {
    case Stage::Reset:
        return "reset";
    case Stage::IdWritten:
    case Stage::IdRead:
    case Stage::IdFailed:
        return "identity check";
    case Stage::Config:
        return "configuration";
    case Stage::Trim:
        return "trim";
    case Stage::Calibration:
        return "calibration";
    case Stage::LinkSetup:
        return "link set-up";
    case Stage::Joined:
    case Stage::Loop:
        break;
    }
    return "";
}

// Empty means no failure, which is how line() tests it.
const char* outcome_words(Outcome o) {
    switch (o) {
    case Outcome::IdCheckFailed:
        return "identity check";
    case Outcome::TrimRefused:
        return "trim refused";
    case Outcome::CalibrationFailed:
        return "calibration";
    case Outcome::InProgress:
    case Outcome::Ok:
        break;
    }
    return "";
}

} // namespace

std::string LiveLine::line(const LiveFigures& f) {
    // The rate over the samples of the last few seconds, or since the start.
    samples_[next_] = {f.elapsed, f.packets};
    next_ = (next_ + 1) % kSamples;
    count_ = count_ < kSamples ? count_ + 1 : kSamples;
    // next_ is already past the new sample, so going back count_ slots gives the oldest: after the
    // tenth call next_ is 2, count_ is 8 and the oldest is in slot 2.
    const Sample* oldest = &samples_[(next_ - count_ + kSamples) % kSamples];
    // From old to new, stop at the first sample inside the window. If only the new one is inside,
    // the oldest stays and the rate spans a longer time.
    for (int i = count_; i > 1; i--) {
        const Sample& s = samples_[(next_ - i + kSamples) % kSamples];
        if (f.elapsed - s.t <= kRateWindow) {
            oldest = &s;
            break;
        }
    }
    double rate = 0;
    // On the first call the oldest sample is the new one, so the average since the start stands
    // in.
    if (f.elapsed - oldest->t > 0.05) {
        rate = (f.packets - oldest->packets) / (f.elapsed - oldest->t);
    } else if (f.elapsed > 0) {
        rate = f.packets / f.elapsed;
    }

    std::string out = clock_text(f.elapsed);
    char buf[64];
    // Without packets the error rates would divide by zero, so this case returns before them.
    if (f.packets == 0) {
        if (!f.failed.empty()) {
            out += "  bring-up failed: " + f.failed;
        } else if (!f.any_line) {
            out += "  waiting for the log";
        } else if (f.in_loop || f.stage.empty()) {
            out += "  waiting for the first packet";
        } else {
            out += "  waiting for the first packet (bring-up: " + f.stage + ")";
        }
        if (f.resets) {
            std::snprintf(buf, sizeof buf, "  resets %" PRIu64, f.resets);
            out += buf;
        }
        return out;
    }
    std::snprintf(buf, sizeof buf, "  %s %" PRIu64 "  %.1f/s",
                  f.role == Role::Tx ? "sent" : "packets", f.packets, rate);
    out += buf;
    if (f.role != Role::Tx) {
        out += "  " + rate_text("PER", f.packets_with_errors, f.packets);
        out += "  " + rate_text("BER", f.bit_errors, f.packets * kPayloadBits);
    }
    std::snprintf(buf, sizeof buf, "  resets %" PRIu64, f.resets);
    out += buf;
    if (!f.failed.empty()) {
        out += "  bring-up failed: " + f.failed;
    } else if (!f.in_loop) {
        out += "  (bring-up: " + f.stage + ")";
    }
    return out;
}

LiveFigures live_figures(const Summary& s, double elapsed) {
    LiveFigures f;
    f.elapsed = elapsed;
    f.role = s.role;
    const Counts c = s.totals();
    f.packets = s.role == Role::Tx ? c.tx_sent : c.packets;
    f.packets_with_errors = c.packets_with_errors;
    f.bit_errors = c.bit_errors;
    f.resets = s.resets;
    f.any_line = s.known_lines > 0;
    const BringUp* b = s.has_current ? &s.current : nullptr;
    if (b) {
        f.in_loop = b->stage == Stage::Loop;
        f.stage = stage_words(b->stage);
        f.failed = outcome_words(b->outcome);
    } else {
        f.in_loop = c.packets > 0;
    }
    return f;
}

} // namespace logstat
