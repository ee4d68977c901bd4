#include "check.h"

#include <cstdio>

namespace logstat {

namespace {

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3e", v);
    return buf;
}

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
    default:
        return nullptr;
    }
}

} // namespace

Figures figures_of(const Summary& s) {
    Figures f;
    if (s.role == Role::Tx) {
        f.packets_what = "packets sent";
        f.packets = s.tx_sent;
        f.no_per = "a transmitter's log has no error rates (pair it with --tx)";
        return f;
    }
    f.packets = s.packets;
    f.wrong = s.packets_with_errors;
    f.bit_errors = s.bit_errors;
    f.bits = s.packets * kPayloadBits;
    return f;
}

std::vector<std::string> check(const Limits& limits, const Figures& f,
                               const std::vector<std::pair<std::string, const Summary*>>& logs) {
    std::vector<std::string> out;
    if (!limits.any()) {
        return out;
    }
    for (const auto& [name, s] : logs) {
        if (const char* why = unfit_end(s->state)) {
            out.push_back(name + " " + why + " (" + to_string(s->state) + ")");
        }
    }
    auto rate_limit = [&](const char* what, const char* option, double max, uint64_t k,
                          uint64_t n) {
        if (f.no_per) {
            out.push_back(std::string(option) + ": " + f.no_per);
        } else if (n == 0) {
            out.push_back(std::string(option) + ": no packets to measure the " + what + " over");
        } else if (static_cast<double>(k) / static_cast<double>(n) > max) {
            out.push_back(std::string(what) + " " +
                          num(static_cast<double>(k) / static_cast<double>(n)) + " is above " +
                          option + " " + limit(max));
        }
    };
    if (limits.max_per_set) {
        rate_limit("PER", "--max-per", limits.max_per, f.wrong, f.packets);
    }
    if (limits.max_ber_set) {
        rate_limit("BER", "--max-ber", limits.max_ber, f.bit_errors, f.bits);
    }
    if (limits.min_packets_set && f.packets < limits.min_packets) {
        out.push_back(std::string(f.packets_what) + " " + std::to_string(f.packets) +
                      " is below --min-packets " + std::to_string(limits.min_packets));
    }
    return out;
}

std::string limits_text(const Limits& limits) {
    std::string out;
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ", ") + s; };
    if (limits.max_per_set) {
        add("PER at most " + limit(limits.max_per));
    }
    if (limits.max_ber_set) {
        add("BER at most " + limit(limits.max_ber));
    }
    if (limits.min_packets_set) {
        add("at least " + std::to_string(limits.min_packets) + " packets");
    }
    return out;
}

} // namespace logstat
