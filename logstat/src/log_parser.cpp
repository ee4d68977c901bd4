// Line classifier and state machine for link test logs. The classifier
// compares fixed prefixes and decodes hex digits; it never allocates.
// A receiver log is nearly all the same few lines, packet after packet; they
// take fast paths that check whole blocks of text with word compares: the
// lines that open a packet, its 64 byte lines against the text of a packet
// received without error (only the lines that differ are decoded), and the
// line that closes it. Anything else, or anything not quite as expected,
// goes line by line through classify().
#include "log_parser.h"

#include <cstring>

#include "k2780.h"

namespace logstat {

namespace {

using line_format::hex_digit;
using line_format::kRxByteText;
using line_format::kRxFinishedText;

inline int hexval(char c) {
    return hex_digit(c);
}

constexpr std::string_view kRxByte = kRxByteText;
constexpr std::string_view kRxFinished = kRxFinishedText;

// Makes raw input printable. The backslash is escaped too, so a "\x" in the result is always an
// escape. The limit is tested before each input byte, so an escape can overshoot it: 119
// characters plus one escape make 123, and then the dots follow.
std::string sanitize(const char* p, std::size_t n, std::size_t max_out = 120) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n && out.size() < max_out; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    if (out.size() >= max_out) {
        out += "...";
    }
    return out;
}

bool valid_utf8(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        // The lead byte gives the length of the sequence: E2 82 AC starts with 1110, so two
        // continuation bytes of the form 10xxxxxx must follow. 0 marks a byte that cannot lead.
        std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // C0 and C1 could only start overlong forms and bytes above F4 would pass the end of
        // Unicode. A sequence that runs past the end of the text fails as well, before its bytes
        // are read.
        if (len == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4 || i + len > n) {
            return false;
        }
        for (std::size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

// Eight bytes of text as one word, as load() reads them on a little-endian
// machine. On a big-endian one the compares with these fail and the lines
// take the slow path: slower, never different.
constexpr uint64_t word(const char* s) {
    uint64_t w = 0;
    // From the last character to the first, so that s[0] ends up in the lowest byte, where a
    // little-endian load puts it.
    for (int i = 7; i >= 0; i--) {
        w = w << 8 | static_cast<unsigned char>(s[i]);
    }
    return w;
}

inline uint64_t load(const char* p) {
    uint64_t w;
    // memcpy because p may have any alignment. Eight bytes must be readable there; callers check
    // the length first.
    std::memcpy(&w, p, 8);
    return w;
}

// "Received Data:0xHH\n" as a whole, from a buffer with at least 19 bytes.
inline bool fast_rx_byte(const char* p, uint8_t& value) {
    static constexpr uint64_t kW0 = word("Received");
    static constexpr uint64_t kW1 = word(" Data:0x");
    // The two words cover bytes 0 to 15 and the line end is byte 18, which leaves just the two
    // digits to check. A line ended by "\r\n" fails here and is taken by line().
    if (load(p) != kW0 || load(p + 8) != kW1 || p[18] != '\n') {
        return false;
    }
    int h = hexval(p[16]), l = hexval(p[17]);
    // A negative result for either digit keeps the sign bit set in the OR, so one test serves
    // both.
    if ((h | l) < 0) {
        return false;
    }
    value = static_cast<uint8_t>(h << 4 | l);
    return true;
}

// The number of set bits for each byte value, worked out at compile time. Indexed with the XOR of
// a received and an expected byte it gives the wrong bits: v[0x05] is 2.
struct PopTable {
    uint8_t v[256];
    constexpr PopTable() : v() {
        for (int i = 0; i < 256; i++) {
            v[i] = static_cast<uint8_t>((i & 1) + (i >> 1 & 1) + (i >> 2 & 1) + (i >> 3 & 1) +
                                        (i >> 4 & 1) + (i >> 5 & 1) + (i >> 6 & 1) + (i >> 7 & 1));
        }
    }
};
constexpr PopTable kPop;

constexpr std::size_t kRxByteLine = 19; // "Received Data:0xHH\n"
// 64 lines of 19 bytes are 1216 bytes, which is also 19 blocks of 64, so fast_packet() can go
// through it in whole blocks with no rest.
constexpr std::size_t kPacketText = kPayloadLen * kRxByteLine;

// The byte lines of a packet received without error, as the program prints
// them.
struct PacketImage {
    char text[kPacketText];
    PacketImage() : text() {
        static const char digits[] = "0123456789ABCDEF";
        for (unsigned k = 0; k < kPayloadLen; k++) {
            char* p = text + k * kRxByteLine;
            // The prefix fills bytes 0 to 15; the fixed places of the digits and the line end
            // below depend on that length.
            std::memcpy(p, kRxByte.data(), kRxByte.size());
            p[16] = digits[PN9_Tab[k] >> 4];
            p[17] = digits[PN9_Tab[k] & 15];
            p[18] = '\n';
        }
    }
};
// PN9_Tab is constant-initialised, so it is there before this is built.
const PacketImage kPn9Image;

// The lines that open a packet in the receiver's loop: the reset check, its
// value (the two hex digits at kStartValueAt) free; the receive strobe; the
// wait for the busy line; the strobe that reads the FIFO.
constexpr std::string_view kPacketStart = "Read Address:0x67,Value:0x..\n"
                                          "Send CMD:0xC0\n"
                                          "Receiving Rx Data\n"
                                          "Send CMD:0xF0\n";
constexpr std::size_t kStartValueAt = 26;
// Words of kPacketStart that cover all of it but the value.
struct StartWords {
    static constexpr std::size_t n = 10;
    // The words may overlap. The one at 18 ends at byte 25, just before the value at 26 and 27,
    // and the one at 28 starts right after it. The last is counted from the end, 75 - 8 = 67, so
    // that no load reads past the block.
    std::size_t at[n] = {0, 8, 16, 18, 28, 36, 44, 52, 60, kPacketStart.size() - 8};
    uint64_t w[n] = {};
    constexpr StartWords() {
        for (std::size_t i = 0; i < n; i++) {
            w[i] = word(kPacketStart.data() + at[i]);
        }
    }
    // Every byte is compared but the two of the value.
    constexpr bool cover_all_but_the_value() const {
        for (std::size_t b = 0; b < kPacketStart.size(); b++) {
            bool covered = false;
            for (std::size_t i = 0; i < n; i++) {
                covered = covered || (at[i] <= b && b < at[i] + 8);
            }
            const bool value = b == kStartValueAt || b == kStartValueAt + 1;
            // Fails both for a text byte that no word covers and for a value byte that one does.
            // The test for '.' ties kStartValueAt to the text, so a change of wording that moves
            // the value stops the build.
            if (covered == value || (value && kPacketStart[b] != '.')) {
                return false;
            }
        }
        return true;
    }
};
constexpr StartWords kStartWords;
static_assert(kStartWords.cover_all_but_the_value(), "the word compares leave a gap");

// Reads carry the read bit in Line::reg, so on_read() compares with these, while on_write()
// compares with the plain register numbers.
constexpr uint8_t kRegLvrRead = RF_REG_LVR | RF_READ_BIT;
constexpr uint8_t kRegCalCtrlRead = RF_REG_CAL_CTRL | RF_READ_BIT;
constexpr uint8_t kRegGroupResultRead = 0x26 | RF_READ_BIT;
constexpr uint8_t kRegCalResultRead = 0x23 | RF_READ_BIT;
constexpr uint8_t kCalFailBit = 0x10;
constexpr uint8_t kTrimReadPage = 9;
constexpr uint8_t kTrimReadEnable = 0xA0;

} // namespace

// InProgress has no case of its own and comes out as "incomplete".
const char* to_string(Outcome o) {
    switch (o) {
    case Outcome::Ok:
        return "ok";
    case Outcome::IdCheckFailed:
        return "id_check_failed";
    case Outcome::TrimRefused:
        return "trim_refused";
    case Outcome::CalibrationFailed:
        return "calibration_failed";
    default:
        return "incomplete";
    }
}

const char* to_string(Stage s) {
    switch (s) {
    case Stage::Joined:
        return "joined";
    case Stage::Reset:
        return "reset";
    case Stage::IdWritten:
        return "identity_written";
    case Stage::IdRead:
        return "identity_read";
    case Stage::IdFailed:
        return "identity_failed";
    case Stage::Config:
        return "configuration";
    case Stage::Trim:
        return "trim";
    case Stage::Calibration:
        return "calibration";
    case Stage::LinkSetup:
        return "link_setup";
    case Stage::Loop:
        return "packet_loop";
    }
    return "unknown";
}

const char* to_string(EndState s) {
    switch (s) {
    case EndState::Empty:
        return "empty";
    case EndState::Running:
        return "running";
    case EndState::WaitingForBusyLine:
        return "waiting_for_busy_line";
    case EndState::WaitingForCalibration:
        return "waiting_for_calibration";
    case EndState::InBringup:
        return "in_bringup";
    case EndState::IdleAfterIdCheck:
        return "idle_after_id_check";
    case EndState::IdleAfterCalibration:
        return "idle_after_calibration";
    case EndState::IdleAfterTrim:
        return "idle_after_trim";
    case EndState::StartupFailure:
        return "startup_failure";
    case EndState::CutMidPacket:
        return "cut_mid_packet";
    }
    return "unknown";
}

const char* to_string(CalStep c) {
    switch (c) {
    case CalStep::Main:
        return "main";
    case CalStep::Group:
        return "channel_group";
    case CalStep::Final:
        return "final_check";
    default:
        return "none";
    }
}

// sink may be null: packet_done() tests it before each use. The pointer is kept, so the sink must
// live as long as input is fed.
Parser::Parser(PacketSink* sink) : sink_(sink) {}

// Finishes the line held over from the last call, then tries the fast paths at each line start and
// falls back to line(). An unfinished tail is copied into carry_, so the caller may reuse its
// buffer afterwards.
void Parser::feed(const char* data, std::size_t size) {
    s_.bytes += size;
    const char* p = data;
    const char* const end = data + size;
    if (carry_len_ != 0 || carry_overlong_) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size));
        const char* stop = nl ? nl : end;
        std::size_t take = static_cast<std::size_t>(stop - p);
        // carry_ holds kMaxLine bytes. What goes beyond is dropped and the flag remembers it, so a
        // very long line costs no more memory, however many chunks it spans.
        if (carry_len_ + take > kMaxLine) {
            take = kMaxLine - carry_len_;
            carry_overlong_ = true;
        }
        std::memcpy(carry_.data() + carry_len_, p, take);
        carry_len_ += take;
        if (!nl) {
            return;
        }
        // For an overlong line the length kMaxLine + 1 is just a signal: line() tests for it first
        // and then reads no more than kMaxLine bytes.
        line(carry_.data(), carry_overlong_ ? kMaxLine + 1 : carry_len_, false);
        carry_len_ = 0;
        carry_overlong_ = false;
        p = nl + 1;
    }
    while (p < end) {
        uint8_t value;
        // The fast paths skip event(): only where that decides nothing more.
        const bool fast =
            !last_was_startup_failure_ && !(s_.has_current && s_.current.stage == Stage::Trim);
        // fast_packet() overwrites the packet's counters, so no byte may have been taken yet. A
        // packet split between two chunks fails the size test and goes byte line by byte line,
        // with the same counts.
        if (fast && pkt_open_ && pkt_bytes_ == 0 &&
            static_cast<std::size_t>(end - p) >= kPacketText && fast_packet(p)) {
            p += kPacketText;
            continue;
        }
        // The length comes first because fast_rx_byte() reads up to p[18].
        if (fast && end - p >= 19 && fast_rx_byte(p, value)) {
            s_.lines++;
            s_.known_lines++;
            rx_byte(value);
            p += 19;
            continue;
        }
        // These two go through event() as they are: they need no condition.
        if (*p == 'R' && static_cast<std::size_t>(end - p) >= kPacketStart.size() &&
            fast_packet_start(p)) {
            p += kPacketStart.size();
            continue;
        }
        std::size_t used;
        if (*p == 'F' && fast_packet_end(p, end, used)) {
            p += used;
            continue;
        }
        // No fast path took the line. A complete one is classified in place, without a copy; one
        // without its end waits in carry_ for the next call.
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (!nl) {
            std::size_t rest = static_cast<std::size_t>(end - p);
            if (rest > kMaxLine) {
                rest = kMaxLine;
                carry_overlong_ = true;
            }
            std::memcpy(carry_.data(), p, rest);
            carry_len_ = rest;
            return;
        }
        line(p, static_cast<std::size_t>(nl - p), false);
        p = nl + 1;
    }
}

// Ends the input with at_end set, so that a partial line can count as cut and not as unknown. With
// nothing carried it does nothing, and a second call is harmless.
void Parser::end_of_file() {
    if (carry_len_ != 0 || carry_overlong_) {
        line(carry_.data(), carry_overlong_ ? kMaxLine + 1 : carry_len_, true);
        carry_len_ = 0;
        carry_overlong_ = false;
    }
}

void Parser::line(const char* p, std::size_t n, bool at_end) {
    s_.lines++;
    // An overlong line is counted and sampled but never reaches event(), so it changes no state of
    // the bring-up.
    if (n > kMaxLine) {
        s_.overlong_lines++;
        unknown(p, kMaxLine);
        return;
    }
    if (n != 0 && p[n - 1] == '\r') {
        n--;
        s_.crlf_lines++;
    }
    // One input line can hold several log lines, each taken in turn. s_.lines counts it once, and
    // known_lines goes up for the first part alone, so a line with a known start and an unknown
    // rest is in both counts.
    for (bool glued_part = false;; glued_part = true) {
        std::string_view text(p, n);
        Line l = classify(text);
        if (l.kind == LineKind::Unknown) {
            // At the end of input, text that could still have become a known line is a cut line,
            // not an unknown one.
            if (at_end && is_known_prefix(text)) {
                s_.cut_lines++;
                s_.cut_at_end = sanitize(p, n);
                // A byte line cut short leaves its packet cut short.
                synced_ = true;
                return;
            }
            unknown(p, n);
            return;
        }
        if (!glued_part) {
            s_.known_lines++;
        }
        if (l.cut) {
            s_.cut_lines++;
            // Kept only for the last part: a cut frame with more text behind it is not where the
            // input ends.
            if (at_end && l.glued == 0) {
                s_.cut_at_end = sanitize(p, n);
            }
        }
        event(l);
        // glued is where the next part starts, or 0 if there is none: with n = 40 and glued = 25
        // the loop goes round again with 15 bytes.
        if (l.glued == 0) {
            return;
        }
        // Text that followed a frame left open: another line on the same line.
        p += l.glued;
        n -= l.glued;
    }
}

void Parser::unknown(const char* p, std::size_t n) {
    s_.unknown_lines++;
    if (!valid_utf8(reinterpret_cast<const unsigned char*>(p), n)) {
        s_.non_utf8_lines++;
    }
    // Each unknown line is counted, but the samples stop at kMaxSamples so that a foreign file
    // cannot fill memory. line() has already raised s_.lines, so it is the number of this line.
    if (s_.unknown_samples.size() < kMaxSamples) {
        s_.unknown_samples.push_back({s_.lines, sanitize(p, n)});
    }
}

// The first known role stays. A later line of the other role does not replace it but sets
// role_conflict.
void Parser::note_role(Role r) {
    if (r == Role::Unknown) {
        return;
    }
    if (s_.role == Role::Unknown) {
        s_.role = r;
    } else if (s_.role != r) {
        s_.role_conflict = true;
    }
}

// Handlers get their bring-up from here, so a log that starts in the middle of a run still has one
// to count into: it is opened as partial.
BringUp& Parser::cur() {
    if (!s_.has_current) {
        start_bringup(true);
    }
    return s_.current;
}

void Parser::start_bringup(bool partial) {
    // Read before seen_bringup_ is set below. A partial bring-up that comes first gets index 0 and
    // is not counted, so the first one whose start is in the log is number 1. A partial one later
    // on is numbered like the others.
    const bool first = !seen_bringup_;
    // Closed first, because s_.current is overwritten further down and its counts would be lost.
    if (s_.has_current) {
        close_bringup(EndedBy::NextRun);
    }
    BringUp b;
    b.partial = partial;
    if (partial && first) {
        b.index = 0;
    } else {
        b.index = ++s_.bringups;
    }
    b.first_line = s_.lines;
    b.last_line = s_.lines;
    b.stage = partial ? Stage::Joined : Stage::Reset;
    // After a reset write the program's packet count is taken to start with the log's. A partial
    // bring-up must learn the offset from its first finish line, in on_rx_finished().
    b.count_synced = !partial;
    s_.current = b;
    s_.has_current = true;
    seen_bringup_ = true;
    reset_pending_ = false;
    rx_waiting_ = tx_waiting_ = tx_loaded_ = false;
    pkt_open_ = false;
}

// Needs a current bring-up. Settling the trim and dropping an open packet both change s_.current,
// so they come before its counts are added to s_.closed and its record is copied.
void Parser::close_bringup(EndedBy how) {
    settle_trim();
    BringUp& b = s_.current;
    if (pkt_open_) {
        drop_open_packet();
    }
    b.ended_by = how;
    b.last_line = s_.lines;
    s_.closed += b.counts;
    // Past the limit only the record is left out; the counts have already gone into s_.closed, so
    // the totals stay complete.
    if (s_.records.size() < kMaxBringupRecords) {
        s_.records.push_back(b);
    } else {
        s_.records_omitted++;
    }
    s_.has_current = false;
    rx_waiting_ = tx_waiting_ = tx_loaded_ = false;
}

void Parser::settle_trim() {
    if (!s_.has_current) {
        return;
    }
    BringUp& b = s_.current;
    // The trim was restored but no page was written after it: the trim was refused. An outcome
    // already set is left alone, so calling this again from event(), close_bringup() or finish()
    // changes nothing.
    if (b.stage == Stage::Trim && b.trim_restored && b.trim_pages_mask == 0 &&
        b.outcome == Outcome::InProgress) {
        b.outcome = Outcome::TrimRefused;
    }
}

void Parser::drop_open_packet() {
    // Byte lines are missing: the program counted the packet, the log
    // cannot say how wrong it was.
    pkt_open_ = false;
    if (s_.has_current) {
        s_.current.counts.short_packets++;
    }
}

void Parser::event(const Line& l) {
    if (l.kind == LineKind::StartupInitFail || l.kind == LineKind::StartupSpiFail) {
        on_startup_failure();
        return;
    }
    last_was_startup_failure_ = false;
    // A log may begin inside a packet. Until some other known line has come, rx_byte_slow() counts
    // stray byte lines as leading_bytes, not as unexpected.
    if (l.kind != LineKind::RxByte) {
        synced_ = true;
    }
    // The trim pages follow the restore; any other line ends them.
    if (s_.has_current && s_.current.stage == Stage::Trim && s_.current.trim_restored &&
        !(l.kind == LineKind::RegWrite &&
          (l.reg == RF_REG_PAGE_SELECT || l.reg == RF_REG_TRIM_PAGES))) {
        // Before dispatch(), because the line may move the bring-up to another stage, and
        // settle_trim() acts only in Stage::Trim.
        settle_trim();
    }
    dispatch(l);
    // Tested again because dispatch() may have closed the bring-up. Byte lines are left out;
    // packet_done() sets last_line once the packet is full.
    if (s_.has_current && l.kind != LineKind::RxByte) {
        s_.current.last_line = s_.lines;
    }
}

// One handler for each kind of line.
void Parser::dispatch(const Line& l) {
    switch (l.kind) {
    case LineKind::RegWrite:
        // Handled apart from the other writes: cur() would first open a partial bring-up when
        // there is none.
        if (l.reg == RF_REG_RESET) {
            start_bringup(false);
            return;
        }
        on_write(cur(), l);
        break;
    case LineKind::FifoLength:
        // Called for its effect alone: the line shows that a run is under way.
        cur();
        break;
    case LineKind::IdWrite:
        on_id_write(cur(), l);
        break;
    case LineKind::IdRead:
        on_id_read(cur(), l);
        break;
    case LineKind::IdCheckFail:
        on_id_check_fail(cur());
        break;
    case LineKind::ConfigStart:
        on_config_start(cur());
        break;
    case LineKind::ConfigFinish:
        on_config_finish(cur());
        break;
    case LineKind::InitDone:
        note_role(l.role);
        on_init_done(cur());
        break;
    case LineKind::GioDone:
        note_role(l.role);
        cur().stage = Stage::LinkSetup;
        break;
    case LineKind::FifoChannelDone:
        note_role(l.role);
        cur().stage = Stage::Loop;
        break;
    case LineKind::TxLoaded:
    case LineKind::TxSending:
    case LineKind::TxFinished:
        note_role(Role::Tx);
        on_tx_progress(cur(), l.kind);
        break;
    case LineKind::RxReceiving:
        note_role(Role::Rx);
        // Must come before the flag is set, since opening a bring-up clears rx_waiting_.
        cur();
        rx_waiting_ = true;
        break;
    case LineKind::RxByte:
        rx_byte(l.value);
        break;
    case LineKind::RxFinished:
        note_role(Role::Rx);
        on_rx_finished(cur(), l.count);
        break;
    case LineKind::RegRead:
        on_read(cur(), l);
        break;
    case LineKind::Strobe:
        on_strobe(cur(), l.reg);
        break;
    default:
        break;
    }
}

// The failure belongs to a new start, so the bring-up before it is closed. The flag makes
// end_state() report the failure unless another known line follows.
void Parser::on_startup_failure() {
    if (s_.has_current) {
        close_bringup(EndedBy::NextRun);
    }
    s_.startup_failures++;
    last_was_startup_failure_ = true;
    synced_ = true;
}

void Parser::on_id_write(BringUp& b, const Line& l) {
    b.id_written = true;
    b.id_sent = l.code;
    b.stage = Stage::IdWritten;
}

void Parser::on_id_read(BringUp& b, const Line& l) {
    b.id_read = true;
    b.id_back = l.code;
    b.stage = Stage::IdRead;
}

void Parser::on_id_check_fail(BringUp& b) {
    b.stage = Stage::IdFailed;
    b.outcome = Outcome::IdCheckFailed;
}

void Parser::on_config_start(BringUp& b) {
    b.stage = Stage::Config;
    // Counted anew in on_write(); end_state() shows it against kConfigWrites if the log stops
    // here.
    b.config_writes = 0;
}

void Parser::on_config_finish(BringUp& b) {
    b.config_done = true;
    b.stage = Stage::Trim;
}

void Parser::on_init_done(BringUp& b) {
    // A failure already recorded stays, and a repeated line does not count the same bring-up as ok
    // twice.
    if (b.outcome == Outcome::InProgress) {
        b.outcome = Outcome::Ok;
        s_.bringups_ok++;
    }
    b.cal_wait_open = false;
    b.stage = Stage::LinkSetup;
}

void Parser::on_tx_progress(BringUp& b, LineKind kind) {
    switch (kind) {
    case LineKind::TxLoaded:
        // Stays set until the packet is finished or a new FIFO load starts. A reset found while it
        // is set counts the packet as not sent, in on_read().
        tx_loaded_ = true;
        break;
    case LineKind::TxSending:
        tx_waiting_ = true;
        break;
    default: // TxFinished
        b.counts.tx_sent++;
        tx_waiting_ = false;
        tx_loaded_ = false;
        break;
    }
}

// The program's packet count against the packets in the log: the first one
// seen sets how many it counted before the log begins.
void Parser::on_rx_finished(BringUp& b, uint32_t count) {
    // An open packet here lacks byte lines. It is dropped first so that it counts as short in the
    // sum below, as the program counted it too.
    if (pkt_open_) {
        drop_open_packet();
    }
    const uint16_t shown = static_cast<uint16_t>(count);
    const uint64_t counted = b.counts.packets + b.counts.short_packets;
    if (!b.count_synced) {
        // The counts are compared modulo 65536. If the first line shows 500 and the log holds 3
        // packets, the offset is 497, and the next packet must show 4 + 497 = 501. With 2 shown
        // and 5 held the offset wraps to 65533, and 5 + 65533 is 2 again.
        b.packets_before_log = static_cast<uint16_t>(shown - counted);
        b.count_synced = true;
    } else if (static_cast<uint16_t>(counted + b.packets_before_log) != shown || count > 0xFFFFu) {
        b.counts.count_mismatches++;
    }
}

void Parser::on_write(BringUp& b, const Line& l) {
    switch (b.stage) {
    case Stage::Config:
        b.config_writes++;
        break;
    case Stage::Trim:
        if (l.reg == RF_REG_PAGE_SELECT) {
            b.trim_page_select = l.value;
        } else if (l.reg == RF_REG_TRIM_PAGES) {
            // The upper four bits of the last page select give the page. On page 9 a write with
            // both enable bits opens the trim and the next write restores it. After that a select
            // of 0x20 and a value of 0x5A set trim_pages[2] to 0x5A and bit 2 of the mask.
            const unsigned page = b.trim_page_select >> 4;
            if (page == kTrimReadPage && !b.trim_opened &&
                (l.value & kTrimReadEnable) == kTrimReadEnable) {
                b.trim_opened = true;
            } else if (page == kTrimReadPage && b.trim_opened && !b.trim_restored) {
                b.trim_restored = true;
            } else if (b.trim_restored && page < b.trim_pages.size()) {
                b.trim_pages_mask = static_cast<uint16_t>(b.trim_pages_mask | 1u << page);
                b.trim_pages[page] = l.value;
            }
        }
        break;
    case Stage::Calibration:
        // The value written is the mask of the bits to wait for; 0 means no wait. With a mask of
        // 0x02, on_read() goes on waiting after a read of 0x03 and stops at 0x01.
        if (l.reg == RF_REG_CAL_CTRL) {
            b.cal_wait_mask = l.value;
            b.cal_wait_open = l.value != 0;
            b.cal_polls = 0;
        } else if (l.reg == RF_REG_CHANNEL) {
            b.cal_channel = l.value;
            b.cal_step = CalStep::Group;
        }
        break;
    default:
        break;
    }
}

void Parser::on_read(BringUp& b, const Line& l) {
    if (l.cut) {
        return;
    }
    if (l.reg == kRegLvrRead) {
        // Any other value is the normal result of the reset check and changes nothing.
        if (l.value != RF_LVR_RESET_VALUE) {
            return;
        }
        s_.resets++;
        if (s_.reset_records.size() < kMaxBringupRecords) {
            s_.reset_records.push_back({s_.lines, b.index, b.counts.packets});
        }
        b.reset_line = s_.lines;
        // This and the reset record come before close_bringup(), which copies the counts into the
        // record and the totals and clears tx_loaded_.
        if (tx_loaded_) {
            b.counts.tx_not_sent++;
        }
        close_bringup(EndedBy::Reset);
        // Tells end_state() that a bring-up is due, as there is no current one now.
        // start_bringup() clears it.
        reset_pending_ = true;
        return;
    }
    // Results count only during calibration. After the first failure later reads are ignored, so
    // the step, channel and value of that failure stay.
    if (b.stage != Stage::Calibration || b.cal_failed) {
        return;
    }
    if (l.reg == kRegCalCtrlRead) {
        b.cal_polls++;
        if ((l.value & b.cal_wait_mask) == 0) {
            b.cal_wait_open = false;
        }
    } else if (l.reg == kRegGroupResultRead && b.cal_step == CalStep::Group) {
        // The result of a group is read after its wait, so the wait is over whether the group
        // passed or failed.
        b.cal_wait_open = false;
        if (l.value & kCalFailBit) {
            b.cal_failed = true;
            b.cal_failed_step = CalStep::Group;
            b.cal_failed_channel = b.cal_channel;
            b.cal_failed_value = l.value;
            b.outcome = Outcome::CalibrationFailed;
        }
    } else if (l.reg == kRegCalResultRead && b.cal_step == CalStep::Final) {
        if (l.value & kCalFailBit) {
            b.cal_failed = true;
            b.cal_failed_step = CalStep::Final;
            b.cal_failed_value = l.value;
            b.outcome = Outcome::CalibrationFailed;
        }
    }
}

void Parser::on_strobe(BringUp& b, uint8_t code) {
    switch (code) {
    case RF_STROBE_STANDBY:
        // Config is accepted as well as Trim, so calibration is noticed even if the line that ends
        // the configuration was not read. In later stages this strobe changes nothing.
        if (b.stage == Stage::Trim || b.stage == Stage::Config) {
            b.stage = Stage::Calibration;
            b.cal_step = CalStep::Main;
        }
        break;
    case RF_STROBE_CAL_DONE:
        if (b.stage == Stage::Calibration) {
            b.cal_step = CalStep::Final;
            b.cal_wait_open = false;
        }
        break;
    case RF_STROBE_RX:
        note_role(Role::Rx);
        // A new receive starts while byte lines of the last packet are missing, so that one counts
        // as short.
        if (pkt_open_) {
            drop_open_packet();
        }
        rx_waiting_ = true;
        break;
    case RF_STROBE_RX_FIFO:
        note_role(Role::Rx);
        if (pkt_open_) {
            drop_open_packet();
        }
        // pkt_diff_ is not cleared: each of its 64 entries is written before packet_done() reads
        // them.
        pkt_open_ = true;
        pkt_bytes_ = 0;
        pkt_wrong_bytes_ = 0;
        pkt_wrong_bits_ = 0;
        rx_waiting_ = false;
        break;
    case RF_STROBE_TX:
        note_role(Role::Tx);
        tx_waiting_ = true;
        break;
    case RF_STROBE_TX_FIFO:
        note_role(Role::Tx);
        tx_loaded_ = false;
        break;
    default:
        break;
    }
}

void Parser::rx_byte(uint8_t value) {
    if (pkt_open_) {
        // The bits that differ from the pattern: 0x0D where 0x0F is due gives 0x02, one wrong byte
        // and one wrong bit. Zero is stored too, since the array still holds the last packet.
        // pkt_bytes_ stays below kPayloadLen while a packet is open, because the last byte closes
        // it.
        const uint8_t d = static_cast<uint8_t>(value ^ PN9_Tab[pkt_bytes_]);
        pkt_diff_[pkt_bytes_] = d;
        if (d != 0) {
            pkt_wrong_bytes_++;
            pkt_wrong_bits_ += kPop.v[d];
        }
        if (++pkt_bytes_ == kPayloadLen) {
            packet_done();
        }
        return;
    }
    rx_byte_slow(value);
}

// The 64 byte lines of a packet, all in the buffer, compared with the text
// of the pattern 64 bytes at a time; the lines in a block that differs are
// decoded. Committed only when every line is well-formed.
bool Parser::fast_packet(const char* p) {
    const char* const image = kPn9Image.text;
    // Collected in locals, so that a return of false leaves the parser as it was and feed() can
    // take the same text line by line.
    std::array<uint8_t, kPayloadLen> diff{};
    unsigned wrong_bytes = 0, wrong_bits = 0;
    unsigned next = 0; // lines below it are checked
    for (std::size_t at = 0; at < kPacketText; at += 64) {
        uint64_t x = 0;
        for (std::size_t i = 0; i < 64; i += 8) {
            // The OR of the XORs is 0 only if all 64 bytes are equal.
            x |= load(p + at + i) ^ load(image + at + i);
        }
        if (x == 0) {
            continue;
        }
        const unsigned last = static_cast<unsigned>((at + 63) / kRxByteLine);
        unsigned k = static_cast<unsigned>(at / kRxByteLine);
        for (k = k < next ? next : k; k <= last; k++) {
            const char* const q = p + k * kRxByteLine;
            const char* const r = image + k * kRxByteLine;
            if (((load(q) ^ load(r)) | (load(q + 8) ^ load(r + 8)) |
                 (load(q + 11) ^ load(r + 11))) == 0) {
                continue;
            }
            uint8_t value;
            if (!fast_rx_byte(q, value)) {
                return false;
            }
            const uint8_t d = static_cast<uint8_t>(value ^ PN9_Tab[k]);
            diff[k] = d;
            wrong_bytes += d != 0;
            wrong_bits += kPop.v[d];
        }
        next = last + 1;
    }
    // Raised before packet_done(), which takes s_.lines as the last line of the bring-up.
    s_.lines += kPayloadLen;
    s_.known_lines += kPayloadLen;
    pkt_diff_ = diff;
    pkt_bytes_ = kPayloadLen;
    pkt_wrong_bytes_ = wrong_bytes;
    pkt_wrong_bits_ = wrong_bits;
    packet_done();
    return true;
}

void Parser::known_line(const Line& l) {
    // Counted before event(), because the handlers store s_.lines as the number of the line at
    // hand.
    s_.lines++;
    s_.known_lines++;
    event(l);
}

// The four lines of kPacketStart, from a buffer with all of them in it.
bool Parser::fast_packet_start(const char* p) {
    uint64_t x = 0;
    for (std::size_t i = 0; i < kStartWords.n; i++) {
        // Differences are gathered over the whole block and tested once; the usual case is a
        // match, and no state changes before the test.
        x |= load(p + kStartWords.at[i]) ^ kStartWords.w[i];
    }
    const int h = hexval(p[kStartValueAt]), l = hexval(p[kStartValueAt + 1]);
    if (x != 0 || (h | l) < 0) {
        return false;
    }
    Line read;
    read.kind = LineKind::RegRead;
    read.reg = kRegLvrRead;
    read.value = static_cast<uint8_t>(h << 4 | l);
    // The four lines pass through event() one by one, as if read singly. So a reset value in the
    // first closes the bring-up, and the strobe after it opens a partial one through cur().
    known_line(read);
    Line strobe;
    strobe.kind = LineKind::Strobe;
    strobe.reg = RF_STROBE_RX;
    known_line(strobe);
    Line wait;
    wait.kind = LineKind::RxReceiving;
    wait.role = Role::Rx;
    known_line(wait);
    strobe.reg = RF_STROBE_RX_FIFO;
    known_line(strobe);
    return true;
}

// "Finish RX n Data Packet\n" as rx_finished_line() takes it, ended in the
// buffer; used is its length.
bool Parser::fast_packet_end(const char* p, const char* end, std::size_t& used) {
    static constexpr uint64_t kW0 = word("Finish R");
    static constexpr std::string_view kTail = " Data Packet\n";
    const std::size_t avail = static_cast<std::size_t>(end - p);
    // The shortest line has one digit. The length is tested before the first load, which keeps the
    // reads inside the buffer.
    if (avail < kRxFinished.size() + 1 + kTail.size() || load(p) != kW0 || p[8] != 'X' ||
        p[9] != ' ') {
        return false;
    }
    std::size_t i = kRxFinished.size();
    // Ten digits are enough for the largest 32-bit count and cannot overflow the 64-bit n. An
    // eleventh digit makes the compare with the tail fail.
    const std::size_t digits_end = i + 10 < avail ? i + 10 : avail;
    uint64_t n = 0;
    while (i < digits_end && p[i] >= '0' && p[i] <= '9') {
        n = n * 10 + static_cast<unsigned>(p[i] - '0');
        i++;
    }
    // No digit, a count too large or another ending: line() decides about it. For "Finish RX 12
    // Data Packet\n" i goes from 10 to 12, the tail adds 13 and used becomes 25.
    if (i == kRxFinished.size() || n > 0xFFFFFFFFu || avail - i < kTail.size() ||
        std::memcmp(p + i, kTail.data(), kTail.size()) != 0) {
        return false;
    }
    Line l;
    l.kind = LineKind::RxFinished;
    l.count = static_cast<uint32_t>(n);
    known_line(l);
    used = i + kTail.size();
    return true;
}

void Parser::rx_byte_slow(uint8_t) {
    // Reached when no packet is open, which includes a byte line after the 64th. The value does
    // not matter, as there is no place in the pattern to compare it with.
    if (!synced_) {
        s_.leading_bytes++;
    } else {
        s_.unexpected_lines++;
    }
}

void Parser::packet_done() {
    // Closed before anything else, so that the full packet is not counted as short later on.
    pkt_open_ = false;
    BringUp& b = cur();
    b.last_line = s_.lines;
    b.counts.packets++;
    if (pkt_wrong_bytes_ != 0) {
        b.counts.packets_with_errors++;
        b.counts.bit_errors += pkt_wrong_bits_;
        // Mostly a bit or two in a packet: eight right bytes at a time.
        const char* const diff = reinterpret_cast<const char*>(pkt_diff_.data());
        for (unsigned w = 0; w < kPayloadLen; w += 8) {
            if (load(diff + w) == 0) {
                continue;
            }
            for (unsigned k = w; k < w + 8; k++) {
                unsigned d = pkt_diff_[k];
                while (d != 0) {
                    // Positions count from the first bit of the packet, MSB first: byte 2 with a
                    // difference of 0x41 has bits 6 and 0 wrong, which are positions 17 and 23.
                    // The loop ends at 0, for which __builtin_clz is undefined.
                    const unsigned bit = 31u - static_cast<unsigned>(__builtin_clz(d)); // 7 = MSB
                    s_.error_positions[k * 8 + (7 - bit)]++;
                    d &= ~(1u << bit);
                }
            }
        }
    }
    if (sink_) {
        // Runs on across bring-ups: with 100 packets in closed ones, the third of this one is
        // number 103.
        const uint64_t number = s_.closed.packets + b.counts.packets;
        sink_->packet({number, b.index, pkt_wrong_bytes_, pkt_wrong_bits_});
    }
}

EndState Parser::end_state(std::string& detail) const {
    if (s_.known_lines == 0 && s_.cut_lines == 0) {
        return EndState::Empty;
    }
    // Before the test for a current bring-up, because on_startup_failure() closes it and the
    // failure would be reported as Empty.
    if (last_was_startup_failure_) {
        return EndState::StartupFailure;
    }
    if (!s_.has_current) {
        if (reset_pending_) {
            detail = "a reset was detected; the log ends before the next bring-up";
            return EndState::InBringup;
        }
        return EndState::Empty;
    }
    const BringUp& b = s_.current;
    // The outcome goes before the stage: a failed calibration leaves the stage at Calibration, and
    // the program is then idle, not waiting.
    switch (b.outcome) {
    case Outcome::IdCheckFailed:
        return EndState::IdleAfterIdCheck;
    case Outcome::TrimRefused:
        return EndState::IdleAfterTrim;
    case Outcome::CalibrationFailed:
        return EndState::IdleAfterCalibration;
    default:
        break;
    }
    switch (b.stage) {
    case Stage::Calibration:
        if (b.cal_wait_open) {
            detail = b.cal_step == CalStep::Group ? "channel group " + std::to_string(b.cal_channel)
                                                  : std::string("main calibration");
            detail += ", register 0x02 read " + std::to_string(b.cal_polls) + " times";
            return EndState::WaitingForCalibration;
        }
        detail = "calibration";
        return EndState::InBringup;
    case Stage::Reset:
    case Stage::IdWritten:
    case Stage::IdRead:
    case Stage::IdFailed:
        detail = "identity check";
        return EndState::InBringup;
    case Stage::Config:
        detail = "configuration, " + std::to_string(b.config_writes) + " of " +
                 std::to_string(kConfigWrites) + " writes";
        return EndState::InBringup;
    case Stage::Trim:
        detail = "trim loading";
        return EndState::InBringup;
    case Stage::LinkSetup:
        detail = "link set-up";
        return EndState::InBringup;
    default:
        break;
    }
    // Only Joined and Loop get this far. An open packet says more about where the log stops than
    // the waiting flags, so it is tested first.
    if (pkt_open_) {
        detail = std::to_string(pkt_bytes_) + " of 64 bytes";
        return EndState::CutMidPacket;
    }
    if (rx_waiting_ || tx_waiting_) {
        return EndState::WaitingForBusyLine;
    }
    return EndState::Running;
}

void Parser::finish() {
    if (finished_) {
        return;
    }
    // The last partial line may still be an event, so it is taken before the state is judged. The
    // trim is settled next, so that end_state() sees a refusal.
    end_of_file();
    finished_ = true;
    settle_trim();
    // A packet open at the end is noted as cut and not counted as short. The current bring-up is
    // not closed either: it stays in s_.current, outside the records.
    if (pkt_open_) {
        s_.cut_packet = true;
        s_.cut_packet_bytes = pkt_bytes_;
    }
    s_.state_detail.clear();
    s_.state = end_state(s_.state_detail);
}

} // namespace logstat
