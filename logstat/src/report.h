// The answers drawn from a parsed log: the text summary, the JSON object and
// the one-line live status.
#ifndef LOGSTAT_REPORT_H
#define LOGSTAT_REPORT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "log_parser.h"
#include "timeline.h"

namespace logstat {

struct Interval {
    double lo;
    double hi;
};

// One number through a printf format ("%.3e"), as the reports show it.
std::string fmt(const char* f, double v);

// 95% Wilson score interval for k successes in n trials (n > 0).
Interval wilson95(uint64_t k, uint64_t n);

// Plain words on why an identity code came back wrong.
std::string identity_hint(const std::array<uint8_t, 8>& sent, const std::array<uint8_t, 8>& back);

// What a report says beyond the parser's counts.
struct ReportInfo {
    std::string date;                   // of the report; no header without it
    std::string version;                // of k2780-logstat
    const Timeline* timeline = nullptr; // the packets over time
    std::string after_totals;           // text that goes with the totals (the pairing)
};

// Now, or the time in SOURCE_DATE_EPOCH, as "2026-12-22 15:04:05 UTC".
std::string report_date();

// How each bring-up ended, in a few words, for the header: the first ones
// and the last one when there are many.
std::vector<std::string> bringup_ends(const Summary& s, std::size_t max = 6);

// A transmitter's and a receiver's log of the same run, taken together: the
// receiver is assumed to have been started before the transmitter and
// stopped after it, so that every packet sent was either read or lost.
struct Pairing {
    uint64_t sent = 0;  // the transmitter's finished packets
    uint64_t read = 0;  // packets the receiver read out of its FIFO
    uint64_t lost = 0;  // sent, never read
    uint64_t wrong = 0; // read with errors
    bool more_read_than_sent = false;
    // Wrong or lost, at most all sent.
    uint64_t bad() const {
        return wrong + lost < sent ? wrong + lost : sent;
    }
};
Pairing pair_logs(const Summary& tx, const Summary& rx);
// The figures over the packets sent: a lost packet counts as a wrong one.
Figures figures_of(const Pairing& p, const Summary& rx);

std::string text_report(const Summary& s, const std::vector<std::string>& inputs,
                        const ReportInfo& info = {});
nlohmann::json json_report(const Summary& s, const std::vector<std::string>& inputs);
std::string status_line(const Summary& s);

std::string pairing_text(const Pairing& p, const Summary& tx, const std::string& tx_name);
nlohmann::json pairing_json(const Pairing& p);

// Duration, packets per second, PER and BER per time window.
std::string time_text(const Timeline& t);
// null without a time base.
nlohmann::json time_json(const Timeline& t);

// Several logs, each read on its own: receivers and transmitters summed apart.
struct NamedSummary {
    std::string name;
    const Summary* summary;
};
std::string totals_text(const std::vector<NamedSummary>& logs);
nlohmann::json totals_json(const std::vector<NamedSummary>& logs);
Summary receiver_totals(const std::vector<NamedSummary>& logs);

// The check's verdict, for the end of the text summary.
std::string check_text(const Limits& limits, const std::vector<std::string>& failures);
nlohmann::json check_json(const Limits& limits, const std::vector<std::string>& failures);

} // namespace logstat

#endif
