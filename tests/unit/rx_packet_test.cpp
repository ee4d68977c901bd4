// The check of one received packet: what it reads, prints and tallies.
#include "link_test.h"
#include "transcript.h"

#include <gtest/gtest.h>
#include <ostream>

namespace {

k2780sim::Payload Bytes(const std::array<uint8_t, 64>& bytes) {
    k2780sim::Payload p;
    p.kind = k2780sim::Payload::kBytes;
    p.bytes = bytes;
    return p;
}

std::array<uint8_t, 64> Pattern() {
    std::array<uint8_t, 64> b;
    std::copy(PN9_Tab, PN9_Tab + 64, b.begin());
    return b;
}

std::array<uint8_t, 64> Filled(uint8_t v) {
    std::array<uint8_t, 64> b;
    b.fill(v);
    return b;
}

struct RxCase {
    const char* name;
    std::array<uint8_t, 64> payload;
    uint16_t wrong_packets;
    uint32_t wrong_bits;
};

// Of the pattern's 512 bits 256 are ones, so all zeros miss 256 bits, all ones miss the other 256,
// and the inverted pattern misses all 512. The last byte E1 differs from E0 in one bit, and the
// scattered masks 01, F0 and 81 flip 1 + 4 + 2 = 7.
std::vector<RxCase> Cases() {
    std::array<uint8_t, 64> inverted = Pattern(), last = Pattern(), scattered = Pattern();
    for (uint8_t& b : inverted) {
        b = static_cast<uint8_t>(~b);
    }
    last[63] = 0xE1;
    scattered[0] ^= 0x01;
    scattered[17] ^= 0xF0;
    scattered[40] ^= 0x81;
    return {
        {"Pattern", Pattern(), 0, 0},      {"AllZero", Filled(0x00), 1, 256},
        {"AllOnes", Filled(0xFF), 1, 256}, {"Inverted", inverted, 1, 512},
        {"LastByteE1", last, 1, 1},        {"ScatteredBytes", scattered, 1, 7},
    };
}

// The payload as the bytes that differ from the pattern, and the tallies.
void PrintTo(const RxCase& c, std::ostream* os) {
    unsigned wrong = 0;
    for (size_t k = 0; k < c.payload.size(); k++) {
        wrong += c.payload[k] != PN9_Tab[k] ? 1 : 0;
    }
    *os << "payload with " << wrong << " of 64 bytes off the pattern: Err_Frame +"
        << c.wrong_packets << ", Err_BitCnt +" << c.wrong_bits;
}

class RxPacketTest : public ::testing::TestWithParam<RxCase> {};

TEST_P(RxPacketTest, TalliesAndPrints) {
    const RxCase& c = GetParam();
    k2780sim::Scenario s = Transcript::QuietScenario();
    s.payload = Bytes(c.payload);
    // The tallies are globals of the program that outlive a test, so each test sets those it
    // checks. Starting from values other than zero shows that RxPacket adds to them rather than
    // assigning.
    RxCnt = 7;
    Err_Frame = 2;
    Err_BitCnt = 30;
    Transcript t(s);
    RF_StrobeCmd(0xC0);
    RxPacket();
    std::string expected = "Send CMD:0xC0\nSend CMD:0xF0\n";
    char line[32];
    for (uint8_t b : c.payload) {
        snprintf(line, sizeof line, "Received Data:0x%02X\n", b);
        expected += line;
    }
    EXPECT_EQ(t.Output(), expected);
    EXPECT_EQ(RxCnt, 8);
    EXPECT_EQ(Err_Frame, 2 + c.wrong_packets);
    EXPECT_EQ(Err_BitCnt, 30 + c.wrong_bits);
    EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), tmpbuf));
    std::vector<uint8_t> frame(65, 0x00);
    frame[0] = 0x45;
    // Three calls are expected: the test's own strobe C0, then F0 and the 65-byte exchange from
    // RxPacket. The assertion guards the indexing below.
    ASSERT_EQ(t.Calls().size(), 3u);
    EXPECT_EQ(t.Calls()[1].out, std::vector<uint8_t>{0xF0});
    EXPECT_EQ(t.Calls()[2].name, "spi_transfern");
    EXPECT_EQ(t.Calls()[2].out, frame);
}

INSTANTIATE_TEST_SUITE_P(Payloads, RxPacketTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RxPacket, CountersWrapAtTheirWidths) {
    k2780sim::Scenario s = Transcript::QuietScenario();
    s.payload = Bytes(Filled(0x00));
    // RxCnt and Err_Frame are 16 bits wide, so 65535 + 1 comes out as 0.
    RxCnt = 65535;
    Err_Frame = 65535;
    Err_BitCnt = 0xFFFFFF00u;
    Transcript t(s);
    RF_StrobeCmd(0xC0);
    RxPacket();
    EXPECT_EQ(RxCnt, 0);
    EXPECT_EQ(Err_Frame, 0);
    EXPECT_EQ(Err_BitCnt, 0u); // 0xFFFFFF00 + 256
}

TEST(RxPacket, CountsThePacketBeforeReadingIt) {
    RxCnt = 41;
    Transcript t;
    uint16_t seen = 0;
    // The observer samples RxCnt at the FIFO exchange, while RxPacket is still running; a counter
    // raised after the read would show 41.
    k2780sim::set_observer([&](const k2780sim::Call& c) {
        if (c.name == "spi_transfern") {
            seen = RxCnt;
        }
    });
    RxPacket();
    EXPECT_EQ(seen, 42);
}

TEST(RxPacket, EveryCallOverwritesTheWholeBuffer) {
    // The buffer starts full of AA, so a byte that RxPacket left alone would lower the count of
    // zeros below 64.
    std::fill(tmpbuf, tmpbuf + 64, 0xAA);
    k2780sim::Scenario s = Transcript::QuietScenario();
    s.payload = Bytes(Filled(0x00));
    Transcript t(s);
    RF_StrobeCmd(0xC0);
    RxPacket();
    EXPECT_EQ(std::count(tmpbuf, tmpbuf + 64, 0x00), 64);
}

} // namespace
