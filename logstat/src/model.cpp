// The report model: figures, diagnoses and verdicts, worked out once.
#include "model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "radio/k2780_regs.h"

namespace logstat {

// Turns parsed log summaries into the finished report. build_report hands each board to
// build_board, which has build_log describe the board's one or two logs, joins a pair through
// pair_logs, and draws the verdict with check last, because that needs the figures and the logs in
// place. Rates go through rate_of, which copes with a count of zero, so callers need no guard of
// their own. The results keep pointers into the caller's summaries, bring-up records and
// timelines, which must therefore outlive the report. Nothing here calls input_problem, so a
// caller has to ask it before building.
std::string hex_byte(uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(b));
    return buf;
}

// The buffer holds a space, two digits and the terminator. The space goes before every byte but
// the first, so the text has none at either end.
std::string hex_code(const std::array<uint8_t, 8>& c) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < c.size(); i++) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", static_cast<unsigned>(c[i]));
        out += buf;
    }
    return out;
}

namespace {

constexpr double kZ95 = 1.959963984540054;

// The first byte ends up highest, so that shifting the integer by one carries bits from each byte
// into its neighbour.
uint64_t as_u64(const std::array<uint8_t, 8>& c) {
    uint64_t v = 0;
    for (uint8_t b : c) {
        v = v << 8 | b;
    }
    return v;
}

// Tries the shift over the 64 bits as a whole, then byte by byte. For a byte sent as 0x2A, one bit
// late reads 0x15 and one bit early reads 0x54.
bool shifted_by_one_bit(const std::array<uint8_t, 8>& sent, const std::array<uint8_t, 8>& back) {
    const uint64_t w = as_u64(sent), r = as_u64(back);
    // The whole code one bit late or early; the bit shifted in is unknown.
    if ((r & ~(1ull << 63)) == (w >> 1) || (r & ~1ull) == (w << 1)) {
        return true;
    }
    // Here each byte is shifted on its own and the one bit that would come from its neighbour is
    // masked out. All eight must be shifted the same way, which is why late and early are tracked
    // apart.
    bool late = true, early = true;
    for (std::size_t i = 0; i < 8; i++) {
        late = late && (back[i] & 0x7F) == (sent[i] >> 1);
        // The shift is done in int, so the cast is needed to drop the ninth bit: 0x81 becomes
        // 0x102 and then 0x02.
        early = early && (back[i] & 0xFE) == static_cast<uint8_t>(sent[i] << 1);
    }
    return late || early;
}

// Call it only for a failed calibration: it does not look at the outcome, and takes every step
// other than Group for the final check.
std::string calibration_text(const BringUp& b) {
    if (b.cal_failed_step == CalStep::Group) {
        return "calibration failed: channel group " + std::to_string(b.cal_failed_channel) +
               " (register " + hex_byte(RF_REG_GROUP_RESULT) + " = " +
               hex_byte(b.cal_failed_value) + ", bit 4 set)";
    }
    return "calibration failed: final check (register " + hex_byte(RF_REG_CAL_RESULT) + " = " +
           hex_byte(b.cal_failed_value) + ", bit 4 set)";
}

std::string trim_text(const BringUp& b) {
    std::string out = "trim";
    // Pages are listed in this order, not by number. With bits 0 and 1 set in the mask, page 1
    // comes before page 0.
    static const unsigned order[] = {1, 2, 0, 4};
    for (unsigned p : order) {
        if (b.trim_pages_mask & (1u << p)) {
            out += " page " + std::to_string(p) + "=" + hex_byte(b.trim_pages[p]);
        }
    }
    return out;
}

// The brief form for short_words, without the register values and codes that the full outcome
// gives.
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

// Keeps a pointer to b, so b must be the record inside the summary and not a temporary copy. The
// summary is read only for the open bring-up, whose ending is the state of the log itself.
BringUpReport bringup_report(const BringUp& b, bool current, const Summary& s) {
    BringUpReport r;
    r.bringup = &b;
    r.current = current;
    r.title =
        b.index == 0 ? "run under way when the log begins" : "bring-up " + std::to_string(b.index);
    switch (b.outcome) {
    case Outcome::Ok:
        r.outcome = "ok";
        break;
    case Outcome::IdCheckFailed:
        r.outcome =
            "identity check failed: wrote " + hex_code(b.id_sent) + ", read " + hex_code(b.id_back);
        r.hint = identity_hint(b.id_sent, b.id_back);
        break;
    case Outcome::TrimRefused:
        r.outcome = "trim block refused (page 9 of register 0x38 restored, nothing after)";
        break;
    case Outcome::CalibrationFailed:
        r.outcome = calibration_text(b);
        break;
    default:
        r.outcome = b.partial ? "begins before the log" : "not finished";
        break;
    }
    // Trim pages are reported only for a bring-up that succeeded; after a failure trim stays empty
    // even if the mask has bits set.
    if (b.outcome == Outcome::Ok && b.trim_pages_mask != 0) {
        r.trim = trim_text(b);
    }
    // A partial record began before the log, so its count of writes may be short for that reason
    // alone and is not remarked on.
    if (b.config_done && b.config_writes != kConfigWrites && !b.partial) {
        r.config_note = "configuration sent " + std::to_string(b.config_writes) + " writes, not " +
                        std::to_string(kConfigWrites);
    }
    const std::string who = b.index == 0 ? "run under way" : "#" + std::to_string(b.index);
    r.short_words = who + " " + outcome_words(b) + ", ";
    // Tested before ended_by, so that the open bring-up is described by the log's end whatever its
    // record says.
    if (current) {
        r.ended_by = "end_of_log";
        r.short_words += "the log ends: " + std::string(to_string(s.state));
    } else if (b.ended_by == EndedBy::Reset) {
        r.ended_by = "reset";
        r.ended = "ended by a reset at line " + std::to_string(b.reset_line) +
                  " (register 0x27 read 0xFF)";
        r.short_words += "ended by a reset at line " + std::to_string(b.reset_line);
    } else if (b.ended_by == EndedBy::NextRun) {
        r.ended_by = "next_run";
        r.ended = "followed by a new run of the program";
        r.short_words += "followed by a new run of the program";
    } else {
        // A closed record with neither ending keeps the default ended_by, "end_of_log", and an
        // empty ended.
        r.short_words += "the log ends";
    }
    r.per = rate_of(b.counts.packets_with_errors, b.counts.packets);
    r.ber = rate_of(b.counts.bit_errors, b.counts.packets * kPayloadBits);
    return r;
}

// The first ones and the last one when there are many.
std::vector<std::string> ends_of(const std::vector<BringUpReport>& all, uint64_t omitted,
                                 std::size_t max = 6) {
    // Counts the records the summary dropped as well, so the "more" figure covers them. With 10
    // kept, none dropped and max 6, the first five are listed, the sixth place says "... 4 more",
    // and the tenth closes the list.
    const uint64_t total = all.size() + omitted;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < all.size(); i++) {
        if (total <= max || i + 1 < max || i + 1 == all.size()) {
            out.push_back(all[i].short_words);
        } else if (i + 1 == max) {
            out.push_back("... " + std::to_string(total - max) + " more");
        }
    }
    return out;
}

// Each key is added whatever its count, in a fixed order, so the list has the same shape for every
// log. An empty text is what marks an entry with nothing to print.
std::vector<Anomaly> anomalies_of(const Summary& s, const Counts& c) {
    std::vector<Anomaly> out;
    // Drops the text when the count is zero, so the calls below can build their sentences without
    // checking first.
    auto add = [&](const char* key, uint64_t count, std::string text) {
        out.push_back({key, count, count ? std::move(text) : std::string()});
    };
    std::string unknown = "unknown lines: " + std::to_string(s.unknown_lines);
    if (s.non_utf8_lines || s.overlong_lines) {
        unknown += " (" + std::to_string(s.non_utf8_lines) + " not UTF-8, " +
                   std::to_string(s.overlong_lines) + " longer than " + std::to_string(kMaxLine) +
                   " bytes)";
    }
    for (const UnknownSample& u : s.unknown_samples) {
        unknown += "\n  line " + std::to_string(u.line) + ": " + u.text;
    }
    // Always said, so that nothing is missed silently.
    out.push_back({"unknown_lines", s.unknown_lines, unknown});
    // These two have a count but no line of their own: the unknown lines' text already gives both
    // numbers.
    add("non_utf8_lines", s.non_utf8_lines, "");
    add("overlong_lines", s.overlong_lines, "");
    add("unexpected_lines", s.unexpected_lines,
        "lines out of place: " + std::to_string(s.unexpected_lines));
    add("cut_packet", s.cut_packet ? 1 : 0,
        "the log ends inside a packet (" + std::to_string(s.cut_packet_bytes) +
            " of 64 bytes): not counted");
    add("short_packets", c.short_packets,
        "packets with byte lines missing (not counted): " + std::to_string(c.short_packets));
    add("leading_bytes", s.leading_bytes,
        "byte lines of a packet begun before the log (not counted): " +
            std::to_string(s.leading_bytes));
    add("count_mismatches", c.count_mismatches,
        "packet lines whose count disagrees with the log: " + std::to_string(c.count_mismatches) +
            " (lines lost?)");
    add("cut_last_line", s.cut_at_end.empty() ? 0 : 1, "last line cut short: " + s.cut_at_end);
    // A cut last line is reported on its own, so it is taken off the total here: 3 cut lines with
    // the last one among them leave 2 inside. The comparison keeps the unsigned subtraction from
    // wrapping below zero.
    const uint64_t cut_at_end = s.cut_at_end.empty() ? 0 : 1;
    const uint64_t cut_inside = s.cut_lines > cut_at_end ? s.cut_lines - cut_at_end : 0;
    add("cut_lines_inside", cut_inside,
        "lines cut short inside the log: " + std::to_string(cut_inside));
    add("crlf_lines", s.crlf_lines, "lines ending in CR LF: " + std::to_string(s.crlf_lines));
    add("role_conflict", s.role_conflict ? 1 : 0, "warning: the log holds lines of both roles");
    add("startup_failures", s.startup_failures, "");
    return out;
}

constexpr std::size_t kTextWindows = 12;

// Takes the bins as equally wide and without gaps from time 0, so position alone gives the start:
// with a width of 5 s, bin 3 starts at 15 s. An empty bin still gets its window, with unknown
// rates.
std::vector<TimeWindow> windows_of(const std::vector<Bin>& bins, double width) {
    std::vector<TimeWindow> out;
    for (std::size_t i = 0; i < bins.size(); i++) {
        const Bin& b = bins[i];
        TimeWindow w;
        w.start = static_cast<double>(i) * width;
        w.packets = b.packets;
        w.packets_with_errors = b.packets_with_errors;
        w.bit_errors = b.bit_errors;
        w.per = rate_of(b.packets_with_errors, b.packets);
        w.ber = rate_of(b.bit_errors, b.packets * kPayloadBits);
        out.push_back(w);
    }
    return out;
}

TimeReport time_of(const Timeline* t, uint64_t packets) {
    TimeReport r;
    // A missing timeline and one without a time base are treated alike: timed stays false and the
    // rest stays zero or empty.
    if (!t || !t->timed()) {
        return r;
    }
    r.timed = true;
    r.duration = t->duration();
    r.packets_per_s = r.duration > 0 ? static_cast<double>(packets) / r.duration : 0;
    r.window = t->width();
    r.windows = windows_of(t->bins(), t->width());
    // This call also sets coarse_window, which the next line uses as the width, so the two must
    // stay in this order.
    const std::vector<Bin> coarse = t->coarse(kTextWindows, r.coarse_window);
    r.coarse = windows_of(coarse, r.coarse_window);
    return r;
}

// The transmitter's log comes first when there is one. It reads the board's log and tx, so
// build_board must have filled both.
std::vector<std::pair<std::string, const Summary*>> logs_of(const BoardReport& b) {
    std::vector<std::pair<std::string, const Summary*>> logs;
    if (b.tx) {
        logs.push_back({b.tx->name, b.tx->summary});
    }
    logs.push_back({b.log.name, b.log.summary});
    return logs;
}

} // namespace

// n must not be 0, or the divisions give NaN; rate_of sees to that. For 3 of 20, p is 0.15, the
// centre moves towards one half to about 0.2064 and the half width is about 0.1540, giving roughly
// 0.0524 to 0.3604.
Interval wilson95(uint64_t k, uint64_t n) {
    const double nn = static_cast<double>(n);
    const double p = static_cast<double>(k) / nn;
    const double z2 = kZ95 * kZ95;
    const double denom = 1 + z2 / nn;
    const double centre = (p + z2 / (2 * nn)) / denom;
    const double half = kZ95 * std::sqrt(p * (1 - p) / nn + z2 / (4 * nn * nn)) / denom;
    Interval i{std::max(0.0, centre - half), std::min(1.0, centre + half)};
    // Centre and half width are equal there: what is left is rounding.
    if (k == 0) {
        i.lo = 0;
    }
    if (k == n) {
        i.hi = 1;
    }
    return i;
}

// With n at 0 the value and interval stay 0, which looks like a perfect result, so readers must
// ask known() first. A true 0 of 20 has the value 0 too, but an upper bound of about 0.161.
Rate rate_of(uint64_t k, uint64_t n) {
    Rate r;
    r.k = k;
    r.n = n;
    if (n != 0) {
        r.value = static_cast<double>(k) / static_cast<double>(n);
        r.ci95 = wilson95(k, n);
    }
    return r;
}

std::string rate_text(double v) {
    // The exact comparison also works for bounds, because wilson95 sets a zero bound outright and
    // leaves no tiny remainder to be printed.
    if (v == 0) {
        return "0";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3e", v);
    return buf;
}

std::string counted(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string rate_with_interval(const Rate& r) {
    if (!r.known()) {
        return "-";
    }
    return rate_text(r.value) + " [" + rate_text(r.ci95.lo) + ", " + rate_text(r.ci95.hi) + "]";
}

// Goes from the plainest pattern to the vaguest: a constant line, then a shift, then a count of
// wrong bits. The order matters, since a constant reply could also satisfy the shift test for some
// codes. bringup_report calls it only after a failed identity check.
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
        // The XOR leaves a 1 for each bit that differs: 0x2A against 0x2B gives 0x01, one bit.
        // Bytes are numbered from 0 in the text.
        const uint8_t d = static_cast<uint8_t>(sent[i] ^ back[i]);
        if (d) {
            bits += static_cast<unsigned>(__builtin_popcount(d));
            bytes += (bytes.empty() ? "" : ", ") + std::to_string(i);
        }
    }
    return std::to_string(bits) + " of 64 bits differ (byte " + bytes +
           "): a noisy or loose data line, a slow clock edge, or another device on chip select 0";
}

const char* role_words(Role r) {
    return r == Role::Rx ? "receiver" : r == Role::Tx ? "transmitter" : "unknown role";
}

// Formats in UTC, so the same seconds give the same text in any time zone; 0 gives "1970-01-01
// 00:00:00 UTC".
std::string date_text(long long seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

std::string report_date() {
    long long t = static_cast<long long>(std::time(nullptr));
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
        char* e = nullptr;
        const long long v = std::strtoll(epoch, &e, 10);
        // The variable replaces the clock only when the whole of it is a number. Without digits,
        // or with anything after them, the current time stands.
        if (e != epoch && *e == '\0') {
            t = v;
        }
    }
    return date_text(t);
}

Pairing pair_logs(const Summary& tx, const Summary& rx) {
    const Counts t = tx.totals(), r = rx.totals();
    Pairing p;
    p.sent = t.tx_sent;
    // A packet counts as read once the receiver strobed its FIFO out, also
    // when byte lines are missing or the log ends inside it.
    p.read = r.packets + r.short_packets + (rx.cut_packet ? 1 : 0);
    p.wrong = r.packets_with_errors;
    // The counts are unsigned, so when more was read than sent the difference is held at 0 and the
    // flag records the oddity instead.
    p.more_read_than_sent = p.read > p.sent;
    p.not_read = p.more_read_than_sent ? 0 : p.sent - p.read;
    // Must follow the lines above, since bad() works from wrong, not_read and sent. With 100 sent,
    // 97 read and 4 of those wrong, 3 were not read and the rate is 7 of 100.
    p.per = rate_of(p.bad(), p.sent);
    return p;
}

namespace {

// Bytes, and not one line of the program, not even one cut short.
bool not_a_log(const Summary& s) {
    // An empty input has no bytes and so is not turned away here, and a single cut line is enough
    // to accept a log.
    return s.bytes != 0 && s.known_lines == 0 && s.cut_lines == 0;
}

// Any role but Rx comes out as a transmitter's, so call it only once the role is known to be Rx or
// Tx.
const char* role_of_log(const Summary& s) {
    return s.role == Role::Rx ? "a receiver's log" : "a transmitter's log";
}

} // namespace

// Returns the first problem found. The first test applies to a lone log too; the others need a
// pair.
std::string input_problem(const BoardInput& in) {
    for (const LogInput* l : {in.tx ? &*in.tx : nullptr, &in.log}) {
        if (l && not_a_log(*l->summary)) {
            return l->name + " is not a K2780 log (not one line of k2780-rx or k2780-tx in " +
                   counted(l->summary->lines, "line", "lines") + ")";
        }
    }
    if (!in.tx) {
        return "";
    }
    const Summary& t = *in.tx->summary;
    const Summary& r = *in.log.summary;
    const std::string& tn = in.tx->name;
    const std::string& rn = in.log.name;
    const std::string pair = "--tx " + tn + " " + rn + ": ";
    // Comes before the roles are compared, because a log with lines of both sides has no single
    // role to compare.
    for (const LogInput* l : {&*in.tx, &in.log}) {
        if (l->summary->role_conflict) {
            return pair + l->name + " holds lines of both a receiver and a transmitter";
        }
    }
    if (t.role == Role::Rx && r.role == Role::Tx) {
        return pair + tn + " is a receiver's log and " + rn +
               " a transmitter's; the transmitter's goes first: --tx " + rn + " " + tn;
    }
    if (t.role == Role::Tx && r.role == Role::Tx) {
        return pair + "both are transmitters' logs; " + rn + " must be the receiver's";
    }
    if (t.role == Role::Rx && r.role == Role::Rx) {
        return pair + "both are receivers' logs; " + tn + " must be the transmitter's";
    }
    // The combinations of two known roles are dealt with above, so here and in the next test the
    // other log's role is unknown. A log of unknown role is no problem in itself: it passes beside
    // one in its right place.
    if (t.role == Role::Rx) {
        return pair + tn + " is " + role_of_log(t) + "; --tx takes the transmitter's log";
    }
    if (r.role == Role::Tx) {
        return pair + rn + " is " + role_of_log(r) + "; the log after --tx " + tn +
               " must be the receiver's";
    }
    return "";
}

// The summary must not be null, as it is dereferenced at once; the timeline may be.
LogReport build_log(const LogInput& in) {
    LogReport r;
    r.name = in.name;
    r.compression = in.compression;
    r.logged = in.logged;
    r.summary = in.summary;
    r.timeline = in.timeline;
    const Summary& s = *in.summary;
    r.role = s.role;
    r.state = to_string(s.state);
    if (!s.state_detail.empty()) {
        r.state += " (" + s.state_detail + ")";
    }
    r.counts = s.totals();
    r.per = rate_of(r.counts.packets_with_errors, r.counts.packets);
    r.ber = rate_of(r.counts.bit_errors, r.counts.packets * kPayloadBits);
    // Bound by reference on purpose: bringup_report stores the address of b, and a copy would be
    // gone after each turn of the loop.
    for (const BringUp& b : s.records) {
        r.bringups.push_back(bringup_report(b, false, s));
    }
    // The open bring-up goes in last, so that ends_of, which always keeps the last entry, shows
    // how the log ends.
    if (s.has_current) {
        r.bringups.push_back(bringup_report(s.current, true, s));
    }
    r.bringup_ends = ends_of(r.bringups, s.records_omitted);
    r.anomalies = anomalies_of(s, r.counts);
    r.time = time_of(in.timeline, r.counts.packets);
    return r;
}

// A pair takes its packet figures from the pairing, while a lone log gets its figures from
// figures_of.
BoardReport build_board(const BoardInput& in, const Limits& limits) {
    BoardReport b;
    b.label = in.label;
    b.log = build_log(in.log);
    b.name = in.label.empty() ? b.log.name : in.label;
    const Summary& s = *in.log.summary;
    b.resets = s.resets;
    b.end_state = to_string(s.state);
    if (in.tx) {
        b.tx = build_log(*in.tx);
        const Summary& t = *in.tx->summary;
        b.pairing = pair_logs(t, s);
        b.role = "pair";
        b.figures.packets_what = "packets sent";
        b.figures.packets = b.pairing->sent;
        b.figures.wrong = b.pairing->bad();
        // Packets are judged against what was sent, but bits only against what the receiver read:
        // a packet that never arrived has no bits to compare, and so worsens the packet rate and
        // not the bit rate.
        b.figures.bit_errors = b.log.counts.bit_errors;
        b.figures.bits = b.log.counts.packets * kPayloadBits;
        b.per = b.pairing->per;
        b.resets += t.resets;
        // The receiver's state stands alone when both logs end alike; otherwise the transmitter's
        // is added in brackets.
        if (t.state != s.state) {
            b.end_state += " (transmitter: " + std::string(to_string(t.state)) + ")";
        }
    } else {
        b.role = to_string(s.role);
        b.figures = figures_of(s);
        // Without a packet error rate, per and ber keep n at 0, so they count as unknown and not
        // as zero errors.
        if (!b.figures.no_per) {
            b.per = rate_of(b.figures.wrong, b.figures.packets);
        }
    }
    if (!b.figures.no_per) {
        b.ber = rate_of(b.figures.bit_errors, b.figures.bits);
    }
    // Has to stay last: it reads the figures and, through logs_of, the log reports set above.
    b.verdict = check(limits, b.figures, logs_of(b));
    return b;
}

// Boards keep the order of the input. The date is handed in, so building the report does not read
// the clock.
Report build_report(const std::vector<BoardInput>& boards, const Limits& limits,
                    const std::string& date, const std::string& version) {
    Report r;
    r.date = date;
    r.version = version;
    r.limits = limits;
    for (const BoardInput& b : boards) {
        r.boards.push_back(build_board(b, limits));
    }
    return r;
}

bool Report::passed() const {
    // With no boards at all this is true.
    return std::all_of(boards.begin(), boards.end(),
                       [](const BoardReport& b) { return b.verdict.passed; });
}

std::vector<std::string> Report::failures() const {
    std::vector<std::string> out;
    for (const BoardReport& b : boards) {
        for (const std::string& f : b.verdict.failures) {
            // A line that opens with the board's name needs it not twice.
            const bool named = f.compare(0, b.name.size(), b.name) == 0;
            // The name is put in front only when there are several boards to tell apart.
            out.push_back(boards.size() > 1 && !named ? b.name + ": " + f : f);
        }
    }
    return out;
}

} // namespace logstat
