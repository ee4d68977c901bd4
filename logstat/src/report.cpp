// Text, JSON and live status output of k2780-logstat.
#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace logstat {

namespace {

constexpr double kZ95 = 1.959963984540054;
constexpr std::size_t kTextRecords = 20;

std::string hex_byte(uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

std::string hex_code(const std::array<uint8_t, 8>& c) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < c.size(); i++) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", c[i]);
        out += buf;
    }
    return out;
}

uint64_t as_u64(const std::array<uint8_t, 8>& c) {
    uint64_t v = 0;
    for (uint8_t b : c) {
        v = v << 8 | b;
    }
    return v;
}

bool shifted_by_one_bit(const std::array<uint8_t, 8>& sent, const std::array<uint8_t, 8>& back) {
    const uint64_t w = as_u64(sent), r = as_u64(back);
    // The whole code one bit late or early; the bit shifted in is unknown.
    if ((r & ~(1ull << 63)) == (w >> 1) || (r & ~1ull) == (w << 1)) {
        return true;
    }
    bool late = true, early = true;
    for (std::size_t i = 0; i < 8; i++) {
        late = late && (back[i] & 0x7F) == (sent[i] >> 1);
        early = early && (back[i] & 0xFE) == static_cast<uint8_t>(sent[i] << 1);
    }
    return late || early;
}

nlohmann::json rate(uint64_t k, uint64_t n) {
    if (n == 0) {
        return nullptr;
    }
    return static_cast<double>(k) / static_cast<double>(n);
}

nlohmann::json interval(uint64_t k, uint64_t n) {
    if (n == 0) {
        return nullptr;
    }
    Interval i = wilson95(k, n);
    return nlohmann::json::array({i.lo, i.hi});
}

const char* ended_by(const BringUp& b, bool current) {
    if (current) {
        return "end_of_log";
    }
    switch (b.ended_by) {
    case EndedBy::Reset:
        return "reset";
    case EndedBy::NextRun:
        return "next_run";
    default:
        return "end_of_log";
    }
}

std::string calibration_text(const BringUp& b) {
    if (b.cal_failed_step == CalStep::Group) {
        return "calibration failed: channel group " + std::to_string(b.cal_failed_channel) +
               " (register 0x26 = " + hex_byte(b.cal_failed_value) + ", bit 4 set)";
    }
    return "calibration failed: final check (register 0x23 = " + hex_byte(b.cal_failed_value) +
           ", bit 4 set)";
}

std::string trim_text(const BringUp& b) {
    std::string out = "trim";
    static const unsigned order[] = {1, 2, 0, 4};
    for (unsigned p : order) {
        if (b.trim_pages_mask & (1u << p)) {
            out += " page " + std::to_string(p) + "=" + hex_byte(b.trim_pages[p]);
        }
    }
    return out;
}

std::string rates_text(uint64_t packets, uint64_t wrong, uint64_t bits) {
    if (packets == 0) {
        return "";
    }
    const uint64_t checked = packets * kPayloadBits;
    Interval p = wilson95(wrong, packets), b = wilson95(bits, checked);
    return "PER " + fmt("%.3e", static_cast<double>(wrong) / packets) + " [" + fmt("%.3e", p.lo) +
           ", " + fmt("%.3e", p.hi) + "], BER " + fmt("%.3e", static_cast<double>(bits) / checked) +
           " [" + fmt("%.3e", b.lo) + ", " + fmt("%.3e", b.hi) + "]";
}

std::string bringup_text(const BringUp& b, Role role, bool current) {
    std::string out =
        b.index == 0 ? "run under way when the log begins" : "bring-up " + std::to_string(b.index);
    out += " (lines " + std::to_string(b.first_line) + "-" + std::to_string(b.last_line) + "): ";
    switch (b.outcome) {
    case Outcome::Ok:
        out += "ok";
        break;
    case Outcome::IdCheckFailed:
        out += "identity check failed: wrote " + hex_code(b.id_sent) + ", read " +
               hex_code(b.id_back) + "\n      hint: " + identity_hint(b.id_sent, b.id_back);
        break;
    case Outcome::TrimRefused:
        out += "trim block refused (page 9 of register 0x38 restored, nothing after)";
        break;
    case Outcome::CalibrationFailed:
        out += calibration_text(b);
        break;
    default:
        out += b.partial ? "begins before the log" : std::string("not finished");
        break;
    }
    if (b.outcome == Outcome::Ok && b.trim_pages_mask != 0) {
        out += "; " + trim_text(b);
    }
    if (b.config_done && b.config_writes != kConfigWrites && !b.partial) {
        out += "; configuration sent " + std::to_string(b.config_writes) + " writes, not " +
               std::to_string(kConfigWrites);
    }
    std::string counts;
    if (role == Role::Tx) {
        counts = "packets sent " + std::to_string(b.tx_sent);
        if (b.tx_not_sent) {
            counts += ", loaded but not sent " + std::to_string(b.tx_not_sent);
        }
    } else if (b.packets != 0 || b.outcome == Outcome::Ok || b.partial) {
        counts = "packets " + std::to_string(b.packets) + ", with errors " +
                 std::to_string(b.packets_with_errors) + ", wrong bits " +
                 std::to_string(b.bit_errors);
        if (b.packets) {
            counts += "; " + rates_text(b.packets, b.packets_with_errors, b.bit_errors);
        }
        if (b.packets_before_log) {
            counts += "; " + std::to_string(b.packets_before_log) +
                      " packets counted before the log begins";
        }
    }
    if (!counts.empty()) {
        out += "\n      " + counts;
    }
    if (!current && b.ended_by == EndedBy::Reset) {
        out += "\n      ended by a reset at line " + std::to_string(b.reset_line) +
               " (register 0x27 read 0xFF)";
    } else if (!current && b.ended_by == EndedBy::NextRun) {
        out += "\n      followed by a new run of the program";
    }
    return out + "\n";
}

std::string histogram_text(const std::array<uint64_t, kPayloadBits>& pos) {
    std::array<uint64_t, kPayloadLen> cols{};
    for (unsigned i = 0; i < kPayloadBits; i++) {
        cols[i / 8] += pos[i];
    }
    const uint64_t top = *std::max_element(cols.begin(), cols.end());
    if (top == 0) {
        return "";
    }
    constexpr int kRows = 4;
    std::string out = "error positions (one column per payload byte, 8 bits each; "
                      "tallest column " +
                      std::to_string(top) + " bits):\n";
    for (int row = kRows; row >= 1; row--) {
        out += "  |";
        for (uint64_t c : cols) {
            const uint64_t h = (c * kRows + top - 1) / top; // rounds up: one error shows
            out += h >= static_cast<uint64_t>(row) ? '#' : ' ';
        }
        out += "|\n";
    }
    out += "   0       8       16      24      32      40      48      56     63\n";
    return out;
}

} // namespace

std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

Interval wilson95(uint64_t k, uint64_t n) {
    const double nn = static_cast<double>(n);
    const double p = static_cast<double>(k) / nn;
    const double z2 = kZ95 * kZ95;
    const double denom = 1 + z2 / nn;
    const double centre = (p + z2 / (2 * nn)) / denom;
    const double half = kZ95 * std::sqrt(p * (1 - p) / nn + z2 / (4 * nn * nn)) / denom;
    return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

std::string identity_hint(const std::array<uint8_t, 8>& sent, const std::array<uint8_t, 8>& back) {
    const bool zeros = std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0x00; });
    const bool ones = std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0xFF; });
    if (zeros || ones) {
        return std::string("every byte read back is ") + (zeros ? "0x00" : "0xFF") +
               ": the chip is not answering; check the wiring (MISO, MOSI, SCLK), the power "
               "supply and the chip select (CE0)";
    }
    if (shifted_by_one_bit(sent, back)) {
        return "the code came back shifted by one bit: check the SPI mode (clock polarity and "
               "phase) and the SPI clock";
    }
    unsigned bits = 0;
    std::string bytes;
    for (std::size_t i = 0; i < 8; i++) {
        const uint8_t d = static_cast<uint8_t>(sent[i] ^ back[i]);
        if (d) {
            bits += static_cast<unsigned>(__builtin_popcount(d));
            bytes += (bytes.empty() ? "" : ", ") + std::to_string(i);
        }
    }
    return std::to_string(bits) + " of 64 bits differ (byte " + bytes +
           "): a noisy or loose data line, a slow clock edge, or another device on chip select 0";
}

namespace {

nlohmann::json json_identity(const BringUp& b) {
    nlohmann::json id;
    id["written"] = b.id_written ? nlohmann::json(hex_code(b.id_sent)) : nlohmann::json(nullptr);
    id["read"] = b.id_read ? nlohmann::json(hex_code(b.id_back)) : nlohmann::json(nullptr);
    id["match"] = b.id_written && b.id_read && b.id_sent == b.id_back;
    if (b.outcome == Outcome::IdCheckFailed) {
        id["hint"] = identity_hint(b.id_sent, b.id_back);
    }
    return id;
}

nlohmann::json json_trim(const BringUp& b) {
    nlohmann::json trim;
    trim["opened"] = b.trim_opened;
    trim["restored"] = b.trim_restored;
    trim["refused"] = b.outcome == Outcome::TrimRefused;
    nlohmann::json pages = nlohmann::json::object();
    for (unsigned p = 0; p < b.trim_pages.size(); p++) {
        if (b.trim_pages_mask & (1u << p)) {
            pages[std::to_string(p)] = hex_byte(b.trim_pages[p]);
        }
    }
    trim["pages"] = pages;
    return trim;
}

nlohmann::json json_calibration(const BringUp& b) {
    nlohmann::json cal;
    cal["failed"] = b.cal_failed;
    if (b.cal_failed) {
        const bool group = b.cal_failed_step == CalStep::Group;
        cal["failed_step"] = to_string(b.cal_failed_step);
        cal["channel"] = group ? nlohmann::json(b.cal_failed_channel) : nlohmann::json(nullptr);
        cal["register"] = group ? "0x26" : "0x23";
        cal["value"] = hex_byte(b.cal_failed_value);
    }
    return cal;
}

nlohmann::json json_bringup(const BringUp& b, bool current, bool rx) {
    using nlohmann::json;
    json e;
    e["index"] = b.index;
    e["partial"] = b.partial;
    e["first_line"] = b.first_line;
    e["last_line"] = b.last_line;
    e["outcome"] = to_string(b.outcome);
    e["stage"] = to_string(b.stage);
    e["ended_by"] = ended_by(b, current);
    e["reset_line"] = b.ended_by == EndedBy::Reset ? json(b.reset_line) : json(nullptr);
    if (b.id_written || b.id_read) {
        e["identity"] = json_identity(b);
    }
    e["config_writes"] = b.config_writes;
    e["config_complete"] = b.config_done;
    e["trim"] = json_trim(b);
    e["calibration"] = json_calibration(b);
    e["packets"] = b.packets;
    e["packets_with_errors"] = b.packets_with_errors;
    e["bit_errors"] = b.bit_errors;
    e["per"] = rate(b.packets_with_errors, b.packets);
    e["per_ci95"] = interval(b.packets_with_errors, b.packets);
    e["ber"] = rate(b.bit_errors, b.packets * kPayloadBits);
    e["ber_ci95"] = interval(b.bit_errors, b.packets * kPayloadBits);
    e["packets_before_log"] = b.packets_before_log;
    e["short_packets"] = b.short_packets;
    e["count_mismatches"] = b.count_mismatches;
    if (!b.partial && rx) {
        e["program_counters"] = {
            {"RxCnt", b.rx_cnt()}, {"Err_Frame", b.err_frame()}, {"Err_BitCnt", b.err_bitcnt()}};
    }
    e["packets_sent"] = b.tx_sent;
    e["packets_not_sent"] = b.tx_not_sent;
    return e;
}

// Packets and the error rates over them.
void json_totals(const Summary& s, nlohmann::json& j) {
    const bool rx = s.role != Role::Tx;
    j["packets"] = rx ? s.packets : s.tx_sent;
    j["packets_received"] = s.packets;
    j["packets_sent"] = s.tx_sent;
    j["packets_not_sent"] = s.tx_not_sent;
    j["packets_with_errors"] = s.packets_with_errors;
    j["bit_errors"] = s.bit_errors;
    j["bits_checked"] = s.packets * kPayloadBits;
    j["per"] = rate(s.packets_with_errors, s.packets);
    j["per_ci95"] = interval(s.packets_with_errors, s.packets);
    j["ber"] = rate(s.bit_errors, s.packets * kPayloadBits);
    j["ber_ci95"] = interval(s.bit_errors, s.packets * kPayloadBits);
    j["ci_method"] = "wilson";
    j["error_positions"] = s.error_positions;
}

// Whatever could not be counted.
void json_anomalies(const Summary& s, nlohmann::json& j) {
    using nlohmann::json;
    j["cut_packet"] = s.cut_packet ? json{{"bytes", s.cut_packet_bytes}} : json(nullptr);
    j["short_packets"] = s.short_packets;
    j["leading_bytes"] = s.leading_bytes;
    j["count_mismatches"] = s.count_mismatches;
    j["startup_failures"] = s.startup_failures;
    j["lines"] = s.lines;
    j["bytes"] = s.bytes;
    j["unknown_lines"] = s.unknown_lines;
    j["unexpected_lines"] = s.unexpected_lines;
    j["cut_lines"] = s.cut_lines;
    j["overlong_lines"] = s.overlong_lines;
    j["crlf_lines"] = s.crlf_lines;
    j["non_utf8_lines"] = s.non_utf8_lines;
    j["cut_at_end"] = s.cut_at_end.empty() ? json(nullptr) : json(s.cut_at_end);
    json samples = json::array();
    for (const UnknownSample& u : s.unknown_samples) {
        samples.push_back({{"line", u.line}, {"text", u.text}});
    }
    j["unknown_samples"] = samples;
}

void json_records(const Summary& s, nlohmann::json& j) {
    using nlohmann::json;
    json resets = json::array();
    for (const ResetRecord& r : s.reset_records) {
        resets.push_back({{"line", r.line}, {"bringup", r.bringup}, {"packets", r.packets}});
    }
    j["reset_list"] = resets;
    const bool rx = s.role != Role::Tx;
    json list = json::array();
    for (const BringUp& b : s.records) {
        list.push_back(json_bringup(b, false, rx));
    }
    if (s.has_current) {
        list.push_back(json_bringup(s.current, true, rx));
    }
    j["per_bringup"] = list;
    j["per_bringup_omitted"] = s.records_omitted;
}

} // namespace

nlohmann::json json_report(const Summary& s, const std::vector<std::string>& inputs) {
    nlohmann::json j;
    j["inputs"] = inputs;
    j["role"] = to_string(s.role);
    j["role_conflict"] = s.role_conflict;
    j["state"] = to_string(s.state);
    j["state_detail"] = s.state_detail;
    j["bringups"] = s.bringups;
    j["bringups_ok"] = s.bringups_ok;
    j["resets"] = s.resets;
    json_totals(s, j);
    json_anomalies(s, j);
    json_records(s, j);
    return j;
}

namespace {

const char* role_words(Role r) {
    return r == Role::Rx ? "receiver" : r == Role::Tx ? "transmitter" : "unknown role";
}

// The lines a report opens with, so that it can be pasted as it is.
std::string header_text(const Summary& s, const std::vector<std::string>& inputs,
                        const ReportInfo& info) {
    std::string out = "K2780 link test report: " + std::string(role_words(s.role)) + " log\n";
    auto row = [&](const char* label, const std::string& value) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "  %-11s", label);
        out += buf + value + "\n";
    };
    if (!info.date.empty()) {
        row("date", info.date);
    }
    std::string files;
    for (std::size_t i = 0; i < inputs.size(); i++) {
        files += (i ? ", " : "") + inputs[i];
    }
    row("log", (files.empty() ? std::string("-") : files) + " (" + std::to_string(s.lines) +
                   " lines, " + std::to_string(s.bytes) + " bytes)");
    if (!info.version.empty()) {
        row("logstat", "k2780-logstat " + info.version);
    }
    row("role", s.role == Role::Unknown ? "unknown (no line of either role's packet loop)"
                                        : role_words(s.role));
    std::string ends = std::to_string(s.bringups) + " (" + std::to_string(s.bringups_ok) +
                       " ok), resets detected: " + std::to_string(s.resets);
    for (const std::string& e : bringup_ends(s)) {
        ends += "\n             " + e;
    }
    row("bring-ups", ends);
    std::string state = to_string(s.state);
    if (!s.state_detail.empty()) {
        state += " (" + s.state_detail + ")";
    }
    row("state", state);
    if (s.startup_failures) {
        out += "start-up failures: " + std::to_string(s.startup_failures) +
               " (the bcm2835 library or SPI0 could not be set up; run as root on a Pi)\n";
    }
    return out;
}

std::string bringups_text(const Summary& s) {
    std::string out;
    std::size_t shown = 0;
    auto show = [&](const BringUp& b, bool current) {
        if (shown++ < kTextRecords || current) {
            out += "  " + bringup_text(b, s.role, current);
        }
    };
    for (const BringUp& b : s.records) {
        show(b, false);
    }
    const uint64_t hidden = (shown > kTextRecords ? shown - kTextRecords : 0) + s.records_omitted;
    if (hidden) {
        out += "  ... " + std::to_string(hidden) + " more bring-ups (see --json)\n";
    }
    if (s.has_current) {
        show(s.current, true);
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
        if (n++ == kTextRecords) {
            out += " ...";
            break;
        }
        out += " " + std::to_string(r.line);
    }
    return out + "\n";
}

std::string log_totals_text(const Summary& s) {
    std::string out;
    if (s.role == Role::Tx) {
        out += "packets sent: " + std::to_string(s.tx_sent);
        if (s.tx_not_sent) {
            out += " (" + std::to_string(s.tx_not_sent) + " loaded but not sent: reset)";
        }
        return out + "\n";
    }
    out += "total: packets " + std::to_string(s.packets) + ", with errors " +
           std::to_string(s.packets_with_errors) + ", wrong bits " + std::to_string(s.bit_errors) +
           " of " + std::to_string(s.packets * kPayloadBits) + "\n";
    if (s.packets) {
        const uint64_t bits = s.packets * kPayloadBits;
        Interval p = wilson95(s.packets_with_errors, s.packets);
        Interval b = wilson95(s.bit_errors, bits);
        out += "  PER " + fmt("%.3e", static_cast<double>(s.packets_with_errors) / s.packets) +
               "   95% CI [" + fmt("%.3e", p.lo) + ", " + fmt("%.3e", p.hi) + "]\n";
        out += "  BER " + fmt("%.3e", static_cast<double>(s.bit_errors) / bits) + "   95% CI [" +
               fmt("%.3e", b.lo) + ", " + fmt("%.3e", b.hi) + "]   (Wilson score intervals)\n";
    }
    return out + histogram_text(s.error_positions);
}

// Whatever could not be counted, so nothing is missed silently.
std::string anomalies_text(const Summary& s) {
    std::string out = "unknown lines: " + std::to_string(s.unknown_lines);
    if (s.non_utf8_lines || s.overlong_lines) {
        out += " (" + std::to_string(s.non_utf8_lines) + " not UTF-8, " +
               std::to_string(s.overlong_lines) + " longer than " + std::to_string(kMaxLine) +
               " bytes)";
    }
    out += "\n";
    for (const UnknownSample& u : s.unknown_samples) {
        out += "  line " + std::to_string(u.line) + ": " + u.text + "\n";
    }
    if (s.unexpected_lines) {
        out += "lines out of place: " + std::to_string(s.unexpected_lines) + "\n";
    }
    if (s.cut_packet) {
        out += "the log ends inside a packet (" + std::to_string(s.cut_packet_bytes) +
               " of 64 bytes): not counted\n";
    }
    if (s.short_packets) {
        out += "packets with byte lines missing (not counted): " + std::to_string(s.short_packets) +
               "\n";
    }
    if (s.leading_bytes) {
        out += "byte lines of a packet begun before the log (not counted): " +
               std::to_string(s.leading_bytes) + "\n";
    }
    if (s.count_mismatches) {
        out += "packet lines whose count disagrees with the log: " +
               std::to_string(s.count_mismatches) + " (lines lost?)\n";
    }
    if (!s.cut_at_end.empty()) {
        out += "last line cut short: " + s.cut_at_end + "\n";
    }
    const uint64_t cut_at_end = s.cut_at_end.empty() ? 0 : 1;
    if (s.cut_lines > cut_at_end) {
        out += "lines cut short inside the log: " + std::to_string(s.cut_lines - cut_at_end) + "\n";
    }
    if (s.crlf_lines) {
        out += "lines ending in CR LF: " + std::to_string(s.crlf_lines) + "\n";
    }
    if (s.role_conflict) {
        out += "warning: the log holds lines of both roles\n";
    }
    return out;
}

} // namespace

std::string text_report(const Summary& s, const std::vector<std::string>& inputs,
                        const ReportInfo& info) {
    std::string out =
        header_text(s, inputs, info) + bringups_text(s) + resets_text(s) + log_totals_text(s);
    if (info.timeline && info.timeline->timed()) {
        out += time_text(*info.timeline);
    }
    return out + anomalies_text(s);
}

std::string status_line(const Summary& s) {
    char buf[200];
    if (s.role == Role::Tx) {
        std::snprintf(buf, sizeof buf, "sent %" PRIu64 "  resets %" PRIu64 "  bring-ups %" PRIu64,
                      s.tx_sent, s.resets, s.bringups);
        return buf;
    }
    const double per = s.packets ? static_cast<double>(s.packets_with_errors) / s.packets : 0.0;
    const double ber =
        s.packets ? static_cast<double>(s.bit_errors) / (s.packets * kPayloadBits) : 0.0;
    std::snprintf(buf, sizeof buf,
                  "packets %" PRIu64 "  PER %.3e  BER %.3e  resets %" PRIu64
                  "  unknown lines %" PRIu64,
                  s.packets, per, ber, s.resets, s.unknown_lines);
    return buf;
}

std::string report_date() {
    std::time_t t = std::time(nullptr);
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
        char* e = nullptr;
        const long long v = std::strtoll(epoch, &e, 10);
        if (e != epoch && *e == '\0') {
            t = static_cast<std::time_t>(v);
        }
    }
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

namespace {

std::string outcome_words(const BringUp& b) {
    switch (b.outcome) {
    case Outcome::Ok:
        return "ok";
    case Outcome::IdCheckFailed:
        return "identity check failed";
    case Outcome::TrimRefused:
        return "trim block refused";
    case Outcome::CalibrationFailed:
        return b.cal_failed_step == CalStep::Group
                   ? "calibration failed (channel group " + std::to_string(b.cal_failed_channel) +
                         ")"
                   : std::string("calibration failed (final check)");
    default:
        return b.partial ? "begun before the log" : "not finished";
    }
}

std::string end_words(const BringUp& b, bool current, const Summary& s) {
    std::string who = b.index == 0 ? "run under way" : "#" + std::to_string(b.index);
    std::string out = who + " " + outcome_words(b) + ", ";
    if (current) {
        return out + "the log ends: " + to_string(s.state);
    }
    if (b.ended_by == EndedBy::Reset) {
        return out + "ended by a reset at line " + std::to_string(b.reset_line);
    }
    return out + "followed by a new run of the program";
}

} // namespace

std::vector<std::string> bringup_ends(const Summary& s, std::size_t max) {
    std::vector<std::pair<const BringUp*, bool>> all;
    for (const BringUp& b : s.records) {
        all.push_back({&b, false});
    }
    if (s.has_current) {
        all.push_back({&s.current, true});
    }
    const uint64_t total = all.size() + s.records_omitted;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < all.size(); i++) {
        if (total <= max || i + 1 < max || i + 1 == all.size()) {
            out.push_back(end_words(*all[i].first, all[i].second, s));
        } else if (i + 1 == max) {
            out.push_back("... " + std::to_string(total - max) + " more");
        }
    }
    return out;
}

Pairing pair_logs(const Summary& tx, const Summary& rx) {
    Pairing p;
    p.sent = tx.tx_sent;
    // A packet counts as read once the receiver strobed its FIFO out, also
    // when byte lines are missing or the log ends inside it.
    p.read = rx.packets + rx.short_packets + (rx.cut_packet ? 1 : 0);
    p.wrong = rx.packets_with_errors;
    p.more_read_than_sent = p.read > p.sent;
    p.lost = p.more_read_than_sent ? 0 : p.sent - p.read;
    return p;
}

Figures figures_of(const Pairing& p, const Summary& rx) {
    Figures f;
    f.packets_what = "packets sent";
    f.packets = p.sent;
    f.wrong = p.bad();
    f.bit_errors = rx.bit_errors;
    f.bits = rx.packets * kPayloadBits;
    return f;
}

std::string pairing_text(const Pairing& p, const Summary& tx, const std::string& tx_name) {
    std::string out = "paired with the transmitter's log " + tx_name + " (" +
                      std::to_string(tx.lines) + " lines; state " + to_string(tx.state) +
                      ", bring-ups " + std::to_string(tx.bringups) + ", resets " +
                      std::to_string(tx.resets) + ")\n";
    out += "  assumes the receiver was started before the transmitter and stopped after it\n";
    out += "  sent " + std::to_string(p.sent) + ", read " + std::to_string(p.read) + ", lost " +
           std::to_string(p.lost) + " (sent, never read)";
    if (tx.tx_not_sent) {
        out += "; " + std::to_string(tx.tx_not_sent) + " loaded but not sent (reset)";
    }
    out += "\n";
    if (p.sent) {
        const uint64_t bad = p.bad();
        const Interval i = wilson95(bad, p.sent);
        out += "  PER over packets sent " +
               fmt("%.3e", static_cast<double>(bad) / static_cast<double>(p.sent)) + "   95% CI [" +
               fmt("%.3e", i.lo) + ", " + fmt("%.3e", i.hi) + "]   (" + std::to_string(p.wrong) +
               " wrong + " + std::to_string(p.lost) + " lost of " + std::to_string(p.sent) + ")\n";
    }
    if (p.more_read_than_sent) {
        out += "  warning: the receiver read more packets than the transmitter sent: "
               "the logs are not of the same run, or the transmitter's log is cut short\n";
    }
    return out;
}

nlohmann::json pairing_json(const Pairing& p) {
    nlohmann::json j;
    j["sent"] = p.sent;
    j["read"] = p.read;
    j["lost"] = p.lost;
    j["per_sent"] = rate(p.bad(), p.sent);
    j["per_sent_ci95"] = interval(p.bad(), p.sent);
    j["more_read_than_sent"] = p.more_read_than_sent;
    return j;
}

namespace {

constexpr std::size_t kTextWindows = 12;

std::string seconds(double v) {
    return fmt(v < 10 ? "%.2f" : v < 1000 ? "%.1f" : "%.0f", v);
}

std::string per_ber_cells(const Bin& b) {
    if (b.packets == 0) {
        return "  -          -";
    }
    return "  " + fmt("%.3e", static_cast<double>(b.packets_with_errors) / b.packets) + "  " +
           fmt("%.3e", static_cast<double>(b.bit_errors) / (b.packets * kPayloadBits));
}

} // namespace

std::string time_text(const Timeline& t) {
    uint64_t packets = 0;
    for (const Bin& b : t.bins()) {
        packets += b.packets;
    }
    std::string out = "time base: arrival of each packet; " + seconds(t.duration()) + " s";
    if (t.duration() > 0) {
        out += ", " + fmt("%.1f", static_cast<double>(packets) / t.duration()) + " packets/s";
    }
    out += "\n";
    double width = 0;
    const std::vector<Bin> windows = t.coarse(kTextWindows, width);
    if (windows.empty()) {
        return out;
    }
    out += "  window (s)       packets  with errors  PER        BER\n";
    for (std::size_t i = 0; i < windows.size(); i++) {
        const Bin& b = windows[i];
        char buf[96];
        const std::string span = seconds(i * width) + "-" + seconds((i + 1) * width);
        std::snprintf(buf, sizeof buf, "  %-15s %8llu  %11llu", span.c_str(),
                      static_cast<unsigned long long>(b.packets),
                      static_cast<unsigned long long>(b.packets_with_errors));
        out += buf + per_ber_cells(b) + "\n";
    }
    return out;
}

nlohmann::json time_json(const Timeline& t) {
    using nlohmann::json;
    if (!t.timed()) {
        return nullptr;
    }
    uint64_t packets = 0;
    json windows = json::array();
    for (std::size_t i = 0; i < t.bins().size(); i++) {
        const Bin& b = t.bins()[i];
        packets += b.packets;
        windows.push_back({{"start_s", i * t.width()},
                           {"packets", b.packets},
                           {"packets_with_errors", b.packets_with_errors},
                           {"bit_errors", b.bit_errors},
                           {"per", rate(b.packets_with_errors, b.packets)},
                           {"ber", rate(b.bit_errors, b.packets * kPayloadBits)}});
    }
    json j;
    j["duration_s"] = t.duration();
    j["packets_per_s"] = t.duration() > 0 ? json(packets / t.duration()) : json(nullptr);
    j["window_s"] = t.width();
    j["windows"] = windows;
    return j;
}

Summary receiver_totals(const std::vector<NamedSummary>& logs) {
    Summary t;
    t.role = Role::Rx;
    for (const NamedSummary& l : logs) {
        const Summary& s = *l.summary;
        if (s.role == Role::Tx) {
            continue;
        }
        t.packets += s.packets;
        t.packets_with_errors += s.packets_with_errors;
        t.bit_errors += s.bit_errors;
        for (unsigned i = 0; i < kPayloadBits; i++) {
            t.error_positions[i] += s.error_positions[i];
        }
    }
    return t;
}

namespace {

struct RoleCount {
    std::vector<std::string> rx, tx, unknown;
};

RoleCount by_role(const std::vector<NamedSummary>& logs) {
    RoleCount c;
    for (const NamedSummary& l : logs) {
        (l.summary->role == Role::Rx   ? c.rx
         : l.summary->role == Role::Tx ? c.tx
                                       : c.unknown)
            .push_back(l.name);
    }
    return c;
}

std::string names(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& n : v) {
        out += (out.empty() ? "" : ", ") + n;
    }
    return out;
}

} // namespace

std::string totals_text(const std::vector<NamedSummary>& logs) {
    const RoleCount c = by_role(logs);
    std::string out = "total of " + std::to_string(logs.size()) +
                      " logs, each read on its own (receivers and transmitters apart)\n";
    if (!c.rx.empty()) {
        const Summary t = receiver_totals(logs);
        out += "  receivers (" + names(c.rx) + "): packets " + std::to_string(t.packets) +
               ", with errors " + std::to_string(t.packets_with_errors) + ", wrong bits " +
               std::to_string(t.bit_errors) + " of " + std::to_string(t.packets * kPayloadBits) +
               "\n";
        if (t.packets) {
            out += "    " + rates_text(t.packets, t.packets_with_errors, t.bit_errors) + "\n";
        }
    }
    if (!c.tx.empty()) {
        uint64_t sent = 0, not_sent = 0;
        for (const NamedSummary& l : logs) {
            if (l.summary->role == Role::Tx) {
                sent += l.summary->tx_sent;
                not_sent += l.summary->tx_not_sent;
            }
        }
        out += "  transmitters (" + names(c.tx) + "): packets sent " + std::to_string(sent);
        if (not_sent) {
            out += ", loaded but not sent " + std::to_string(not_sent);
        }
        out += "\n";
    }
    if (!c.unknown.empty()) {
        out += "  of unknown role (" + names(c.unknown) + "): no packets\n";
    }
    return out;
}

nlohmann::json totals_json(const std::vector<NamedSummary>& logs) {
    using nlohmann::json;
    const RoleCount c = by_role(logs);
    const Summary t = receiver_totals(logs);
    uint64_t sent = 0, not_sent = 0;
    for (const NamedSummary& l : logs) {
        if (l.summary->role == Role::Tx) {
            sent += l.summary->tx_sent;
            not_sent += l.summary->tx_not_sent;
        }
    }
    json j;
    j["logs"] = logs.size();
    j["receivers"] = {{"inputs", c.rx},
                      {"packets", t.packets},
                      {"packets_with_errors", t.packets_with_errors},
                      {"bit_errors", t.bit_errors},
                      {"bits_checked", t.packets * kPayloadBits},
                      {"per", rate(t.packets_with_errors, t.packets)},
                      {"per_ci95", interval(t.packets_with_errors, t.packets)},
                      {"ber", rate(t.bit_errors, t.packets * kPayloadBits)},
                      {"ber_ci95", interval(t.bit_errors, t.packets * kPayloadBits)}};
    j["transmitters"] = {{"inputs", c.tx}, {"packets_sent", sent}, {"packets_not_sent", not_sent}};
    j["unknown_role"] = {{"inputs", c.unknown}};
    return j;
}

std::string check_text(const Limits& limits, const std::vector<std::string>& failures) {
    if (!limits.any()) {
        return "";
    }
    std::string out = "check (" + limits_text(limits) + "): ";
    if (failures.empty()) {
        return out + "passed\n";
    }
    out += "FAILED\n";
    for (const std::string& f : failures) {
        out += "  " + f + "\n";
    }
    return out;
}

nlohmann::json check_json(const Limits& limits, const std::vector<std::string>& failures) {
    using nlohmann::json;
    if (!limits.any()) {
        return nullptr;
    }
    json j;
    j["passed"] = failures.empty();
    j["failures"] = failures;
    j["max_per"] = limits.max_per_set ? json(limits.max_per) : json(nullptr);
    j["max_ber"] = limits.max_ber_set ? json(limits.max_ber) : json(nullptr);
    j["min_packets"] = limits.min_packets_set ? json(limits.min_packets) : json(nullptr);
    return j;
}

} // namespace logstat
