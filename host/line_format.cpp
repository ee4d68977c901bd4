// The classifier of the program's lines. Each line is told by its first
// character and a fixed prefix, then its hex fields are decoded in place.
#include "host/line_format.h"

#include <cstring>

#include "k2780.h"

namespace line_format {

namespace {

constexpr std::string_view kWrite = "Sending data over SPI:Reg=";
// The text is compared byte for byte with the program's output, so it must keep the spelling the
// program prints.
constexpr std::string_view kValue = ",Vaule=";
constexpr std::string_view kSendFinish = "Send Finish";
constexpr std::string_view kIdSendFinish = ",ID Send Finish";
constexpr std::string_view kRead = kReadText;
constexpr std::string_view kReadValue = kReadValueText;
constexpr std::string_view kStrobe = kStrobeText;
constexpr std::string_view kIdRead = "Read ID Code=";
constexpr std::string_view kRxByte = kRxByteText;
constexpr std::string_view kRxFinished = kRxFinishedText;
constexpr std::string_view kRxFinishedTail = kRxFinishedTailText;
// The bytes outside ASCII are written as escapes, so the comparison does not depend on the
// encoding of this source file.
constexpr std::string_view kInitFail =
    "BCM2835 \xE5\x88\x9D\xE5\xA7\x8B\xE5\x8C\x96\xE5\xA4\xB1\xE6\x95\x97\xEF\xBC\x81";
constexpr std::string_view kSpiFail =
    "bcm2835_SPI_\xE5\x95\x9F\xE5\x8B\x95\xE5\xA4\xB1\xE6\x95\x97";

// A line without variable fields: classify() compares the whole text, then copies kind and role
// into its result. Role::Unknown marks a text that does not tell the two roles apart.
struct Fixed {
    std::string_view text;
    LineKind kind;
    Role role;
};

constexpr Fixed kFixed[] = {
    {"ID Check Fail", LineKind::IdCheckFail, Role::Unknown},
    {"Load Config Start", LineKind::ConfigStart, Role::Unknown},
    {"Load Config Finish", LineKind::ConfigFinish, Role::Unknown},
    {"RX_RF Init Finish", LineKind::InitDone, Role::Rx},
    {"TX_RF Init Finish", LineKind::InitDone, Role::Tx},
    {"RX_GIO1,2&CKO Setup Finish", LineKind::GioDone, Role::Rx},
    {"TX_GIO1,2&CKO Setup Finish", LineKind::GioDone, Role::Tx},
    {"RX_FIFO Len & channel Setup Finish", LineKind::FifoChannelDone, Role::Rx},
    {"TX_FIFO Len & channel Setup Finish", LineKind::FifoChannelDone, Role::Tx},
    {"write data to TXBuf Finish", LineKind::TxLoaded, Role::Tx},
    {"TX Data Sending", LineKind::TxSending, Role::Tx},
    {"Finish TX 1 Data packet", LineKind::TxFinished, Role::Tx},
    {kRxReceivingText, LineKind::RxReceiving, Role::Rx},
    {kInitFail, LineKind::StartupInitFail, Role::Unknown},
    {kSpiFail, LineKind::StartupSpiFail, Role::Unknown},
};

// Templates of every line, for recognising one cut short: 'H' stands for a
// hex digit, '#' for one or more decimal digits.
constexpr std::string_view kTemplates[] = {
    "Sending data over SPI:Reg=0xHH,Vaule=0xHH,Send Finish",
    "Sending data over SPI:Reg=0xHH,Vaule=0xHH,0xHH,Send Finish",
    "Sending data over SPI:Reg=0xHH,Vaule=0xHH,0xHH,0xHH,0xHH,0xHH,0xHH,0xHH,0xHH,ID Send Finish",
    "Read Address:0xHH,Value:0xHH",
    "Send CMD:0xHH",
    "Read ID Code=0xHH 0xHH 0xHH 0xHH 0xHH 0xHH 0xHH 0xHH ",
    "Received Data:0xHH",
    "Finish RX # Data Packet",
};

inline int hexval(char c) {
    return hex_digit(c);
}

bool starts_with(std::string_view s, std::string_view prefix) {
    // The size test comes first, so that memcmp never reads past the end of a shorter s.
    return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// "0xHH" at the front of s.
bool take_hex(std::string_view& s, uint8_t& out) {
    if (s.size() < 4 || s[0] != '0' || s[1] != 'x') {
        return false;
    }
    int h = hexval(s[2]), l = hexval(s[3]);
    // hex_digit() gives -1 for a bad digit, which has every bit set, so the OR is negative when
    // either digit is bad.
    if ((h | l) < 0) {
        return false;
    }
    out = static_cast<uint8_t>(h << 4 | l);
    // s moves on after a full match alone; on failure both s and out are as they were, which lets
    // callers try a field and go on from the same place.
    s.remove_prefix(4);
    return true;
}

// Expects text to start with kWrite, which classify() has checked. The number of values read and
// the register together choose the kind; a combination not listed here stays Unknown.
Line write_line(std::string_view text) {
    Line l;
    std::string_view s = text.substr(kWrite.size());
    uint8_t values[8];
    unsigned n = 0;
    if (!take_hex(s, l.reg) || l.reg > kMaxRegister || !starts_with(s, kValue)) {
        return l;
    }
    s.remove_prefix(kValue.size());
    if (!take_hex(s, values[n++])) {
        return l;
    }
    // Five characters are a comma and "0xHH". The '0' test ends the loop at ",Send Finish" and
    // ",ID Send Finish", and n < 8 keeps it inside values.
    while (n < 8 && s.size() >= 5 && s[0] == ',' && s[1] == '0') {
        // Read from a copy, so that a malformed value leaves s at its comma and the tail is
        // measured from there.
        std::string_view t = s.substr(1);
        if (!take_hex(t, values[n])) {
            break;
        }
        s = t;
        n++;
    }
    // Offset in text of the first character after the last value: 26 for the prefix, 4 for the
    // register, 7 for ",Vaule=" and 4 for one value give 41.
    const std::size_t tail_at = text.size() - s.size();
    if (n == 8 && l.reg == RF_REG_ID) {
        std::memcpy(l.code.data(), values, 8);
        l.kind = LineKind::IdWrite;
        if (s == kIdSendFinish) {
            return l;
        }
        // The text before the frame has no closing comma of its own.
        l.cut = true;
        // With eight values the offset is 76. A comma found there counts as part of the foreign
        // text, unlike in the shorter writes below.
        l.glued = s.empty() ? 0 : tail_at;
        return l;
    }
    if (n == 1) {
        l.kind = LineKind::RegWrite;
        l.value = values[0];
    } else if (n == 2 && l.reg == RF_REG_FIFO_LEN) {
        l.kind = LineKind::FifoLength;
        l.value = values[0];
        l.value2 = values[1];
    } else {
        return Line{};
    }
    if (s.empty() || s[0] != ',') {
        // A fresh Line drops the kind and values set above: without the comma after its values
        // this is not a write line, not even a cut one.
        return Line{};
    }
    s.remove_prefix(1);
    if (s == kSendFinish) {
        return l;
    }
    l.cut = true;
    // The comma was removed from s and belongs to this line, so foreign text starts one further
    // on: at 42 after a single value.
    l.glued = s.empty() ? 0 : tail_at + 1;
    return l;
}

Line read_line(std::string_view text) {
    Line l;
    std::string_view s = text.substr(kRead.size());
    // The bits above the six address bits must be exactly the read bit: 0x45 passes, 0x05 and 0xC5
    // do not. The stored reg keeps the read bit.
    if (!take_hex(s, l.reg) || (l.reg & ~kMaxRegister) != kReadBit) {
        return l;
    }
    l.kind = LineKind::RegRead;
    if (starts_with(s, kReadValue)) {
        std::string_view t = s.substr(kReadValue.size());
        if (take_hex(t, l.value)) {
            // The value and its newline are printed at once: anything after
            // them comes from elsewhere.
            l.glued = t.empty() ? 0 : text.size() - t.size();
            // cut stays false here even when glued is set, so a caller that wants a whole line and
            // nothing else must test both.
            return l;
        }
        l.cut = true;
        return l;
    }
    // The read address is printed before the frame, the value after it.
    l.cut = true;
    // For "Read Address:0x47" followed directly by other text, glued is 17, the length of the part
    // that belongs to this line.
    l.glued = s.empty() ? 0 : text.size() - s.size();
    return l;
}

Line id_read_line(std::string_view text) {
    Line l;
    std::string_view s = text.substr(kIdRead.size());
    for (unsigned i = 0; i < 8; i++) {
        // The blank is required after the eighth value too, so a whole line has 13 + 8 * 5 = 53
        // characters. On failure code may be partly filled while kind is Unknown, so kind must be
        // tested first.
        if (!take_hex(s, l.code[i]) || s.empty() || s[0] != ' ') {
            return l;
        }
        s.remove_prefix(1);
    }
    if (s.empty()) {
        l.kind = LineKind::IdRead;
    }
    return l;
}

Line rx_finished_line(std::string_view text) {
    Line l;
    std::string_view s = text.substr(kRxFinished.size());
    uint64_t n = 0;
    std::size_t digits = 0;
    // Ten digits at most keep n far below the 64-bit limit. An eleventh digit stays in the tail
    // and makes its comparison fail; 4294967296 has ten digits and is refused by the range test.
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 10) {
        n = n * 10 + static_cast<unsigned>(s[digits] - '0');
        digits++;
    }
    if (digits == 0 || n > 0xFFFFFFFFu || s.substr(digits) != kRxFinishedTail) {
        return l;
    }
    l.kind = LineKind::RxFinished;
    l.count = static_cast<uint32_t>(n);
    return l;
}

} // namespace

// The first character picks the few prefixes worth comparing. 'R' and 'F' lines that match none of
// them go on to the fixed texts, which include some with these letters; no fixed text starts with
// 'S', so that case returns at once.
Line classify(std::string_view text) {
    if (text.empty()) {
        return Line{};
    }
    switch (text[0]) {
    case 'S':
        if (starts_with(text, kWrite)) {
            return write_line(text);
        }
        if (starts_with(text, kStrobe)) {
            std::string_view s = text.substr(kStrobe.size());
            Line l;
            if (take_hex(s, l.reg) && s.empty() && (l.reg & kStrobeBit) != 0) {
                l.kind = LineKind::Strobe;
            }
            return l;
        }
        return Line{};
    case 'R':
        if (starts_with(text, kRxByte)) {
            Line l;
            // kRxByte ends in "0x", which take_hex() needs to see, so the cut is made two
            // characters earlier.
            std::string_view s = text.substr(kRxByte.size() - 2);
            if (take_hex(s, l.value) && s.empty()) {
                l.kind = LineKind::RxByte;
            }
            return l;
        }
        if (starts_with(text, kRead)) {
            return read_line(text);
        }
        if (starts_with(text, kIdRead)) {
            return id_read_line(text);
        }
        break;
    case 'F':
        if (starts_with(text, kRxFinished)) {
            return rx_finished_line(text);
        }
        break;
    default:
        break;
    }
    for (const Fixed& f : kFixed) {
        // The whole text must be equal: a trailing carriage return or any glued text leaves the
        // line Unknown.
        if (text == f.text) {
            Line l;
            l.kind = f.kind;
            l.role = f.role;
            return l;
        }
    }
    return Line{};
}

bool is_known_prefix(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const Fixed& f : kFixed) {
        // Strictly shorter, because a complete line is not a cut one; the same holds for the
        // templates below.
        if (text.size() < f.text.size() && starts_with(f.text, text)) {
            return true;
        }
    }
    // Templates check the form alone, not register ranges or the read and strobe bits that
    // classify() tests.
    for (std::string_view t : kTemplates) {
        std::size_t i = 0, j = 0;
        bool ok = true;
        while (ok && i < text.size() && j < t.size()) {
            char c = text[i];
            if (t[j] == 'H') {
                ok = hexval(c) >= 0;
                i++, j++;
            } else if (t[j] == '#') {
                ok = c >= '0' && c <= '9';
                // Takes the whole run of digits for one '#', so "Finish RX 12" ends with " Data
                // Packet" still due and counts as a prefix.
                while (ok && i < text.size() && text[i] >= '0' && text[i] <= '9') {
                    i++;
                }
                j++;
            } else {
                ok = c == t[j];
                i++, j++;
            }
        }
        // The text must be used up with some of the template left over.
        if (ok && i == text.size() && j < t.size()) {
            return true;
        }
    }
    return false;
}

const char* to_string(Role r) {
    switch (r) {
    case Role::Rx:
        return "rx";
    case Role::Tx:
        return "tx";
    default:
        return "unknown";
    }
}

// The kind decides first, because RxByte and RxFinished lines are built without setting
// Line::role; kinds such as InitDone, printed by both roles, rely on the role copied from kFixed.
Role role_of(const Line& l) {
    switch (l.kind) {
    case LineKind::TxLoaded:
    case LineKind::TxSending:
    case LineKind::TxFinished:
        return Role::Tx;
    case LineKind::RxReceiving:
    case LineKind::RxByte:
    case LineKind::RxFinished:
        return Role::Rx;
    default:
        return l.role;
    }
}

bool is_trace(LineKind kind) {
    switch (kind) {
    case LineKind::RegWrite:
    case LineKind::FifoLength:
    case LineKind::IdWrite:
    case LineKind::RegRead:
    case LineKind::Strobe:
    case LineKind::IdRead:
    case LineKind::RxByte:
        return true;
    default:
        return false;
    }
}

} // namespace line_format
