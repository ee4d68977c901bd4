// The frame operations: the bytes of each frame, the call that carries it,
// and where its trace text stands around it.
#include "k2780.h"
#include "transcript.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

// The count is not checked against the table, so callers must keep it within the table's length;
// the cases below pass 64.
std::string Pn9Hex(unsigned count) {
    return Hex(std::vector<uint8_t>(PN9_Tab, PN9_Tab + count));
}

// run takes no arguments and drops any result, so a case sees what the call sends and prints, not
// what it returns. name becomes part of the test name, so it must be unique and made of letters,
// digits or underscores.
struct FrameCase {
    const char* name;
    const char* call;
    std::function<void()> run;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FrameCase; without it a failing parameter would be printed as raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.call;
}

// The call as text, for the list of tests, and the call itself.
#define CALL(call) #call, [] { call; }

const std::vector<FrameCase>& FrameCases() {
    // Expected text mixes trace and bus calls in the order they happen: brackets hold the call and
    // the bytes sent, and after -> the bytes clocked in. A read sends the address with 0x40 added,
    // so 0x1C goes out as 0x5C. RF_FIFOLength sends the low byte first: 0x140 becomes 40 01, and
    // 0xABCD12 becomes 12 CD with AB lost.
    static const std::vector<FrameCase> cases = {
        {"WriteReg", CALL(RF_WriteReg(0x3A, 0xBC)),
         "Sending data over SPI:Reg=0x3A,Vaule=0xBC,[writenb 3A BC]Send Finish\n"},
        {"ReadRegShowsReadAddress", CALL(RF_ReadReg(0x1C)),
         "Read Address:0x5C[transfern 5C 00 -> 00 00],Value:0x00\n"},
        {"Strobe", CALL(RF_StrobeCmd(0xC0)), "[transfer C0]Send CMD:0xC0\n"},
        {"WriteID", CALL(RF_WriteID(ID_Tab)),
         "Sending data over SPI:Reg=0x06,Vaule=0x54,0x75,0xC5,0x2A,0xC7,0x33,0x45,0xEA"
         "[writenb 06 54 75 C5 2A C7 33 45 EA],ID Send Finish\n"},
        {"FIFOLength", CALL(RF_FIFOLength(0x3F)),
         "Sending data over SPI:Reg=0x03,Vaule=0x3F,0x00,[writenb 03 3F 00]Send Finish\n"},
        {"FIFOLengthHighByte", CALL(RF_FIFOLength(0x140)),
         "Sending data over SPI:Reg=0x03,Vaule=0x40,0x01,[writenb 03 40 01]Send Finish\n"},
        {"FIFOLengthDropsBits16Up", CALL(RF_FIFOLength(0xABCD12u)),
         "Sending data over SPI:Reg=0x03,Vaule=0x12,0xCD,[writenb 03 12 CD]Send Finish\n"},
        {"SetCH", CALL(RF_SetCH(0x50)),
         "Sending data over SPI:Reg=0x0E,Vaule=0x50,[writenb 0E 50]Send Finish\n"},
        {"WritePage9", CALL(RF_WritePage(0x38, 0xA0, 9)),
         "Sending data over SPI:Reg=0x35,Vaule=0x90,[writenb 35 90]Send Finish\n"
         "Sending data over SPI:Reg=0x38,Vaule=0xA0,[writenb 38 A0]Send Finish\n"},
        {"FIFOWrite64", CALL(RF_FIFOWrite(64)),
         "[transfer E0]Send CMD:0xE0\n[writenb 05 " + Pn9Hex(64) + "]"},
        {"FIFOWrite0", CALL(RF_FIFOWrite(0)), "[transfer E0]Send CMD:0xE0\n[writenb 05]"},
        {"FIFOWrite3", CALL(RF_FIFOWrite(3)), "[transfer E0]Send CMD:0xE0\n[writenb 05 FF 83 DF]"},
        // Above 64 the pattern is sent whole and nothing past it.
        {"FIFOWriteAbove64", CALL(RF_FIFOWrite(200)),
         "[transfer E0]Send CMD:0xE0\n[writenb 05 " + Pn9Hex(64) + "]"},
        {"LVRCheck", CALL(RF_LVR_Check()),
         "Read Address:0x67[transfern 67 00 -> 00 FF],Value:0xFF\n"},
    };
    return cases;
}

#undef CALL

class FrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, BytesCallAndTrace) {
    Transcript t;
    GetParam().run();
    EXPECT_EQ(t.Text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameTest, ::testing::ValuesIn(FrameCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameTest, ReadIDStoresAndPrintsTheBytesAfterTheExchange) {
    k2780sim::Scenario s = Transcript::QuietScenario();
    s.k2780.id_mode = k2780sim::K2780Config::kIdCode;
    s.k2780.id_code = {0x01, 0x80, 0xFF, 0x00, 0x7F, 0xA5, 0x5A, 0xE0};
    Transcript t(s);
    uint8_t id[8] = {};
    // Nine bytes are exchanged for eight: the one clocked in during the command 0x46 is 00 and is
    // dropped, so id[0] is 01.
    RF_ReadID(id);
    EXPECT_EQ(t.Text(), "[transfern 46 00 00 00 00 00 00 00 00 -> 00 01 80 FF 00 7F A5 5A E0]"
                        "Read ID Code=0x01 0x80 0xFF 0x00 0x7F 0xA5 0x5A 0xE0 \n");
    EXPECT_EQ(Hex(std::vector<uint8_t>(id, id + 8)), "01 80 FF 00 7F A5 5A E0");
}

TEST(FrameTest, FIFOAndTrimBlockReadsStoreTheBytesAfterTheCommandByte) {
    k2780sim::Scenario s = Transcript::QuietScenario();
    s.k2780.trim = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    s.payload.kind = k2780sim::Payload::kBytes;
    for (unsigned k = 0; k < 64; k++) {
        s.payload.bytes[k] = static_cast<uint8_t>(0xC0 + k);
    }
    const std::vector<uint8_t> payload(s.payload.bytes.begin(), s.payload.bytes.end());
    Transcript t(s);
    RF_WritePage(0x38, 0xA0, 9); // the trim block reads as zeros unless page 9 opens it
    uint8_t block[8] = {};
    RF_ReadTrimBlock(block);
    RF_StrobeCmd(0xC0);
    uint8_t fifo[64] = {};
    // RF_FIFORead sends the strobe 0xF0 itself before the exchange, which is why the expected text
    // holds an F0 that the test does not send.
    RF_FIFORead(fifo);
    const std::string text = t.Text();
    const std::string reads =
        "Send Finish\n[transfern 7F 00 00 00 00 00 00 00 00 -> 00 11 22 33 44 55 "
        "66 77 88][transfer C0]Send CMD:0xC0\n[transfer F0]Send CMD:0xF0\n"
        "[transfern 45 " +
        Hex(std::vector<uint8_t>(64, 0x00)) + " -> 00 " + Hex(payload) + "]";
    // The page writes come first in the text, so its tail alone is compared. This assertion stops
    // the test before the subtraction below can wrap around on a shorter text.
    ASSERT_GE(text.size(), reads.size());
    EXPECT_EQ(text.substr(text.size() - reads.size()), reads);
    EXPECT_EQ(Hex(std::vector<uint8_t>(block, block + 8)), "11 22 33 44 55 66 77 88");
    EXPECT_EQ(std::vector<uint8_t>(fifo, fifo + 64), payload);
}

TEST(FrameTest, ReadRegReturnsTheSecondByteClockedIn) {
    Transcript t;
    RF_WriteReg(0x26, 0xC3);
    EXPECT_EQ(RF_ReadReg(0x26), 0xC3);
}

// 0x35 receives the page shifted left by four and cut to a byte: 9 gives 90, 16 gives 0x100 and so
// 00, 17 gives 10. The select must precede the register write, and the compared list fixes that
// order.
TEST(FrameTest, PageSelectKeepsTheLowNibbleAndDropsHighPageBits) {
    const struct {
        uint8_t page;
        const char* select;
    } cases[] = {{0, "35=00"},  {1, "35=10"},  {9, "35=90"}, {12, "35=C0"},
                 {15, "35=F0"}, {16, "35=00"}, {17, "35=10"}};
    for (const auto& c : cases) {
        Transcript t;
        RF_WritePage(0x20, 0x5A, c.page);
        EXPECT_EQ(t.Frames(), (std::vector<std::string>{c.select, "20=5A"}))
            << "page " << int(c.page);
    }
}

TEST(FrameTest, LVRCheckAnswersOneOnlyForFF) {
    const struct {
        uint8_t value;
        uint8_t reset;
    } cases[] = {{0xFF, 1}, {0xFE, 0}, {0x7F, 0}, {0x00, 0}, {0x80, 0}};
    for (const auto& c : cases) {
        Transcript t;
        // 0x27 is the register that RF_LVR_Check reads, sent as 0x67. FE and 7F each lack one bit
        // of FF, so an answer based on one bit or on non-zero would fail a case.
        RF_WriteReg(0x27, c.value);
        EXPECT_EQ(RF_LVR_Check(), c.reset) << "0x27 = " << int(c.value);
    }
}

} // namespace
