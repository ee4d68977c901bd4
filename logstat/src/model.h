// What a report says, worked out once from the parsed logs: every figure
// with its count, its rate and its 95% interval, whatever could not be
// counted, each bring-up's diagnosis and each board's verdict. The text, the
// JSON object and the page are drawn from it and work nothing out again.
#ifndef LOGSTAT_MODEL_H
#define LOGSTAT_MODEL_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "log_parser.h"
#include "timeline.h"

namespace logstat {

struct Interval {
    double lo = 0;
    double hi = 0;
};

// 95% Wilson score interval for k successes in n trials (n > 0). A bound
// that is 0 or 1 in exact arithmetic is exactly 0 or 1, not rounding noise.
Interval wilson95(uint64_t k, uint64_t n);

// k of n, with the rate and its interval; n == 0: no rate.
struct Rate {
    uint64_t k = 0;
    uint64_t n = 0;
    double value = 0;
    Interval ci95;
    bool known() const {
        return n != 0;
    }
};
Rate rate_of(uint64_t k, uint64_t n);

// A count with its noun, "1 line", "2 lines".
std::string counted(uint64_t n, const char* one, const char* many);

// A rate or a bound as the reports print it: "%.3e", and exactly 0 as "0".
std::string rate_text(double v);
// "1.500e-01 [5.237e-02, 3.604e-01]"; "-" without a rate.
std::string rate_with_interval(const Rate& r);

// A byte as the reports give it, "0x2A".
std::string hex_byte(uint8_t b);
// An identity code as the reports give it, "2A 01 ... FF".
std::string hex_code(const std::array<uint8_t, 8>& c);

// When the run was logged, as far as the input tells.
struct RunDate {
    std::string when;  // "2026-12-22 15:04:05 UTC"; empty: not known
    std::string from;  // "live" (read as it was written) or "file_mtime"
    std::string until; // read live: when reading ended
};

// Something that could not be counted, or is out of the ordinary.
struct Anomaly {
    const char* key = ""; // its name in the JSON object
    uint64_t count = 0;
    std::string text; // the report's line; empty: nothing to say
};

// One bring-up, or the run already under way when the log begins.
struct BringUpReport {
    const BringUp* bringup = nullptr;
    bool current = false; // still open when the log ends
    std::string title;    // "bring-up 2", "run under way when the log begins"
    // "ok", or what failed and the values that show it ("identity check
    // failed: wrote ..., read ..."), as the text report gives it.
    std::string outcome;
    std::string hint;                    // the identity check's hint; empty for the others
    std::string short_words;             // "#2 ok, ended by a reset at line 840", for the header
    std::string trim;                    // "trim page 1=0x.. ..."; empty when none was written
    std::string config_note;             // a configuration load of another length than usual
    std::string ended;                   // "ended by a reset at line ... (...)" or a new run
    const char* ended_by = "end_of_log"; // "reset", "next_run" or "end_of_log"
    Rate per, ber;                       // receiver: over its packets read whole
};

// Packets over time (with a time base): one window per timeline bin.
struct TimeWindow {
    double start = 0; // seconds from the start of reading
    uint64_t packets = 0;
    uint64_t packets_with_errors = 0;
    uint64_t bit_errors = 0;
    Rate per, ber;
};
struct TimeReport {
    bool timed = false;
    double duration = 0;      // seconds
    double packets_per_s = 0; // 0 when the duration is
    double window = 0;        // seconds of each window
    std::vector<TimeWindow> windows;
    // The same, merged into a few for the text report.
    double coarse_window = 0;
    std::vector<TimeWindow> coarse;
};

// One input file.
struct LogReport {
    std::string name;        // as shown ("(standard input)" for -)
    std::string compression; // "gzip", "xz", "zstd"; empty: plain text
    RunDate logged;
    const Summary* summary = nullptr;
    const Timeline* timeline = nullptr;
    Role role = Role::Unknown;
    std::string state; // how the log ends, with the detail in brackets when there is one
    Counts counts;
    Rate per, ber;                         // receiver: over the packets and bits read whole
    std::vector<BringUpReport> bringups;   // every record kept, the open one last
    std::vector<std::string> bringup_ends; // the first few and the last, short
    std::vector<Anomaly> anomalies;        // all of them, in the order the text gives them
    TimeReport time;
};

// A transmitter's and a receiver's log of the same run, taken together: the
// receiver is assumed to have been started before the transmitter and
// stopped after it, so that no packet goes unread for want of a running
// receiver.
struct Pairing {
    uint64_t sent = 0;     // the transmitter's finished packets
    uint64_t read = 0;     // packets the receiver read out of its FIFO, whole or not
    uint64_t not_read = 0; // sent, never read: lost by the channel or not heard
    uint64_t wrong = 0;    // read with errors
    bool more_read_than_sent = false;
    // Wrong or not read, at most all sent.
    uint64_t bad() const {
        return wrong + not_read < sent ? wrong + not_read : sent;
    }
    Rate per; // bad() over the packets sent
};
Pairing pair_logs(const Summary& tx, const Summary& rx);

// One board: a log on its own, or a --tx pair.
struct BoardReport {
    std::string label; // --label; may be empty
    std::string name;  // label, or the receiver's (the one) log's name
    LogReport log;     // the receiver's with --tx, else the one log
    std::optional<LogReport> tx;
    std::optional<Pairing> pairing;
    const char* role = "rx"; // "rx", "tx", "unknown", or "pair"
    Figures figures;         // what the verdict is drawn on
    Rate per, ber;           // over figures' packets (sent, when paired) and bits read
    uint64_t resets = 0;     // of both logs of a pair
    std::string end_state;   // the log's end state; both of a pair's when they differ
    Verdict verdict;
};

struct Report {
    std::string date;    // of the report itself
    std::string version; // of k2780-logstat
    Limits limits;
    std::vector<BoardReport> boards;
    bool checked() const {
        return limits.any();
    }
    // Every board's verdict passed (or no limit given).
    bool passed() const;
    // Every board's failures, each line naming its board when there are several.
    std::vector<std::string> failures() const;
};

// What goes into a report: the logs as they were read.
struct LogInput {
    std::string name;
    std::string compression;
    RunDate logged;
    const Summary* summary = nullptr;
    const Timeline* timeline = nullptr; // may be null
};
struct BoardInput {
    std::string label;
    LogInput log;               // the receiver's with a transmitter's log
    std::optional<LogInput> tx; // the transmitter's log of a pair
};

// Why a board's logs cannot be reported as given (exit status 2): one that
// is not a K2780 log at all, or a pair whose logs are not a transmitter's
// and a receiver's. Empty: none.
std::string input_problem(const BoardInput& in);

LogReport build_log(const LogInput& in);
BoardReport build_board(const BoardInput& in, const Limits& limits);
Report build_report(const std::vector<BoardInput>& boards, const Limits& limits,
                    const std::string& date, const std::string& version);

// Plain words on why an identity code came back wrong.
std::string identity_hint(const std::array<uint8_t, 8>& sent, const std::array<uint8_t, 8>& back);

const char* role_words(Role r); // "receiver", "transmitter", "unknown role"

// Now, or the time in SOURCE_DATE_EPOCH, as "2026-12-22 15:04:05 UTC".
std::string report_date();
// A time as the reports give it, "2026-12-22 15:04:05 UTC".
std::string date_text(long long seconds_since_1970);

} // namespace logstat

#endif
