// The lines the link test program prints, defined once: a classifier that
// tells which line a text is and decodes its fields, for the log tool and
// for every test and tool that reads the program's output. It compares fixed
// prefixes and decodes hex digits; it never allocates.
#ifndef K2780_LINE_FORMAT_H
#define K2780_LINE_FORMAT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "radio/k2780_regs.h"

namespace line_format {

enum class Role : uint8_t { Unknown, Rx, Tx };

// What one line of the log says.
enum class LineKind : uint8_t {
    Unknown,
    RegWrite,   // Sending data over SPI:Reg=0xRR,Vaule=0xVV,Send Finish
    FifoLength, // Sending data over SPI:Reg=0x03,Vaule=0xLL,0xHH,Send Finish
    IdWrite,    // Sending data over SPI:Reg=0x06,Vaule=0x..(8 bytes),ID Send Finish
    RegRead,    // Read Address:0xAA,Value:0xVV
    Strobe,     // Send CMD:0xCC
    IdRead,     // Read ID Code=0x.. (8 times, each followed by a blank)
    IdCheckFail,
    ConfigStart,
    ConfigFinish,
    InitDone,        // RX_/TX_RF Init Finish
    GioDone,         // RX_/TX_GIO1,2&CKO Setup Finish
    FifoChannelDone, // RX_/TX_FIFO Len & channel Setup Finish
    TxLoaded,        // write data to TXBuf Finish
    TxSending,       // TX Data Sending
    TxFinished,      // Finish TX 1 Data packet
    RxReceiving,     // Receiving Rx Data
    RxByte,          // Received Data:0xBB
    RxFinished,      // Finish RX n Data Packet
    StartupInitFail, // the bcm2835 library could not be initialised
    StartupSpiFail,  // SPI0 could not be started
};

struct Line {
    LineKind kind = LineKind::Unknown;
    // The program's text stops where a frame was still on the bus: a write
    // without "Send Finish", a read without its value.
    bool cut = false;
    Role role = Role::Unknown; // progress lines
    uint8_t reg = 0;           // RegWrite: register; RegRead: read address; Strobe: code
    uint8_t value = 0;         // RegWrite, RegRead, RxByte; FifoLength: low byte
    uint8_t value2 = 0;        // FifoLength: high byte
    std::array<uint8_t, RF_ID_LEN> code{}; // IdWrite, IdRead
    uint32_t count = 0;                    // RxFinished
    std::size_t glued = 0;                 // offset of text from elsewhere that follows on the line
};

// Classifies one line, given without its line ending.
Line classify(std::string_view text);

// True when text is the start of a line the program prints: a line cut
// short at the end of a log.
bool is_known_prefix(std::string_view text);

// "rx", "tx" or "unknown".
const char* to_string(Role r);

// The role whose loop prints lines of this kind; Unknown for the lines of
// both roles. Progress lines carry their role in Line::role.
Role role_of(const Line& l);

// True for the lines of the bus trace (frames and received bytes); the
// others are messages and progress lines.
bool is_trace(LineKind kind);

// Register addresses are 6 bits; a read address is one with bit 6 set.
inline constexpr uint8_t kMaxRegister = RF_REG_MASK;
inline constexpr uint8_t kReadBit = RF_READ_BIT;
// Strobe codes have bit 7 set.
inline constexpr uint8_t kStrobeBit = RF_STROBE_BIT;
// The receiver's packet count is 16 bits. The classifier takes larger counts
// as packet lines all the same (a log tool reports them as a count that does
// not match); a check of the program's own output holds them to this.
inline constexpr uint32_t kMaxRxCount = 65535;

// The pieces of the lines, for the classifier and for readers that build
// whole lines from them (a hex field is "0x" and two upper-case digits).
inline constexpr std::string_view kHexPrefix = "0x";
// "Read Address:0xAA,Value:0xVV"
inline constexpr std::string_view kReadText = "Read Address:";
inline constexpr std::string_view kReadValueText = ",Value:";
// "Send CMD:0xCC"
inline constexpr std::string_view kStrobeText = "Send CMD:";
// The receiver's wait for a packet.
inline constexpr std::string_view kRxReceivingText = "Receiving Rx Data";
// The start of a received byte line, up to its two hex digits.
inline constexpr std::string_view kRxByteText = "Received Data:0x";
// The start of a received packet's line, up to its count, and what follows it.
inline constexpr std::string_view kRxFinishedText = "Finish RX ";
inline constexpr std::string_view kRxFinishedTailText = " Data Packet";

namespace detail {
struct HexTable {
    int8_t v[256];
    constexpr HexTable() : v() {
        for (int i = 0; i < 256; i++) {
            v[i] = -1;
        }
        for (int i = 0; i < 10; i++) {
            v['0' + i] = static_cast<int8_t>(i);
        }
        for (int i = 0; i < 6; i++) {
            v['A' + i] = static_cast<int8_t>(10 + i);
            v['a' + i] = static_cast<int8_t>(10 + i);
        }
    }
};
inline constexpr HexTable kHexTable{};
} // namespace detail

// The value of a hex digit (either case), -1 for any other character.
inline int hex_digit(char c) {
    return detail::kHexTable.v[static_cast<unsigned char>(c)];
}

} // namespace line_format

#endif
