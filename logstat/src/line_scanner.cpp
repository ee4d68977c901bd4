// The line scanner: lines cut out of any chunking, classified, counted;
// the fast paths compare whole blocks of text built from the line formats.
#include "line_scanner.h"

#include <cstring>
#include <string>

#include "k2780.h"

namespace logstat {

namespace {

using line_format::hex_digit;
using line_format::kHexPrefix;
using line_format::kReadText;
using line_format::kReadValueText;
using line_format::kRxByteText;
using line_format::kRxFinishedTailText;
using line_format::kRxFinishedText;
using line_format::kRxReceivingText;
using line_format::kStrobeText;

constexpr std::string_view kRxByte = kRxByteText;
constexpr std::string_view kRxFinished = kRxFinishedText;
constexpr char kDigits[] = "0123456789ABCDEF";

std::string sanitize(const char* p, std::size_t n, std::size_t max_out = 120) {
    std::string out;
    for (std::size_t i = 0; i < n && out.size() < max_out; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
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
        std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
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

// Eight bytes of text as one word, as load_word() reads them on a little-endian
// machine. On a big-endian one the compares with these fail and the lines
// take the slow path: slower, never different.
constexpr uint64_t word(const char* s) {
    uint64_t w = 0;
    for (int i = 7; i >= 0; i--) {
        w = w << 8 | static_cast<unsigned char>(s[i]);
    }
    return w;
}

// A byte line: the two words of its start, its two hex digits, its end.
static_assert(kRxByte.size() == 16, "a byte line's start is two words");
constexpr std::size_t kRxByteLine = kRxByte.size() + 3; // "Received Data:0xHH\n"
constexpr std::size_t kPacketText = kPayloadLen * kRxByteLine;

// A byte line as a whole, from a buffer with at least kRxByteLine bytes.
inline bool fast_rx_byte(const char* p, uint8_t& value) {
    static constexpr uint64_t kW0 = word(kRxByte.data());
    static constexpr uint64_t kW1 = word(kRxByte.data() + 8);
    if (load_word(p) != kW0 || load_word(p + 8) != kW1 || p[kRxByteLine - 1] != '\n') {
        return false;
    }
    int h = hex_digit(p[16]), l = hex_digit(p[17]);
    if ((h | l) < 0) {
        return false;
    }
    value = static_cast<uint8_t>(h << 4 | l);
    return true;
}

// The byte lines of a packet received without error, as the program prints
// them.
struct PacketImage {
    char text[kPacketText];
    PacketImage() : text() {
        for (unsigned k = 0; k < kPayloadLen; k++) {
            char* p = text + k * kRxByteLine;
            std::memcpy(p, kRxByte.data(), kRxByte.size());
            p[16] = kDigits[PN9_Tab[k] >> 4];
            p[17] = kDigits[PN9_Tab[k] & 15];
            p[18] = '\n';
        }
    }
};
// PN9_Tab is constant-initialised, so it is there before this is built.
const PacketImage kPn9Image;

constexpr uint8_t kRegLvrRead = RF_REG_LVR | RF_READ_BIT;

// The lines that open a packet in the receiver's loop, put together from
// the line formats: the reset check, its value (the two hex digits at
// value_at) free; the receive strobe; the wait for the busy line; the
// strobe that reads the FIFO.
struct PacketStart {
    char text[128] = {};
    std::size_t size = 0;
    std::size_t value_at = 0;
    constexpr void add(std::string_view s) {
        for (char c : s) {
            text[size++] = c;
        }
    }
    constexpr void add_hex(uint8_t v) {
        add(kHexPrefix);
        text[size++] = kDigits[v >> 4];
        text[size++] = kDigits[v & 15];
    }
    constexpr PacketStart() {
        add(kReadText);
        add_hex(kRegLvrRead);
        add(kReadValueText);
        add(kHexPrefix);
        value_at = size;
        add("..\n");
        add(kStrobeText);
        add_hex(RF_STROBE_RX);
        add("\n");
        add(kRxReceivingText);
        add("\n");
        add(kStrobeText);
        add_hex(RF_STROBE_RX_FIFO);
        add("\n");
    }
};
constexpr PacketStart kPacketStart;

// Words that cover all of kPacketStart, masked over the value.
struct StartWords {
    static constexpr std::size_t n = (kPacketStart.size + 7) / 8;
    std::size_t at[n] = {};
    uint64_t w[n] = {};
    uint64_t mask[n] = {};
    constexpr StartWords() {
        for (std::size_t i = 0; i < n; i++) {
            at[i] = 8 * i + 8 <= kPacketStart.size ? 8 * i : kPacketStart.size - 8;
            for (std::size_t b = 0; b < 8; b++) {
                const std::size_t c = at[i] + b;
                if (c != kPacketStart.value_at && c != kPacketStart.value_at + 1) {
                    mask[i] |= uint64_t{0xFF} << (8 * b);
                }
            }
            w[i] = word(kPacketStart.text + at[i]) & mask[i];
        }
    }
};
constexpr StartWords kStartWords;
static_assert(kPacketStart.size >= 8 && kPacketStart.size <= sizeof kPacketStart.text);

// The end of a packet's line, after its count.
constexpr std::string_view kTailText = kRxFinishedTailText;
struct Tail {
    char text[32] = {};
    std::size_t n = 0;
    constexpr Tail() {
        for (char c : kTailText) {
            text[n++] = c;
        }
        text[n++] = '\n';
    }
    constexpr std::size_t size() const {
        return n;
    }
    const char* data() const {
        return text;
    }
};
constexpr Tail kTail;

} // namespace

void LineScanner::feed(const char* data, std::size_t size) {
    s_.bytes += size;
    const char* p = data;
    const char* const end = data + size;
    if (carry_len_ != 0 || carry_overlong_) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size));
        const char* stop = nl ? nl : end;
        std::size_t take = static_cast<std::size_t>(stop - p);
        if (carry_len_ + take > kMaxLine) {
            take = kMaxLine - carry_len_;
            carry_overlong_ = true;
        }
        std::memcpy(carry_.data() + carry_len_, p, take);
        carry_len_ += take;
        if (!nl) {
            return;
        }
        line(carry_.data(), carry_overlong_ ? kMaxLine + 1 : carry_len_, false);
        carry_len_ = 0;
        carry_overlong_ = false;
        p = nl + 1;
    }
    while (p < end) {
        uint8_t value;
        // The fast paths skip event(): only where that decides nothing more.
        const bool fast = t_.takes_fast_lines();
        if (fast && t_.expects_payload() && static_cast<std::size_t>(end - p) >= kPacketText &&
            fast_packet(p)) {
            p += kPacketText;
            continue;
        }
        if (fast && static_cast<std::size_t>(end - p) >= kRxByteLine && fast_rx_byte(p, value)) {
            s_.lines++;
            s_.known_lines++;
            t_.rx_byte(value);
            p += kRxByteLine;
            continue;
        }
        // These two go through event() as they are: they need no condition.
        if (*p == kPacketStart.text[0] && static_cast<std::size_t>(end - p) >= kPacketStart.size &&
            fast_packet_start(p)) {
            p += kPacketStart.size;
            continue;
        }
        std::size_t used;
        if (*p == kRxFinished[0] && fast_packet_end(p, end, used)) {
            p += used;
            continue;
        }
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

void LineScanner::end_of_file() {
    if (carry_len_ != 0 || carry_overlong_) {
        line(carry_.data(), carry_overlong_ ? kMaxLine + 1 : carry_len_, true);
        carry_len_ = 0;
        carry_overlong_ = false;
    }
}

void LineScanner::line(const char* p, std::size_t n, bool at_end) {
    s_.lines++;
    if (n > kMaxLine) {
        s_.overlong_lines++;
        unknown(p, kMaxLine);
        return;
    }
    if (n != 0 && p[n - 1] == '\r') {
        n--;
        s_.crlf_lines++;
    }
    for (bool glued_part = false;; glued_part = true) {
        std::string_view text(p, n);
        Line l = classify(text);
        if (l.kind == LineKind::Unknown) {
            if (at_end && is_known_prefix(text)) {
                s_.cut_lines++;
                s_.cut_at_end = sanitize(p, n);
                // A byte line cut short leaves its packet cut short.
                t_.cut_at_end();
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
            if (at_end && l.glued == 0) {
                s_.cut_at_end = sanitize(p, n);
            }
        }
        t_.event(l);
        if (l.glued == 0) {
            return;
        }
        // Text that followed a frame left open: another line on the same line.
        p += l.glued;
        n -= l.glued;
    }
}

void LineScanner::unknown(const char* p, std::size_t n) {
    s_.unknown_lines++;
    if (!valid_utf8(reinterpret_cast<const unsigned char*>(p), n)) {
        s_.non_utf8_lines++;
    }
    if (s_.unknown_samples.size() < kMaxSamples) {
        s_.unknown_samples.push_back({s_.lines, sanitize(p, n)});
    }
}

// The 64 byte lines of a packet, all in the buffer, compared with the text
// of the pattern 64 bytes at a time; the lines in a block that differs are
// decoded. Committed only when every line is well-formed.
bool LineScanner::fast_packet(const char* p) {
    const char* const image = kPn9Image.text;
    std::array<uint8_t, kPayloadLen> diff{};
    unsigned wrong_bytes = 0, wrong_bits = 0;
    unsigned next = 0; // lines below it are checked
    for (std::size_t at = 0; at < kPacketText; at += 64) {
        uint64_t x = 0;
        for (std::size_t i = 0; i < 64; i += 8) {
            x |= load_word(p + at + i) ^ load_word(image + at + i);
        }
        if (x == 0) {
            continue;
        }
        const unsigned last = static_cast<unsigned>((at + 63) / kRxByteLine);
        unsigned k = static_cast<unsigned>(at / kRxByteLine);
        for (k = k < next ? next : k; k <= last; k++) {
            const char* const q = p + k * kRxByteLine;
            const char* const r = image + k * kRxByteLine;
            if (((load_word(q) ^ load_word(r)) | (load_word(q + 8) ^ load_word(r + 8)) |
                 (load_word(q + 11) ^ load_word(r + 11))) == 0) {
                continue;
            }
            uint8_t value;
            if (!fast_rx_byte(q, value)) {
                return false;
            }
            const uint8_t d = static_cast<uint8_t>(value ^ PN9_Tab[k]);
            diff[k] = d;
            wrong_bytes += d != 0;
            wrong_bits += kBitsSet.v[d];
        }
        next = last + 1;
    }
    s_.lines += kPayloadLen;
    s_.known_lines += kPayloadLen;
    t_.payload(diff, wrong_bytes, wrong_bits);
    return true;
}

void LineScanner::known_line(const Line& l) {
    s_.lines++;
    s_.known_lines++;
    t_.event(l);
}

// The four lines of kPacketStart, from a buffer with all of them in it.
bool LineScanner::fast_packet_start(const char* p) {
    uint64_t x = 0;
    for (std::size_t i = 0; i < kStartWords.n; i++) {
        x |= (load_word(p + kStartWords.at[i]) ^ kStartWords.w[i]) & kStartWords.mask[i];
    }
    const std::size_t v = kPacketStart.value_at;
    const int h = hex_digit(p[v]), l = hex_digit(p[v + 1]);
    if (x != 0 || (h | l) < 0) {
        return false;
    }
    Line read;
    read.kind = LineKind::RegRead;
    read.reg = kRegLvrRead;
    read.value = static_cast<uint8_t>(h << 4 | l);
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
bool LineScanner::fast_packet_end(const char* p, const char* end, std::size_t& used) {
    static_assert(kRxFinished.size() >= 8, "one word of the line's start");
    static constexpr uint64_t kW0 = word(kRxFinished.data());
    const std::size_t avail = static_cast<std::size_t>(end - p);
    if (avail < kRxFinished.size() + 1 + kTail.size() || load_word(p) != kW0 ||
        std::memcmp(p + 8, kRxFinished.data() + 8, kRxFinished.size() - 8) != 0) {
        return false;
    }
    std::size_t i = kRxFinished.size();
    const std::size_t digits_end = i + 10 < avail ? i + 10 : avail;
    uint64_t n = 0;
    while (i < digits_end && p[i] >= '0' && p[i] <= '9') {
        n = n * 10 + static_cast<unsigned>(p[i] - '0');
        i++;
    }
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

} // namespace logstat
