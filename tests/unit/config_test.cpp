// The configuration load against its tables: what is sent, in which order,
// and what the transceiver holds afterwards.
#include "k2780.h"
#include "transcript.h"

#include <gtest/gtest.h>

namespace {

using Frames = std::vector<std::string>;

std::string Write(unsigned reg, unsigned value) {
    char b[8];
    snprintf(b, sizeof b, "%02X=%02X", reg, value);
    return b;
}

// The load as a list of steps: a range of main-table registers, a whole page
// table, or one fixed write.
Frames ExpectedLoad() {
    Frames f;
    auto range = [&](unsigned first, unsigned last) {
        for (unsigned r = first; r <= last; r++) {
            f.push_back(Write(r, K2780_RFConfigTab_Main[r]));
        }
    };
    auto pages = [&](unsigned reg, const uint8_t* table, unsigned count) {
        for (unsigned p = 0; p < count; p++) {
            f.push_back(Write(0x35, p * 0x10));
            f.push_back(Write(reg, table[p]));
        }
    };
    range(0x01, 0x04);
    range(0x07, 0x1F);
    pages(0x20, K2780_RFConfigTab_Addr0x20, 13);
    pages(0x21, K2780_RFConfigTab_Addr0x21, 13);
    pages(0x22, K2780_RFConfigTab_Addr0x22, 6);
    range(0x23, 0x29);
    pages(0x2A, K2780_RFConfigTab_Addr0x2A, 13);
    range(0x2B, 0x35);
    f.push_back(Write(0x37, 0x33));
    pages(0x38, K2780_RFConfigTab_Addr0x38, 12);
    range(0x39, 0x3C);
    f.push_back(Write(0x3E, 0x00));
    return f;
}

TEST(Config, SendsTheTablesInOrder) {
    Transcript t;
    RF_Config();
    Frames f = t.Frames();
    EXPECT_EQ(f, ExpectedLoad());
    ASSERT_EQ(f.size(), 167u);
    EXPECT_EQ(f.front(), "01=62");
    EXPECT_EQ(f.back(), "3E=00");
    for (const k2780sim::Call& c : t.Calls()) {
        EXPECT_EQ(c.name, "spi_writenb");
        EXPECT_EQ(c.out.size(), 2u);
    }
}

TEST(Config, PrintsItsTwoLinesAroundTheTrace) {
    Transcript t;
    RF_Config();
    std::string text = t.Text();
    EXPECT_EQ(
        text.rfind("Load Config Start\nSending data over SPI:Reg=0x01,Vaule=0x62,[writenb 01 62]",
                   0),
        0u);
    const std::string end = "Reg=0x3E,Vaule=0x00,[writenb 3E 00]Send Finish\nLoad Config Finish\n";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    std::string out = t.Output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 169);
}

TEST(Config, WhatIsAndIsNotAddressed) {
    Transcript t;
    RF_Config();
    std::map<unsigned, unsigned> writes;
    for (const k2780sim::Call& c : t.Calls()) {
        writes[c.out[0]]++;
    }
    EXPECT_EQ(writes[0x35], 58u);
    EXPECT_EQ(writes[0x37], 1u);
    EXPECT_EQ(writes[0x3E], 1u);
    for (unsigned never : {0x00, 0x05, 0x06, 0x36, 0x3D, 0x3F}) {
        EXPECT_EQ(writes.count(never), 0u) << std::hex << never;
    }
}

TEST(Config, TransceiverHoldsEveryPageAndRegister) {
    Transcript t;
    RF_Config();
    const k2780sim::Transceiver& chip = k2780sim::GetTransceiver();
    const struct {
        unsigned reg;
        const uint8_t* table;
        unsigned count;
    } paged[] = {{0x20, K2780_RFConfigTab_Addr0x20, 13},
                 {0x21, K2780_RFConfigTab_Addr0x21, 13},
                 {0x22, K2780_RFConfigTab_Addr0x22, 6},
                 {0x2A, K2780_RFConfigTab_Addr0x2A, 13},
                 {0x38, K2780_RFConfigTab_Addr0x38, 12}};
    for (const auto& p : paged) {
        for (unsigned page = 0; page < p.count; page++) {
            EXPECT_EQ(chip.page[p.reg][page], p.table[page])
                << std::hex << p.reg << " page " << page;
        }
    }
    for (unsigned r : {0x01, 0x1F, 0x23, 0x27, 0x2B, 0x34, 0x37, 0x39, 0x3C}) {
        EXPECT_EQ(chip.reg[r], K2780_RFConfigTab_Main[r]) << std::hex << r;
    }
    // The load leaves page 11's select in place: calibration goes back to 0.
    EXPECT_EQ(chip.reg[0x35], 0xB0);
}

TEST(Config, EveryLoadIsIdentical) {
    Transcript t;
    RF_Config();
    RF_Config();
    Frames f = t.Frames();
    EXPECT_EQ(Frames(f.begin(), f.begin() + 167), Frames(f.begin() + 167, f.end()));
}

} // namespace
