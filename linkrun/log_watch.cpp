/*
 * Passes a growing log to the parser piece by piece and answers questions about the run from the
 * parser's summary as it stands at the call. Beside the parser it keeps the last 64 bytes itself,
 * because whether the program is waiting now depends on how the log ends.
 */
#include "log_watch.h"

#include "host/line_format.h"
#include "log_parser.h"

namespace linkrun {

namespace {

// Enough of the log's end to hold its last line when that is the wait.
constexpr std::size_t kTailKept = 64;

} // namespace

// These members are defined here because the header only declares Parser, and unique_ptr needs the
// whole type to delete it.
LogWatch::LogWatch() : parser_(std::make_unique<logstat::Parser>()) {}
LogWatch::~LogWatch() = default;
// The parser moves along, so a moved-from watch may only be destroyed or assigned to.
LogWatch::LogWatch(LogWatch&&) noexcept = default;
LogWatch& LogWatch::operator=(LogWatch&&) noexcept = default;

void LogWatch::feed(std::string_view bytes) {
    parser_->feed(bytes.data(), bytes.size());
    bytes_ += bytes.size();
    // Of a piece of 100 bytes only the last 64 are appended; the tail is then cut back to 64.
    tail_.append(bytes.size() > kTailKept ? bytes.substr(bytes.size() - kTailKept) : bytes);
    if (tail_.size() > kTailKept) {
        tail_.erase(0, tail_.size() - kTailKept);
    }
}

uint64_t LogWatch::packets_read() const {
    return parser_->summary().totals().packets;
}

uint64_t LogWatch::packets_wrong() const {
    return parser_->summary().totals().packets_with_errors;
}

uint64_t LogWatch::bits_wrong() const {
    return parser_->summary().totals().bit_errors;
}

uint64_t LogWatch::packets_sent() const {
    return parser_->summary().totals().tx_sent;
}

bool LogWatch::in_loop() const {
    const logstat::Summary& s = parser_->summary();
    return s.has_current && s.current.stage == logstat::Stage::Loop;
}

bool LogWatch::listening() const {
    // The newline belongs to the match, so a half-written line does not count.
    const std::string wait = std::string(line_format::kRxReceivingText) + "\n";
    return tail_.size() >= wait.size() &&
           tail_.compare(tail_.size() - wait.size(), wait.size(), wait) == 0;
}

std::string LogWatch::failure() const {
    const logstat::Summary& s = parser_->summary();
    // Checked first, since a startup failure needs no current bring-up.
    if (s.startup_failures > 0) {
        return "the bcm2835 library or SPI0 could not be set up (as root?)";
    }
    if (!s.has_current) {
        return "";
    }
    switch (s.current.outcome) {
    case logstat::Outcome::IdCheckFailed:
        return "the identity check failed (\"ID Check Fail\")";
    case logstat::Outcome::TrimRefused:
        return "the trim block was refused";
    case logstat::Outcome::CalibrationFailed:
        return "the calibration failed";
    case logstat::Outcome::InProgress:
    case logstat::Outcome::Ok:
        break;
    }
    return "";
}

} // namespace linkrun
