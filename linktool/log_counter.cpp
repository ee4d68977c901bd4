/*
 * Cuts the log into whole lines and runs them through a small state machine: a receiving line
 * opens a packet, byte lines are compared in turn with the PN9 pattern, and a finished line closes
 * and judges it. The tail without a newline waits in partial_, so chunks must be fed in log order.
 */
#include "log_counter.h"

#include "host/pn9.h"

namespace linktool {

using line_format::LineKind;

LogCounter::LogCounter() : pattern_(k2780host::pn9_pattern()) {}

void LogCounter::feed(std::string_view chunk) {
    std::size_t from = 0;
    while (from < chunk.size()) {
        const std::size_t nl = chunk.find('\n', from);
        if (nl == std::string_view::npos) {
            partial_.append(chunk.substr(from));
            return;
        }
        if (partial_.empty()) {
            line(chunk.substr(from, nl - from));
        } else {
            // line() gets a view into partial_, so it is cleared only afterwards.
            partial_.append(chunk.substr(from, nl - from));
            line(partial_);
            partial_.clear();
        }
        from = nl + 1;
    }
}

void LogCounter::line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    const line_format::Line l = line_format::classify(text);
    switch (l.kind) {
    case LineKind::RxReceiving:
        rx_ready_ = true;
        byte_ = 0;
        bad_ = false;
        break;
    case LineKind::RxByte:
        // The bound comes first: a 65th byte marks the packet wrong without reading past the
        // pattern.
        if (byte_ >= pattern_.size() || l.value != pattern_[byte_]) {
            bad_ = true;
        }
        byte_++;
        break;
    case LineKind::RxFinished:
        read_++;
        // A short packet may hold no differing byte; 63 right ones still count as wrong.
        if (bad_ || byte_ != pattern_.size()) {
            wrong_++;
        }
        byte_ = 0;
        bad_ = false;
        break;
    case LineKind::TxSending:
        tx_ready_ = true;
        break;
    case LineKind::TxFinished:
        tx_ready_ = true;
        sent_++;
        break;
    case LineKind::IdCheckFail:
        // The first failure is kept; later ones do not replace it.
        if (failure_.empty()) {
            failure_ = "the identity check failed (\"ID Check Fail\")";
        }
        break;
    case LineKind::StartupInitFail:
    case LineKind::StartupSpiFail:
        if (failure_.empty()) {
            failure_ =
                "the bcm2835 library or SPI0 could not be set up (\"" + std::string(text) + "\")";
        }
        break;
    default:
        break;
    }
    last_ = l.kind;
}

} // namespace linktool
