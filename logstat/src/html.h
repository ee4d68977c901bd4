// The report page: one self-contained HTML file (inline CSS and SVG, no
// scripts, nothing fetched) to keep with a board's records.
#ifndef LOGSTAT_HTML_H
#define LOGSTAT_HTML_H

#include <string>
#include <vector>

#include "model.h"
#include "report.h"

namespace logstat {

// The page of the report's first board.
std::string html_report(const Report& r);

} // namespace logstat

#endif
