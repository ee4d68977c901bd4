// The report model as text and as JSON.
#include "report.h"

#include <algorithm>
#include <cstdio>

#include "radio/k2780_regs.h"

namespace logstat {

namespace {

using nlohmann::json;

// How many closed bring-ups, and how many reset lines, the text shows for a log; the JSON lists
// are not cut by it.
constexpr std::size_t kTextRecords = 20;

// "PER 1.500e-01 [5.237e-02, 3.604e-01], BER ..."
std::string rates_text(const Rate& per, const Rate& ber) {
    return "PER " + rate_with_interval(per) + ", BER " + rate_with_interval(ber);
}

// The outcome comes first, then what qualifies it, then the counts and the way it ended on lines
// of their own. A hint starts a new line, so a trim or configuration note that follows it joins
// the hint's line.
std::string bringup_text(const BringUpReport& r, Role role) {
    const BringUp& b = *r.bringup;
    std::string out = r.title + " (lines " + std::to_string(b.first_line) + "-" +
                      std::to_string(b.last_line) + "): " + r.outcome;
    if (!r.hint.empty()) {
        out += "\n      hint: " + r.hint;
    }
    if (!r.trim.empty()) {
        out += "; " + r.trim;
    }
    if (!r.config_note.empty()) {
        out += "; " + r.config_note;
    }
    const Counts& c = b.counts;
    // Stays empty, and its line is left out, for a receiver's bring-up that has no packets, did
    // not end Ok and is not partial: zeros would add nothing to the failure. A role other than Tx,
    // Unknown included, is treated as a receiver.
    std::string counts;
    if (role == Role::Tx) {
        counts = "packets sent " + std::to_string(c.tx_sent);
        if (c.tx_not_sent) {
            counts += ", loaded but not sent " + std::to_string(c.tx_not_sent);
        }
    } else if (c.packets != 0 || b.outcome == Outcome::Ok || b.partial) {
        counts = "packets " + std::to_string(c.packets) + ", with errors " +
                 std::to_string(c.packets_with_errors) + ", wrong bits " +
                 std::to_string(c.bit_errors);
        // Without packets there is nothing to divide by, so the zero counts stand without rates.
        if (c.packets) {
            counts += "; " + rates_text(r.per, r.ber);
        }
        if (b.packets_before_log) {
            counts += "; " + counted(b.packets_before_log, "packet", "packets") +
                      " counted before the log begins";
        }
    }
    if (!counts.empty()) {
        out += "\n      " + counts;
    }
    if (!r.ended.empty()) {
        out += "\n      " + r.ended;
    }
    return out + "\n";
}

// Draws the error counts of single bit positions as a bar chart four rows high, one column per
// payload byte.
std::string histogram_text(const std::array<uint64_t, kPayloadBits>& pos) {
    std::array<uint64_t, kPayloadLen> cols{};
    for (unsigned i = 0; i < kPayloadBits; i++) {
        // Folds eight bit positions into their byte: bits 16 to 23 add up in column 2.
        cols[i / 8] += pos[i];
    }
    const uint64_t top = *std::max_element(cols.begin(), cols.end());
    // No errors, no chart. The return also keeps the division by top below from dividing by zero.
    if (top == 0) {
        return "";
    }
    constexpr int kRows = 4;
    std::string out = "error positions (one column per payload byte, 8 bits each; "
                      "tallest column " +
                      counted(top, "bit", "bits") + "):\n";
    for (int row = kRows; row >= 1; row--) {
        out += "  |";
        for (uint64_t c : cols) {
            // With top = 10, a count of 1 gives (4 + 9) / 10 = 1 row, 5 gives 29 / 10 = 2, 10
            // gives 49 / 10 = 4, and 0 gives 9 / 10 = 0, so an empty column stays blank.
            const uint64_t h = (c * kRows + top - 1) / top; // rounds up: one error shows
            out += h >= static_cast<uint64_t>(row) ? '#' : ' ';
        }
        out += "|\n";
    }
    // The labels are fixed text that lines up with 64 columns drawn after a three-character
    // margin; they have to change along with kPayloadLen or the margin.
    out += "   0       8       16      24      32      40      48      56     63\n";
    return out;
}

// An end time is shown for a live reading alone. A date from any other source is described as the
// file's modification time, so a new source needs its own branch here.
std::string logged_text(const RunDate& d) {
    if (d.when.empty()) {
        return "not known (no time base, no file date)";
    }
    if (d.from == "live") {
        return d.when + " (read live" + (d.until.empty() ? "" : ", until " + d.until) + ")";
    }
    return d.when + " (the log file's modification time)";
}

// The lines a report opens with, so that it can be pasted as it is.
std::string header_text(const LogReport& l, const std::string& label, const Report& r) {
    const Summary& s = *l.summary;
    std::string out = "K2780 link test report: " + std::string(role_words(l.role)) + " log\n";
    auto row = [&](const char* name, const std::string& value) {
        char buf[16];
        // Two spaces and a name padded to 11 make 13 characters, which is where the values start.
        // The buffer holds 15 characters, so a much longer row name would be cut.
        std::snprintf(buf, sizeof buf, "  %-11s", name);
        out += buf + value + "\n";
    };
    if (!label.empty()) {
        row("label", label);
    }
    row("logged", logged_text(l.logged));
    row("log", l.name + " (" + counted(s.lines, "line", "lines") + ", " +
                   counted(s.bytes, "byte", "bytes") +
                   (l.compression.empty() ? "" : ", read from " + l.compression) + ")");
    if (!r.date.empty()) {
        // The version is printed as part of this row, so a report without a date shows no version
        // either.
        row("report", r.date + (r.version.empty() ? "" : ", k2780-logstat " + r.version));
    }
    row("role", l.role == Role::Unknown ? "unknown (no line of either role's packet loop)"
                                        : role_words(l.role));
    std::string ends = std::to_string(s.bringups) + " (" + std::to_string(s.bringups_ok) +
                       " ok), resets detected: " + std::to_string(s.resets);
    for (const std::string& e : l.bringup_ends) {
        // Thirteen spaces, to continue under the value column that row() makes.
        ends += "\n             " + e;
    }
    row("bring-ups", ends);
    row("state", l.state);
    // Printed only when there were failures, and outside the rows, since it explains why a log may
    // hold little else.
    if (s.startup_failures) {
        out += "start-up failures: " + std::to_string(s.startup_failures) +
               " (the bcm2835 library or SPI0 could not be set up; run as root on a Pi)\n";
    }
    return out;
}

// Lists the first closed bring-ups, then the number left out, then the current one. The current
// one is last and does not count against the limit, so the latest state shows however long the log
// is.
std::string bringups_text(const LogReport& l) {
    std::string out;
    std::size_t shown = 0, closed = 0;
    for (const BringUpReport& b : l.bringups) {
        if (b.current) {
            continue;
        }
        // closed goes on counting past the limit while shown stops at it; the difference is what
        // the text leaves out.
        if (closed++ < kTextRecords) {
            out += "  " + bringup_text(b, l.role);
            shown++;
        }
    }
    // Adds the records that the summary itself did not keep. With 25 closed bring-ups in the list
    // and 5 omitted, 20 are shown and 25 - 20 + 5 = 10 are reported as hidden.
    const uint64_t hidden = closed - shown + l.summary->records_omitted;
    if (hidden) {
        out += "  ... " + counted(hidden, "more bring-up", "more bring-ups") + " (see --json)\n";
    }
    // The current bring-up is looked for at the end of the list alone. The loop above skips one
    // marked current wherever it stands, so it has to be the last element to be printed.
    if (!l.bringups.empty() && l.bringups.back().current) {
        out += "  " + bringup_text(l.bringups.back(), l.role);
    }
    return out;
}

std::string resets_text(const Summary& s) {
    if (s.reset_records.empty()) {
        return "";
    }
    std::string out = "resets at lines:";
    std::size_t n = 0;
    for (const ResetRecord& r : s.reset_records) {
        // Tests before it counts: twenty line numbers are printed, and a twenty-first record gives
        // the dots and ends the loop.
        if (n++ == kTextRecords) {
            out += " ...";
            break;
        }
        out += " " + std::to_string(r.line);
    }
    return out + "\n";
}

// A transmitter's log has sent packets but no received bits, so it returns early with no rates and
// no chart.
std::string totals_text(const LogReport& l) {
    const Counts& c = l.counts;
    if (l.role == Role::Tx) {
        std::string out = "packets sent: " + std::to_string(c.tx_sent);
        if (c.tx_not_sent) {
            out += " (" + std::to_string(c.tx_not_sent) + " loaded but not sent: reset)";
        }
        return out + "\n";
    }
    std::string out = "total: packets " + std::to_string(c.packets) + ", with errors " +
                      std::to_string(c.packets_with_errors) + ", wrong bits " +
                      std::to_string(c.bit_errors) + " of " +
                      std::to_string(c.packets * kPayloadBits) + "\n";
    // This one test guards both rates: BER is printed on the strength of PER being known, as both
    // rest on the received packets.
    if (l.per.known()) {
        out += "  PER " + rate_text(l.per.value) + "   95% CI [" + rate_text(l.per.ci95.lo) + ", " +
               rate_text(l.per.ci95.hi) + "]\n";
        out += "  BER " + rate_text(l.ber.value) + "   95% CI [" + rate_text(l.ber.ci95.lo) + ", " +
               rate_text(l.ber.ci95.hi) + "]   (Wilson score intervals)\n";
    }
    return out + histogram_text(l.summary->error_positions);
}

// Fewer decimals as the value grows: 9.5 gives "9.50", 42 gives "42.0" and 1500 gives "1500". The
// choice is made before rounding, so 9.999 comes out as "10.00".
std::string seconds(double v) {
    return fmt(v < 10 ? "%.2f" : v < 1000 ? "%.1f" : "%.0f", v);
}

// Empty for a log without a time base. The table uses the coarse windows to stay short; time_json
// gives the list in windows instead.
std::string time_text(const TimeReport& t) {
    if (!t.timed) {
        return "";
    }
    std::string out = "time base: arrival of each packet; " + seconds(t.duration) + " s";
    // With a duration of zero, as when all packets carry one time, a rate per second has no
    // meaning and is left out.
    if (t.duration > 0) {
        out += ", " + fmt("%.1f", t.packets_per_s) + " packets/s";
    }
    out += "\n";
    if (t.coarse.empty()) {
        return out;
    }
    out += "  window (s)       packets  with errors  PER        BER\n";
    for (const TimeWindow& w : t.coarse) {
        char buf[96];
        const std::string span = seconds(w.start) + "-" + seconds(w.start + t.coarse_window);
        // The widths repeat those of the heading above: 2 + 15 + 1 + 8 = 26 characters bring the
        // counts under the end of "packets". Change both together.
        std::snprintf(buf, sizeof buf, "  %-15s %8llu  %11llu", span.c_str(),
                      static_cast<unsigned long long>(w.packets),
                      static_cast<unsigned long long>(w.packets_with_errors));
        out += buf;
        // A window without packets gets dashes, since a rate of 0 would read as an error-free
        // window.
        if (w.packets == 0) {
            out += "  -          -\n";
        } else {
            char cells[64];
            std::snprintf(cells, sizeof cells, "  %-9s  %s", rate_text(w.per.value).c_str(),
                          rate_text(w.ber.value).c_str());
            out += cells + std::string("\n");
        }
    }
    return out;
}

// An anomaly with an empty text is passed over here, but its count still appears in the JSON under
// its key.
std::string anomalies_text(const LogReport& l) {
    std::string out;
    for (const Anomaly& a : l.anomalies) {
        if (!a.text.empty()) {
            out += a.text + "\n";
        }
    }
    return out;
}

// The sections are simply joined: one that has something to say ends with a line break, and one
// that has not is an empty string, so no blank lines are left.
std::string log_text(const LogReport& l, const std::string& label, const Report& r) {
    return header_text(l, label, r) + bringups_text(l) + resets_text(*l.summary) + totals_text(l) +
           time_text(l.time) + anomalies_text(l);
}

// Sets a receiver's log against its transmitter's. Packets never heard leave no trace in the
// receiver's log, so only the sent count can show them as missing.
std::string pairing_text(const Pairing& p, const LogReport& tx) {
    const Summary& t = *tx.summary;
    std::string out = "paired with the transmitter's log " + tx.name + " (" +
                      counted(t.lines, "line", "lines") + "; state " + to_string(t.state) +
                      ", bring-ups " + std::to_string(t.bringups) + ", resets " +
                      std::to_string(t.resets) + ")\n";
    // Stated in the report because the not-read count depends on it: packets sent while the
    // receiver was not listening would look like lost ones.
    out += "  assumes the receiver was started before the transmitter and stopped after it\n";
    out += "  sent " + std::to_string(p.sent) + ", read " + std::to_string(p.read) + ", not read " +
           std::to_string(p.not_read) + " (sent, never read: lost or not heard)";
    if (tx.counts.tx_not_sent) {
        out += "; " + std::to_string(tx.counts.tx_not_sent) + " loaded but not sent (reset)";
    }
    out += "\n";
    // The counts behind the rate are printed beside it: wrong and not-read packets both count as
    // errors, over the packets sent.
    if (p.per.known()) {
        out += "  PER over packets sent " + rate_text(p.per.value) + "   95% CI [" +
               rate_text(p.per.ci95.lo) + ", " + rate_text(p.per.ci95.hi) + "]   (" +
               std::to_string(p.wrong) + " wrong + " + std::to_string(p.not_read) +
               " not read of " + std::to_string(p.sent) + ")\n";
    }
    // The figures above are still printed; the warning tells the reader not to rely on them as one
    // run.
    if (p.more_read_than_sent) {
        out += "  warning: the receiver read more packets than the transmitter sent: "
               "the logs are not of the same run, or the transmitter's log is cut short\n";
    }
    return out;
}

// Empty when no limits were checked, so a report without limits never claims to have passed.
std::string check_text(const Limits& limits, const Verdict& v) {
    if (!v.checked) {
        return "";
    }
    std::string out = "check (" + limits_text(limits) + "): ";
    if (v.passed) {
        return out + "passed\n";
    }
    out += "FAILED\n";
    for (const std::string& f : v.failures) {
        out += "  " + f + "\n";
    }
    return out;
}

// Rows of cells, each column as wide as its widest cell.
std::string table_text(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> width;
    for (const auto& row : rows) {
        // Rows may differ in length. The list of widths only grows, and a new column starts at
        // width 0.
        width.resize(std::max(width.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); i++) {
            width[i] = std::max(width[i], row[i].size());
        }
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line = " ";
        for (std::size_t i = 0; i < row.size(); i++) {
            line += " " + row[i];
            // The last cell is not padded, so lines do not end in spaces.
            if (i + 1 < row.size()) {
                // Cannot go below zero: the width is the largest size found in this column by the
                // loop above.
                line += std::string(width[i] - row[i].size(), ' ');
            }
        }
        out += line + "\n";
    }
    return out;
}

// The test for checked comes first, because passed carries no verdict when nothing was checked.
const char* verdict_word(const Verdict& v) {
    return !v.checked ? "-" : v.passed ? "passed" : "FAILED";
}

} // namespace

// The format must take exactly one double, as nothing checks it against the argument. Results
// longer than 63 characters are cut.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string board_text(const BoardReport& b, const Report& r) {
    std::string out = log_text(b.log, b.label, r);
    // Both pointers are needed: the pairing holds the figures and the transmitter's log the name
    // and counts printed with them.
    if (b.tx && b.pairing) {
        out += pairing_text(*b.pairing, *b.tx);
    }
    return out + check_text(r.limits, b.verdict);
}

// One row per board under the headings. The cells are matched to the headings by position alone,
// so a new column has to be added to both lists at the same place.
std::string comparison_text(const Report& r) {
    std::vector<std::vector<std::string>> rows = {{"board", "role", "packets", "PER [95% interval]",
                                                   "BER [95% interval]", "resets", "end",
                                                   "verdict"}};
    for (const BoardReport& b : r.boards) {
        rows.push_back({b.name, b.role, std::to_string(b.figures.packets),
                        rate_with_interval(b.per), rate_with_interval(b.ber),
                        std::to_string(b.resets), b.end_state, verdict_word(b.verdict)});
    }
    return "boards compared: " + std::to_string(r.boards.size()) +
           " (packets: received, or sent for a pair)\n" + table_text(rows);
}

// A single board is reported without a comparison table or a summary verdict, which would repeat
// its own. With several, each board's text is followed by a blank line, then the table and the
// overall check.
std::string text_report(const Report& r) {
    if (r.boards.size() == 1) {
        return board_text(r.boards[0], r);
    }
    std::string out;
    for (const BoardReport& b : r.boards) {
        out += board_text(b, r) + "\n";
    }
    out += comparison_text(r);
    if (r.checked()) {
        std::size_t failed = 0;
        for (const BoardReport& b : r.boards) {
            // Counts boards rather than limits: a board that misses three limits adds 1.
            failed += b.verdict.passed ? 0 : 1;
        }
        out += "check of every board (" + limits_text(r.limits) + "): ";
        out += failed == 0 ? std::string("passed\n")
                           : "FAILED (" + std::to_string(failed) + " of " +
                                 std::to_string(r.boards.size()) + " boards)\n";
    }
    return out;
}

// Null for a rate that is not known, so that a reader of the JSON cannot take it for a measured 0.
// The interval is an array, low end first.
json rate_json(const Rate& r) {
    if (!r.known()) {
        return nullptr;
    }
    return {{"k", r.k}, {"n", r.n}, {"value", r.value}, {"ci95", {r.ci95.lo, r.ci95.hi}}};
}

namespace {

json identity_json(const BringUp& b, const BringUpReport& r) {
    json id;
    id["written"] = b.id_written ? json(hex_code(b.id_sent)) : json(nullptr);
    id["read"] = b.id_read ? json(hex_code(b.id_back)) : json(nullptr);
    // False, not null, when one of the two codes is absent; the null beside it tells that case
    // from a real mismatch.
    id["match"] = b.id_written && b.id_read && b.id_sent == b.id_back;
    id["hint"] = r.hint.empty() ? json(nullptr) : json(r.hint);
    return id;
}

json trim_json(const BringUp& b) {
    // Made an object at once, so that a bring-up with no saved pages gives {} and not null.
    json pages = json::object();
    for (unsigned p = 0; p < b.trim_pages.size(); p++) {
        // A bit of the mask says that its page was seen: a mask of 5 gives the keys "0" and "2".
        // Pages without their bit are left out, so an absent value is not shown as a byte.
        if (b.trim_pages_mask & (1u << p)) {
            pages[std::to_string(p)] = hex_byte(b.trim_pages[p]);
        }
    }
    return {{"opened", b.trim_opened},
            {"restored", b.trim_restored},
            {"refused", b.outcome == Outcome::TrimRefused},
            {"pages", pages}};
}

json calibration_json(const BringUp& b) {
    json cal;
    cal["failed"] = b.cal_failed;
    // The details exist only for a failure; otherwise "failed" is the one key.
    if (b.cal_failed) {
        // The group step works channel by channel and has its own result register. For other steps
        // the channel is null and the register is the common calibration result.
        const bool group = b.cal_failed_step == CalStep::Group;
        cal["failed_step"] = to_string(b.cal_failed_step);
        cal["channel"] = group ? json(b.cal_failed_channel) : json(nullptr);
        cal["register"] = hex_byte(group ? RF_REG_GROUP_RESULT : RF_REG_CAL_RESULT);
        cal["value"] = hex_byte(b.cal_failed_value);
    }
    return cal;
}

// The keys depend on the bring-up: the identity appears only once a code was written or read, and
// the packet keys follow the role. Keys are stored sorted by name, so the order of the assignments
// does not show in the output.
json bringup_json(const BringUpReport& r, Role role) {
    const BringUp& b = *r.bringup;
    json e;
    e["index"] = b.index;
    e["partial"] = b.partial;
    e["first_line"] = b.first_line;
    e["last_line"] = b.last_line;
    e["outcome"] = to_string(b.outcome);
    e["diagnosis"] = r.outcome;
    e["stage"] = to_string(b.stage);
    e["ended_by"] = r.ended_by;
    // A line number needs both a reset as the end and a bring-up that is no longer current;
    // otherwise the key is present and null.
    e["reset_line"] =
        b.ended_by == EndedBy::Reset && !r.current ? json(b.reset_line) : json(nullptr);
    if (b.id_written || b.id_read) {
        e["identity"] = identity_json(b, r);
    }
    e["config_writes"] = b.config_writes;
    e["config_complete"] = b.config_done;
    e["trim"] = trim_json(b);
    e["calibration"] = calibration_json(b);
    const Counts& c = b.counts;
    // The transmitter's keys end here, so the receiver's are absent rather than zero.
    if (role == Role::Tx) {
        e["packets_sent"] = c.tx_sent;
        e["packets_not_sent"] = c.tx_not_sent;
        return e;
    }
    e["packets"] = c.packets;
    e["packets_with_errors"] = c.packets_with_errors;
    e["bit_errors"] = c.bit_errors;
    e["per"] = rate_json(r.per);
    e["ber"] = rate_json(r.ber);
    e["packets_before_log"] = b.packets_before_log;
    e["short_packets"] = c.short_packets;
    e["count_mismatches"] = c.count_mismatches;
    // Null for a partial bring-up, whose counters are not given as if they covered it from the
    // start.
    e["program_counters"] = b.partial ? json(nullptr)
                                      : json{{"RxCnt", b.rx_cnt()},
                                             {"Err_Frame", b.err_frame()},
                                             {"Err_BitCnt", b.err_bitcnt()}};
    return e;
}

// Null for a log without a time base. Windows without packets stay in the list with null rates, so
// a pause can still be seen.
json time_json(const TimeReport& t) {
    if (!t.timed) {
        return nullptr;
    }
    json windows = json::array();
    for (const TimeWindow& w : t.windows) {
        windows.push_back({{"start_s", w.start},
                           {"packets", w.packets},
                           {"packets_with_errors", w.packets_with_errors},
                           {"bit_errors", w.bit_errors},
                           {"per", w.packets ? json(w.per.value) : json(nullptr)},
                           {"ber", w.packets ? json(w.ber.value) : json(nullptr)}});
    }
    return {{"duration_s", t.duration},
            {"packets_per_s", t.duration > 0 ? json(t.packets_per_s) : json(nullptr)},
            {"window_s", t.window},
            {"windows", windows}};
}

// The counts go in under the anomalies' own keys. The three keys set after them would overwrite an
// anomaly of the same name, so those names are taken.
json anomalies_json(const LogReport& l) {
    const Summary& s = *l.summary;
    json a = json::object();
    for (const Anomaly& x : l.anomalies) {
        a[x.key] = x.count;
    }
    // The flag decides, not the number: a packet cut after 0 bytes gives 0, and no cut packet
    // gives null.
    a["cut_packet_bytes"] = s.cut_packet ? json(s.cut_packet_bytes) : json(nullptr);
    a["cut_at_end"] = s.cut_at_end.empty() ? json(nullptr) : json(s.cut_at_end);
    json samples = json::array();
    for (const UnknownSample& u : s.unknown_samples) {
        samples.push_back({{"line", u.line}, {"text", u.text}});
    }
    a["unknown_samples"] = samples;
    return a;
}

// Empty strings become null, so that a reader has one test for "not known".
json logged_json(const RunDate& d) {
    return {{"date", d.when.empty() ? json(nullptr) : json(d.when)},
            {"from", d.from.empty() ? json(nullptr) : json(d.from)},
            {"until", d.until.empty() ? json(nullptr) : json(d.until)}};
}

json verdict_json(const Limits& limits, const Verdict& v) {
    if (!v.checked) {
        return nullptr;
    }
    json results = json::array();
    for (const LimitCheck& c : v.limits) {
        json e;
        e["limit"] = c.name;
        e["met"] = c.met;
        // A minimum of packets has no measured rate, so its entry carries "min" alone; a limit on
        // a rate carries the maximum, the value and the upper bound.
        if (c.kind == LimitKind::MinPackets) {
            e["min"] = c.min;
        } else {
            e["max"] = c.max;
            e["value"] = c.measured ? json(c.value) : json(nullptr);
            e["upper_bound"] = c.measured ? json(c.upper) : json(nullptr);
        }
        // Given only for a limit that was missed and where the number could be worked out; null
        // covers both other cases.
        e["more_packets"] = !c.met && c.more_known ? json(c.more_packets) : json(nullptr);
        results.push_back(e);
    }
    // A limit that was not set is null, which keeps it apart from a limit of 0.
    return {{"passed", v.passed},
            {"max_per", limits.max_per_set ? json(limits.max_per) : json(nullptr)},
            {"max_ber", limits.max_ber_set ? json(limits.max_ber) : json(nullptr)},
            {"min_packets", limits.min_packets_set ? json(limits.min_packets) : json(nullptr)},
            {"limits", results},
            {"failures", v.failures}};
}

} // namespace

// The fields of one log, used for a board's own log and again, nested, for the transmitter's in a
// pair. Packet keys follow the role as they do in bringup_json.
json log_json(const LogReport& l) {
    const Summary& s = *l.summary;
    json j;
    j["file"] = l.name;
    j["compression"] = l.compression.empty() ? json(nullptr) : json(l.compression);
    j["logged"] = logged_json(l.logged);
    j["lines"] = s.lines;
    j["bytes"] = s.bytes;
    j["role"] = to_string(l.role);
    j["state"] = to_string(s.state);
    j["state_detail"] = s.state_detail;
    j["bringups"] = s.bringups;
    j["bringups_ok"] = s.bringups_ok;
    j["resets"] = s.resets;
    const Counts& c = l.counts;
    if (l.role == Role::Tx) {
        j["packets_sent"] = c.tx_sent;
        j["packets_not_sent"] = c.tx_not_sent;
    } else {
        j["packets"] = c.packets;
        j["packets_with_errors"] = c.packets_with_errors;
        j["bit_errors"] = c.bit_errors;
        // The same product as the "of" figure in the text's total, so that the two reports agree.
        j["bits_checked"] = c.packets * kPayloadBits;
        j["per"] = rate_json(l.per);
        j["ber"] = rate_json(l.ber);
        // One count per payload bit, where the text's chart adds them up by byte.
        j["error_positions"] = s.error_positions;
    }
    j["anomalies"] = anomalies_json(l);
    json resets = json::array();
    for (const ResetRecord& r : s.reset_records) {
        resets.push_back({{"line", r.line}, {"bringup", r.bringup}, {"packets", r.packets}});
    }
    j["reset_list"] = resets;
    json list = json::array();
    for (const BringUpReport& b : l.bringups) {
        // The whole list, the current bring-up included and without the text's limit. Those the
        // summary did not keep are only counted, in bringup_list_omitted.
        list.push_back(bringup_json(b, l.role));
    }
    j["bringup_list"] = list;
    j["bringup_list_omitted"] = s.records_omitted;
    j["time_base"] = time_json(l.time);
    return j;
}

json board_json(const BoardReport& b, const Report& r) {
    // The receiver's (the one) log's fields, then the board's.
    json j = log_json(b.log);
    // From here on keys are added to the log's own object. A name already used by log_json would
    // replace that value, so new keys must differ from its keys.
    j["label"] = b.label.empty() ? json(nullptr) : json(b.label);
    j["board"] = b.name;
    j["kind"] = b.role;
    if (b.tx && b.pairing) {
        j["transmitter"] = log_json(*b.tx);
        const Pairing& p = *b.pairing;
        j["pairing"] = {{"not_read", p.not_read},
                        {"per_over_sent", rate_json(p.per)},
                        {"more_read_than_sent", p.more_read_than_sent}};
    }
    // The figures the boards are compared by, as in the text's table; packets_are tells which
    // packets were counted.
    j["figures"] = {{"packets", b.figures.packets}, {"packets_are", b.figures.packets_what},
                    {"per", rate_json(b.per)},      {"ber", rate_json(b.ber)},
                    {"resets", b.resets},           {"end", b.end_state}};
    j["check"] = verdict_json(r.limits, b.verdict);
    return j;
}

// The shape depends on the number of boards: one board's fields stand at the top level, any other
// number goes into the array "boards".
json json_report(const Report& r) {
    const json about = {{"version", r.version}, {"report_date", r.date}};
    if (r.boards.size() == 1) {
        json j = board_json(r.boards[0], r);
        j["k2780_logstat"] = about;
        j["intervals"] = "95% Wilson score";
        return j;
    }
    json j;
    j["k2780_logstat"] = about;
    j["intervals"] = "95% Wilson score";
    json boards = json::array();
    for (const BoardReport& b : r.boards) {
        boards.push_back(board_json(b, r));
    }
    j["boards"] = boards;
    // Sums up all the boards with just two keys; the limits and their measured values stay in each
    // board's own "check".
    j["check"] =
        r.checked() ? json{{"passed", r.passed()}, {"failures", r.failures()}} : json(nullptr);
    return j;
}

} // namespace logstat
