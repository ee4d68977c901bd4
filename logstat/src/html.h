// The report page: one self-contained HTML file (inline CSS and SVG, no
// scripts, nothing fetched) to keep with a board's records.
#ifndef LOGSTAT_HTML_H
#define LOGSTAT_HTML_H

#include <string>
#include <vector>

#include "check.h"
#include "log_parser.h"
#include "report.h"
#include "timeline.h"

namespace logstat {

struct HtmlInput {
    std::string log_name;
    const Summary* log = nullptr; // the receiver's, or the one log
    ReportInfo info;              // date, version, the log's timeline
    // With --tx.
    std::string tx_name;
    const Summary* tx = nullptr;
    const Pairing* pairing = nullptr;
    // With a check.
    Limits limits;
    std::vector<std::string> failures;
};

std::string html_report(const HtmlInput& in);

} // namespace logstat

#endif
