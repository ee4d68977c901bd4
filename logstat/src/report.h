// The answers drawn from a parsed log: the text summary, the JSON object and
// the one-line live status.
#ifndef LOGSTAT_REPORT_H
#define LOGSTAT_REPORT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_parser.h"

namespace logstat {

struct Interval {
    double lo;
    double hi;
};

// 95% Wilson score interval for k successes in n trials (n > 0).
Interval wilson95(uint64_t k, uint64_t n);

// Plain words on why an identity code came back wrong.
std::string identity_hint(const std::array<uint8_t, 8>& sent, const std::array<uint8_t, 8>& back);

std::string text_report(const Summary& s, const std::vector<std::string>& inputs);
nlohmann::json json_report(const Summary& s, const std::vector<std::string>& inputs);
std::string status_line(const Summary& s);

} // namespace logstat

#endif
