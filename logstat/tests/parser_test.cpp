// The line classifier and the state machine, on small logs written here.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "host/pn9.h"
#include "k2780.h"
#include "log_parser.h"
#include "model.h"
#include "report.h"
#include "testkit/hex.h"

using namespace logstat;

namespace {

// Every field of the log's report, to compare two readings of one log.
std::string json_of(const Summary& s) {
    // The other fields are the same on each call, so two results can differ only through their
    // summaries.
    return log_json(build_log({"log", "", {}, &s, nullptr})).dump();
}

} // namespace

namespace {

using testkit::hex_digits;

// The pattern as its recurrence makes it, not as the program's table holds it.
const std::array<uint8_t, RF_PACKET_LEN> kPattern = k2780host::pn9_pattern();

// The receiver's lines for one packet, as the program prints them.
std::string packet(const std::vector<uint8_t>& payload, unsigned shown_count,
                   const char* eol = "\n") {
    // The four opening lines take 75 characters with "\n" endings, a length the chunk sizes
    // further down rely on. kFirstByteLine must change with the number of lines here.
    std::string s = std::string("Read Address:0x67,Value:0x80") + eol + "Send CMD:0xC0" + eol +
                    "Receiving Rx Data" + eol + "Send CMD:0xF0" + eol;
    for (uint8_t b : payload) {
        // Each byte line is 19 characters with "\n": 16 of text, two digits and the ending. Tests
        // cut logs at multiples of 19.
        s += "Received Data:0x" + hex_digits(b) + eol;
    }
    // The count is printed as given, whatever the payload's length, so a caller can make a packet
    // with a byte line missing or a count that does not follow.
    return s + "Finish RX " + std::to_string(shown_count) + " Data Packet" + eol;
}

// Returns a fresh copy, so a test can damage its payload without touching kPattern.
std::vector<uint8_t> pn9() {
    return std::vector<uint8_t>(kPattern.begin(), kPattern.end());
}

// A plain C string, so one side of a + with it has to be a std::string; that is why some logs wrap
// it and others do not.
const char* const kLoopStart = "RX_FIFO Len & channel Setup Finish\n";

// text with its line n (from 0) replaced by line, which brings its own ending.
std::string with_line(const std::string& text, std::size_t n, const std::string& line) {
    // Steps b to the start of line n. The text must hold that line with its '\n': npos + 1 is 0,
    // so a number past the end would start again from the top.
    std::size_t b = 0;
    for (std::size_t i = 0; i < n; i++) {
        b = text.find('\n', b) + 1;
    }
    // The old line goes together with its '\n', so the new one may end in "\r\n" or be joined to
    // what follows.
    return text.substr(0, b) + line + text.substr(text.find('\n', b) + 1);
}

constexpr std::size_t kFirstByteLine = 4; // lines of packet() before its byte lines
// Counted from 0: 4 opening lines and 64 byte lines put the closing line at 68, which makes 69
// lines a packet.
constexpr std::size_t kClosingLine = kFirstByteLine + RF_PACKET_LEN;

// Reads a whole log with a new parser. Chunk 0 hands over the text in one call; any other value
// cuts it into pieces of that many bytes, the last one shorter if need be. finish comes after the
// last piece, before the summary is read, because a log may end in the middle of a line or a
// packet. The summary is returned by value, as the parser ends with this function.
Summary parse(const std::string& text, std::size_t chunk = 0) {
    Parser p;
    if (chunk == 0) {
        p.feed(text.data(), text.size());
    } else {
        for (std::size_t i = 0; i < text.size(); i += chunk) {
            p.feed(text.data() + i, std::min(chunk, text.size() - i));
        }
    }
    p.finish();
    return p.summary();
}

} // namespace

// One line of text and what classify should make of it. reg and value are compared only for the
// kinds the test names, so in other rows they have no effect.
struct ClassifyCase {
    const char* text;
    LineKind kind;
    bool cut;
    unsigned reg;
    unsigned value;
    // Where foreign text begins in a line that was cut and run into something else, or 0 if there
    // is none. "Read Address:0x67sim: ..." gives 17, the length of "Read Address:0x67".
    std::size_t glued;
};

TEST(Classify, EveryKindOfLine) {
    const ClassifyCase cases[] = {
        {"Sending data over SPI:Reg=0x0E,Vaule=0x50,Send Finish", LineKind::RegWrite, false, 0x0E,
         0x50, 0},
        {"Sending data over SPI:Reg=0x0E,Vaule=0x50,", LineKind::RegWrite, true, 0x0E, 0x50, 0},
        {"Sending data over SPI:Reg=0x0E,Vaule=0x50,Read Address:0x67,Value:0x80",
         LineKind::RegWrite, true, 0x0E, 0x50, 42},
        {"Sending data over SPI:Reg=0x03,Vaule=0x3F,0x00,Send Finish", LineKind::FifoLength, false,
         0x03, 0x3F, 0},
        {"Sending data over SPI:Reg=0x06,Vaule=0x54,0x75,0xC5,0x2A,0xC7,0x33,0x45,0xEA,ID Send "
         "Finish",
         LineKind::IdWrite, false, 0x06, 0, 0},
        {"Sending data over SPI:Reg=0x06,Vaule=0x54,0x75,0xC5,0x2A,0xC7,0x33,0x45,0xEA",
         LineKind::IdWrite, true, 0x06, 0, 0},
        {"Read Address:0x67,Value:0xFF", LineKind::RegRead, false, 0x67, 0xFF, 0},
        {"Read Address:0x42", LineKind::RegRead, true, 0x42, 0, 0},
        {"Read Address:0x67sim: end=calls status=4", LineKind::RegRead, true, 0x67, 0, 17},
        {"Send CMD:0xB0", LineKind::Strobe, false, 0xB0, 0, 0},
        {"Read ID Code=0x54 0x75 0xC5 0x2A 0xC7 0x33 0x45 0xEA ", LineKind::IdRead, false, 0, 0, 0},
        {"Received Data:0xE0", LineKind::RxByte, false, 0, 0xE0, 0},
        {"Finish RX 65535 Data Packet", LineKind::RxFinished, false, 0, 0, 0},
        {"Finish TX 1 Data packet", LineKind::TxFinished, false, 0, 0, 0},
        {"TX_RF Init Finish", LineKind::InitDone, false, 0, 0, 0},
        {"ID Check Fail", LineKind::IdCheckFail, false, 0, 0, 0},
        {"BCM2835 初始化失敗！", LineKind::StartupInitFail, false, 0, 0, 0},
        {"bcm2835_SPI_啟動失敗", LineKind::StartupSpiFail, false, 0, 0, 0},
        // Near misses are not the program's lines.
        {"Read ID Code=0x54 0x75 0xC5 0x2A 0xC7 0x33 0x45 0xEA", LineKind::Unknown, false, 0, 0, 0},
        {"Received Data:0xE", LineKind::Unknown, false, 0, 0, 0},
        {"Received Data:0xE0 ", LineKind::Unknown, false, 0, 0, 0},
        {"Received Data:0xG0", LineKind::Unknown, false, 0, 0, 0},
        {"Finish RX  Data Packet", LineKind::Unknown, false, 0, 0, 0},
        {"Send CMD:0xB0x", LineKind::Unknown, false, 0, 0, 0},
        {"Sending data over SPI:Reg=0x0E,Vaule=0x50,0x01,Send Finish", LineKind::Unknown, false, 0,
         0, 0},
        {"", LineKind::Unknown, false, 0, 0, 0},
    };
    for (const ClassifyCase& c : cases) {
        SCOPED_TRACE(c.text);
        Line l = classify(c.text);
        EXPECT_EQ(l.kind, c.kind);
        // For an unknown line the kind is the whole result; its other fields are not held to
        // anything.
        if (c.kind == LineKind::Unknown) {
            continue;
        }
        EXPECT_EQ(l.cut, c.cut);
        EXPECT_EQ(l.glued, c.glued);
        if (c.kind == LineKind::RegWrite || c.kind == LineKind::RegRead ||
            c.kind == LineKind::Strobe) {
            EXPECT_EQ(l.reg, c.reg);
        }
        // A register read that was cut has lost its value, so there is nothing to compare.
        if (c.kind == LineKind::RegWrite || c.kind == LineKind::RxByte ||
            (c.kind == LineKind::RegRead && !c.cut)) {
            EXPECT_EQ(l.value, c.value);
        }
    }
    // The count and the ID code have no column in the table. 65535 is the largest 16-bit count,
    // and code[7] is the last of the eight ID bytes.
    EXPECT_EQ(classify("Finish RX 65535 Data Packet").count, 65535u);
    EXPECT_EQ(classify("Read ID Code=0x54 0x75 0xC5 0x2A 0xC7 0x33 0x45 0xEA ").code[7], 0xEA);
}

TEST(Classify, PrefixesOfTheProgramsLines) {
    // Matching has to work on bytes, not characters: the last text stops after two bytes of a
    // three-byte UTF-8 character.
    for (const char* t : {"Received Da", "Received Data:0x4", "Finish RX 12", "Load Conf",
                          "Sending data over SPI:Reg=0x06,Vaule=0x54,0x7", "BCM2835 \xE5\x88"}) {
        EXPECT_TRUE(is_known_prefix(t)) << t;
    }
    // The empty text must be refused, although a plain prefix comparison would accept it.
    for (const char* t : {"Received Data:0xZ", "hello", "Finish RX x", ""}) {
        EXPECT_FALSE(is_known_prefix(t)) << t;
    }
}

// Payloads counted as the receiver's own Err_Frame and Err_BitCnt count them.
TEST(Counting, WrongBytesAndBits) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        uint64_t wrong_packets;
        uint64_t wrong_bits;
    };
    std::vector<uint8_t> inverted = pn9(), last = pn9(), many = pn9();
    for (uint8_t& b : inverted) {
        b = static_cast<uint8_t>(~b);
    }
    // One bit away from the pattern's last byte, hence the single wrong bit expected.
    last[63] = 0xE1;
    for (unsigned k = 0; k < 64; k += 8) {
        // 0x81 flips two bits in every eighth byte: 8 bytes * 2 = 16 wrong bits, still in one
        // wrong packet.
        many[k] ^= 0x81;
    }
    // All 00 and all FF give 256 each because the 512 pattern bits hold as many ones as zeros. The
    // inverted payload has all 512 wrong, the most one packet can add.
    const Case cases[] = {
        {"pattern", pn9(), 0, 0},
        {"all 00", std::vector<uint8_t>(64, 0x00), 1, 256},
        {"all FF", std::vector<uint8_t>(64, 0xFF), 1, 256},
        {"inverted", inverted, 1, 512},
        {"last byte E1", last, 1, 1},
        {"eight wrong bytes", many, 1, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Summary s = parse(kLoopStart + packet(c.payload, 1));
        EXPECT_EQ(s.totals().packets, 1u);
        EXPECT_EQ(s.totals().packets_with_errors, c.wrong_packets);
        EXPECT_EQ(s.totals().bit_errors, c.wrong_bits);
        EXPECT_EQ(s.totals().count_mismatches, 0u);
        EXPECT_EQ(s.state, EndState::Running);
    }
}

TEST(Counting, ErrorPositionsAreBitsOfThePayloadMsbFirst) {
    std::vector<uint8_t> p = pn9();
    p[0] ^= 0x80;  // bit 0
    p[1] ^= 0x01;  // bit 15
    p[63] ^= 0x01; // bit 511
    // The same damage in two packets shows that positions add up over the log: each of the three
    // counters reaches 2.
    Summary s = parse(kLoopStart + packet(p, 1) + packet(p, 2));
    EXPECT_EQ(s.error_positions[0], 2u);
    EXPECT_EQ(s.error_positions[15], 2u);
    EXPECT_EQ(s.error_positions[511], 2u);
    uint64_t total = 0;
    for (uint64_t v : s.error_positions) {
        total += v;
    }
    // The sum must be the 6 wrong bits, so an error entered at any further position would show
    // here.
    EXPECT_EQ(total, s.totals().bit_errors);
}

TEST(Counting, PacketCountFollowsTheSixteenBitWrap) {
    Parser p;
    const std::string start = "Sending data over SPI:Reg=0x00,Vaule=0x00,Send Finish\n";
    p.feed(start.data(), start.size());
    p.feed(kLoopStart, std::strlen(kLoopStart));
    // A packet's text is about 1,300 bytes. Feeding them one by one avoids holding a log of more
    // than 80 MB.
    for (unsigned n = 1; n <= 65538; n++) {
        // The printed count is 16 bits wide: packet 65535 shows 65535, packet 65536 shows 0 and
        // packet 65538 shows 2.
        const std::string t = packet(pn9(), n & 0xFFFF);
        p.feed(t.data(), t.size());
    }
    p.finish();
    const Summary& s = p.summary();
    // The total goes on past the wrap, while rx_cnt() follows the printed count and ends at 65538
    // - 65536 = 2. The step from 65535 to 0 must not count as a mismatch.
    EXPECT_EQ(s.totals().packets, 65538u);
    EXPECT_EQ(s.totals().count_mismatches, 0u);
    EXPECT_EQ(s.current.rx_cnt(), 2u);
}

TEST(Stream, ChunkingDoesNotChangeTheResult) {
    std::vector<uint8_t> bad = pn9();
    bad[5] ^= 0x10;
    // Puts a case of each counter compared below into one log: bytes that are not text, CRLF
    // endings, an over-long line, wrong bits, a reset value and a last line cut short. A chunk
    // edge can then fall inside any of them.
    const std::string log = std::string("junk \xFF\xFE\n") + kLoopStart + packet(pn9(), 1) +
                            packet(bad, 2, "\r\n") + std::string(5000, 'x') + "\n" +
                            packet(bad, 3) + "Read Address:0x67,Value:0xFF\nReceived Da";
    const Summary whole = parse(log);
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 19u, 64u, 1000u, 4097u}) {
        SCOPED_TRACE(chunk);
        const Summary s = parse(log, chunk);
        EXPECT_EQ(s.lines, whole.lines);
        EXPECT_EQ(s.totals().packets, whole.totals().packets);
        EXPECT_EQ(s.totals().packets_with_errors, whole.totals().packets_with_errors);
        EXPECT_EQ(s.totals().bit_errors, whole.totals().bit_errors);
        EXPECT_EQ(s.unknown_lines, whole.unknown_lines);
        EXPECT_EQ(s.overlong_lines, whole.overlong_lines);
        EXPECT_EQ(s.crlf_lines, whole.crlf_lines);
        EXPECT_EQ(s.cut_lines, whole.cut_lines);
        EXPECT_EQ(s.resets, whole.resets);
        EXPECT_EQ(s.state, whole.state);
    }
    // The loop shows only that the readings agree; these figures also pin down what they agree on.
    // The 5000 x's count both as over-long and as unknown, which with the junk line makes two
    // unknown lines.
    EXPECT_EQ(whole.totals().packets, 3u);
    EXPECT_EQ(whole.totals().packets_with_errors, 2u);
    EXPECT_EQ(whole.unknown_lines, 2u);
    EXPECT_EQ(whole.overlong_lines, 1u);
    EXPECT_EQ(whole.resets, 1u);
}

// A receiver's packets are taken a block of text at a time where it is all
// in one buffer: the lines that open a packet, its byte lines against the
// text of the pattern, the line that closes it. Every way a packet can be
// nearly that must count as it does line by line: fed a byte at a time,
// which leaves no block whole, and split around the blocks' edges.
TEST(Stream, PacketsTakenWholeCountAsLineByLine) {
    struct Case {
        const char* name;
        std::string log;
        uint64_t packets, wrong_packets, wrong_bits, unknown, crlf, resets, mismatches;
    };
    const std::string start =
        std::string("Sending data over SPI:Reg=0x00,Vaule=0x00,Send Finish\n") + kLoopStart;
    const std::string ok = packet(pn9(), 1);
    std::vector<uint8_t> first = pn9(), straddling = pn9(), last = pn9();
    first[0] ^= 0x01;
    straddling[3] ^= 0x80; // its line runs across the end of the first 64 bytes
    // Together the three payloads have 1 + 1 + 8 = 10 wrong bits, the figure the second case
    // expects.
    last[63] ^= 0xFF;
    // A damaged byte line becomes one unknown line and leaves 63 bytes, so that packet is not
    // counted. CRLF throughout gives 69 lines: 4 + 64 + 1. In the two reset cases the second
    // packet shows 1 again, and no mismatch is expected. 4294967295 is the largest 32-bit number,
    // so that line closes its packet but with a mismatch; one more no longer fits and the line is
    // unknown. The five odd closing lines still leave their packets counted, which is why the good
    // packet after them shows 6.
    const Case cases[] = {
        {"the pattern", start + ok + packet(pn9(), 2), 2, 0, 0, 0, 0, 0, 0},
        {"one line off the pattern: first, across a block edge, last",
         start + packet(first, 1) + packet(straddling, 2) + packet(last, 3), 3, 3, 10, 0, 0, 0, 0},
        {"a pattern byte in lower case",
         start + with_line(ok, kFirstByteLine, "Received Data:0xff\n"), 1, 0, 0, 0, 0, 0, 0},
        {"a byte line with a digit that is not hex",
         start + with_line(ok, kFirstByteLine + 20, "Received Data:0xG0\n"), 0, 0, 0, 1, 0, 0, 0},
        {"a byte line gone wrong where it starts, before the block edge",
         start +
             with_line(ok, kFirstByteLine + 3, "received Data:0x" + hex_digits(kPattern[3]) + "\n"),
         0, 0, 0, 1, 0, 0, 0},
        {"a byte line cut short", start + with_line(ok, kFirstByteLine + 63, "Received Data:0x\n"),
         0, 0, 0, 1, 0, 0, 0},
        {"a byte line ended by CRLF",
         start + with_line(ok, kFirstByteLine + 30,
                           "Received Data:0x" + hex_digits(kPattern[30]) + "\r\n"),
         1, 0, 0, 0, 1, 0, 0},
        {"every line ended by CRLF", start + packet(last, 1, "\r\n"), 1, 1, 8, 0, 69, 0, 0},
        {"the reset value in the opening lines",
         start + ok + with_line(ok, 0, "Read Address:0x67,Value:0xFF\n"), 2, 0, 0, 0, 0, 1, 0},
        {"the reset value in lower case",
         start + ok + with_line(ok, 0, "Read Address:0x67,Value:0xff\n"), 2, 0, 0, 0, 0, 1, 0},
        {"an opening line ended by CRLF", start + with_line(ok, 2, "Receiving Rx Data\r\n"), 1, 0,
         0, 0, 1, 0, 0},
        {"a closing count of ten digits",
         start + with_line(ok, kClosingLine, "Finish RX 4294967295 Data Packet\n"), 1, 0, 0, 0, 0,
         0, 1},
        {"closing lines that are not quite it",
         start + with_line(ok, kClosingLine, "Finish RX 4294967296 Data Packet\n") +
             with_line(ok, kClosingLine, "Finish RX 12345678901 Data Packet\n") +
             with_line(ok, kClosingLine, "Finish RX 00000000001 Data Packet\n") +
             with_line(ok, kClosingLine, "Finish RX  Data Packet\n") +
             with_line(ok, kClosingLine, "Finish RX 1 Data Packets\n") + packet(pn9(), 6),
         6, 0, 0, 5, 0, 0, 0},
        {"a closing line ended by CRLF",
         start + with_line(ok, kClosingLine, "Finish RX 1 Data Packet\r\n"), 1, 0, 0, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Summary whole = parse(c.log);
        EXPECT_EQ(whole.totals().packets, c.packets);
        EXPECT_EQ(whole.totals().packets_with_errors, c.wrong_packets);
        EXPECT_EQ(whole.totals().bit_errors, c.wrong_bits);
        EXPECT_EQ(whole.unknown_lines, c.unknown);
        EXPECT_EQ(whole.crlf_lines, c.crlf);
        EXPECT_EQ(whole.resets, c.resets);
        EXPECT_EQ(whole.totals().count_mismatches, c.mismatches);
        // The whole report is compared, so a difference in a figure that has no column in the
        // table is found too.
        const std::string expected = json_of(whole);
        // The sizes sit around the lengths of the blocks: 19 is one byte line, 75 the opening
        // lines and 1216 the 64 byte lines. 1300 is a little less than a whole packet of 1315, so
        // the edge moves back through successive packets.
        for (std::size_t chunk : {1u, 18u, 19u, 74u, 75u, 76u, 100u, 1215u, 1216u, 1217u, 1300u}) {
            SCOPED_TRACE(chunk);
            EXPECT_EQ(json_of(parse(c.log, chunk)), expected);
        }
    }
}

// Any one byte of a packet's text changed, whatever it makes of the line,
// counts as it does line by line.
TEST(Stream, EveryByteOfAPacketChangedCountsAsLineByLine) {
    const std::string start =
        std::string("Sending data over SPI:Reg=0x00,Vaule=0x00,Send Finish\n") + kLoopStart;
    const std::string ok = packet(pn9(), 1);
    for (const char flip : {'\x01', '\x20'}) { // a neighbouring character; the other case
        // Changing a '\n' joins two lines, so the loop covers lost line endings as well as wrong
        // characters.
        for (std::size_t i = 0; i < ok.size(); i++) {
            std::string changed = ok;
            changed[i] = static_cast<char>(changed[i] ^ flip);
            // The good packet after the changed one shows whether both readings also recover in
            // the same way.
            const std::string log = start + changed + packet(pn9(), 2);
            SCOPED_TRACE(testing::Message() << "byte " << i << " xor " << int(flip));
            // There is no table of expected results for so many changes; the reading a byte at a
            // time, where no block is ever whole, serves as the reference.
            EXPECT_EQ(json_of(parse(log)), json_of(parse(log, 1)));
        }
    }
}

// A damaged log and the counters it should lead to. unknown and cut count lines, not packets, and
// state is where the log leaves the receiver.
struct BadInputCase {
    const char* name;
    std::string text;
    uint64_t packets;
    uint64_t wrong_packets;
    uint64_t unknown;
    uint64_t cut;
    EndState state;
};

TEST(BadInput, IsCountedNeverMiscounted) {
    std::vector<uint8_t> bad = pn9();
    bad[0] = 0x00;
    const std::string ok = packet(pn9(), 1);
    // Everything but the closing line, so it ends with the '\n' of the last byte line.
    const std::string cut_packet = ok.substr(0, ok.find("Finish RX"));
    // The first 200 characters hold the opening lines (75), six byte lines (114) and 11 characters
    // of the seventh. The wrong byte among them is not counted, because the packet was never
    // closed. Taking 5 characters off cut_packet leaves its last line as "Received Data:". The
    // text with a NUL is given its length, 4, or the string would stop at the NUL. A glued line
    // counts twice, as a cut line and as an unknown one for the text that follows.
    const BadInputCase cases[] = {
        {"empty", "", 0, 0, 0, 0, EndState::Empty},
        {"CRLF line endings", kLoopStart + packet(bad, 1, "\r\n"), 1, 1, 0, 0, EndState::Running},
        {"bytes that are not UTF-8", kLoopStart + ok + "\xC3\x28\xFF\n" + packet(pn9(), 2), 2, 0, 1,
         0, EndState::Running},
        {"binary junk with NULs",
         std::string(kLoopStart) + ok + std::string("\0\x01\x02\n", 4) + packet(pn9(), 2), 2, 0, 1,
         0, EndState::Running},
        {"an over-long line", kLoopStart + ok + std::string(100000, 'R') + "\n", 1, 0, 1, 0,
         EndState::Running},
        {"packet cut off at the end, wrong bytes in it", kLoopStart + packet(bad, 1).substr(0, 200),
         0, 0, 0, 1, EndState::CutMidPacket},
        {"last byte line cut short", kLoopStart + cut_packet.substr(0, cut_packet.size() - 5), 0, 0,
         0, 1, EndState::CutMidPacket},
        {"after the receive strobe", std::string(kLoopStart) + "Send CMD:0xC0\nReceiving Rx Data\n",
         0, 0, 0, 0, EndState::WaitingForBusyLine},
        {"a frame left open with other text glued on",
         kLoopStart + ok + "Read Address:0x67sim: end=calls status=4\n", 1, 0, 1, 1,
         EndState::Running},
        {"a byte line lost",
         kLoopStart + packet(std::vector<uint8_t>(kPattern.begin(), kPattern.begin() + 63), 1) +
             packet(pn9(), 2),
         1, 0, 0, 0, EndState::Running},
    };
    for (const BadInputCase& c : cases) {
        SCOPED_TRACE(c.name);
        Summary s = parse(c.text);
        EXPECT_EQ(s.totals().packets, c.packets);
        EXPECT_EQ(s.totals().packets_with_errors, c.wrong_packets);
        EXPECT_EQ(s.unknown_lines, c.unknown);
        EXPECT_EQ(s.cut_lines, c.cut);
        EXPECT_EQ(s.state, c.state);
        // Holds for the lost byte line too: the packet after it shows 2, which is right although
        // the totals have only one packet.
        EXPECT_EQ(s.totals().count_mismatches, 0u);
    }
}

TEST(BadInput, LostByteLinesAreReportedAsShortPackets) {
    Summary s = parse(kLoopStart +
                      packet(std::vector<uint8_t>(kPattern.begin(), kPattern.begin() + 63), 1) +
                      packet(pn9(), 2));
    // A packet with 63 bytes is kept out of the packet total but still moves the receiver's count,
    // so rx_cnt() is 2.
    EXPECT_EQ(s.totals().short_packets, 1u);
    EXPECT_EQ(s.current.rx_cnt(), 2u);
}

TEST(BadInput, LogBeginningInTheMiddleOfARun) {
    const std::string first = packet(pn9(), 1234);
    // 44 of the 64 byte lines are skipped, at 19 characters each. The closing line that shows 1234
    // is still in the log.
    const std::size_t tail = first.find("Received Data:0x") + 44 * 19; // the last 20 byte lines
    std::vector<uint8_t> bad = pn9();
    // Flips four bits of one byte, the 4 bit errors expected below.
    bad[3] ^= 0x0F;
    Summary s = parse(first.substr(tail) + packet(bad, 1235) + packet(pn9(), 1236));
    // Bytes whose packet began before the log are set apart and do not make a short or wrong
    // packet.
    EXPECT_EQ(s.leading_bytes, 20u);
    EXPECT_EQ(s.totals().packets, 2u);
    EXPECT_EQ(s.totals().packets_with_errors, 1u);
    EXPECT_EQ(s.totals().bit_errors, 4u);
    EXPECT_EQ(s.totals().count_mismatches, 0u);
    EXPECT_EQ(s.bringups, 0u);
    ASSERT_TRUE(s.has_current);
    EXPECT_TRUE(s.current.partial);
    // The first closing line says how many packets went before. Counting goes on from there, so
    // 1235 and 1236 are no mismatch.
    EXPECT_EQ(s.current.packets_before_log, 1234u);
    EXPECT_EQ(s.role, Role::Rx);
    EXPECT_EQ(s.state, EndState::Running);
}

TEST(Stream, PacketRecordsGoToTheSink) {
    struct Collect : PacketSink {
        std::vector<PacketRecord> r;
        void packet(const PacketRecord& p) override {
            // Keeps a copy, as the record is only lent by reference for the call.
            r.push_back(p);
        }
    } sink;
    std::vector<uint8_t> bad = pn9();
    bad[10] ^= 0x03;
    bad[11] ^= 0x01;
    // Two bring-ups with a reset value between them. The second one's packet shows 1 again, which
    // separates the packet's number in the log from the receiver's own count.
    const std::string log = "Sending data over SPI:Reg=0x00,Vaule=0x00,Send Finish\n" +
                            std::string(kLoopStart) + packet(pn9(), 1) +
                            "Read Address:0x67,Value:0xFF\n"
                            "Sending data over SPI:Reg=0x00,Vaule=0x00,Send Finish\n" +
                            kLoopStart + packet(bad, 1);
    // The parser gets the sink's address, so the sink is declared first and outlives it.
    Parser p(&sink);
    p.feed(log.data(), log.size());
    p.finish();
    // Stops the test here if the number is wrong, since the lines below index both records.
    ASSERT_EQ(sink.r.size(), 2u);
    EXPECT_EQ(sink.r[0].number, 1u);
    EXPECT_EQ(sink.r[0].bringup, 1u);
    EXPECT_EQ(sink.r[0].wrong_bits, 0u);
    // The number runs on across the reset, while bringup tells which start the packet belongs to.
    EXPECT_EQ(sink.r[1].number, 2u);
    EXPECT_EQ(sink.r[1].bringup, 2u);
    EXPECT_EQ(sink.r[1].wrong_bytes, 2u);
    // 0x03 flips two bits and 0x01 one: 3 wrong bits in 2 wrong bytes.
    EXPECT_EQ(sink.r[1].wrong_bits, 3u);
    EXPECT_EQ(p.summary().resets, 1u);
}
