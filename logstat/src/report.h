// The report model rendered as text and as one JSON object.
#ifndef LOGSTAT_REPORT_H
#define LOGSTAT_REPORT_H

#include <string>

#include <nlohmann/json.hpp>

#include "model.h"

namespace logstat {

// One number through a printf format ("%.1f"), as the reports show it.
std::string fmt(const char* f, double v);

// The whole report: each board on its own; with several, the comparison
// table and the verdict over all of them after.
std::string text_report(const Report& r);
nlohmann::json json_report(const Report& r);

// The parts, as the page and the tests use them.
std::string board_text(const BoardReport& b, const Report& r);
std::string comparison_text(const Report& r); // one row per board
nlohmann::json log_json(const LogReport& l);
nlohmann::json board_json(const BoardReport& b, const Report& r);
nlohmann::json rate_json(const Rate& r); // null without a rate

} // namespace logstat

#endif
