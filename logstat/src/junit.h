// The report as JUnit XML, for the dashboards of CI servers (Jenkins,
// GitLab): one test suite for the run, per board a test case for its logs
// (a failed bring-up fails it, with its diagnosis) and one for each limit
// checked (a limit not shown fails it, with the figures and the packets that
// would show it). Without limits each board is one skipped case. The
// structure is the one logstat/junit.xsd describes.
#ifndef LOGSTAT_JUNIT_H
#define LOGSTAT_JUNIT_H

#include <string>

#include "model.h"

namespace logstat {

std::string junit_report(const Report& r);

// Text as XML 1.0 character data or an attribute value: markup characters
// as entities, and what XML cannot hold (control characters, bytes that are
// not UTF-8) as \xNN, as the text report shows such bytes.
std::string xml_text(const std::string& s);

} // namespace logstat

#endif
