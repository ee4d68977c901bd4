// The configuration load: what is sent, in which order, and what the
// transceiver holds afterwards.
#include "k2780.h"
#include "transcript.h"

#include <gtest/gtest.h>

namespace {

using Frames = std::vector<std::string>;

// The frames as the transceiver is configured, register=value, in the order
// they go out. Written out here rather than computed from the program's
// tables, so that a changed table value or a register left out of the load
// shows as a difference.
// clang-format off
const Frames kConfigFrames = {
    // Registers 0x01 to 0x04 and 0x07 to 0x1F.
    "01=62", "02=00", "03=3F", "04=00", "07=00", "08=00", "09=0C", "0A=02",
    "0B=19", "0C=1D", "0D=1F", "0E=00", "0F=1E", "10=59", "11=74", "12=01",
    "13=28", "14=50", "15=2D", "16=40", "17=1B", "18=40", "19=70", "1A=7B",
    "1B=C0", "1C=3C", "1D=CA", "1E=00", "1F=C1",
    // Register 0x20, pages 0 to 12: a page select, then the page.
    "35=00", "20=0E", "35=10", "20=00", "35=20", "20=00", "35=30", "20=00",
    "35=40", "20=00", "35=50", "20=00", "35=60", "20=00", "35=70", "20=00",
    "35=80", "20=00", "35=90", "20=00", "35=A0", "20=02", "35=B0", "20=00",
    "35=C0", "20=00",
    // Register 0x21, pages 0 to 12.
    "35=00", "21=09", "35=10", "21=00", "35=20", "21=00", "35=30", "21=00",
    "35=40", "21=00", "35=50", "21=00", "35=60", "21=E0", "35=70", "21=00",
    "35=80", "21=2C", "35=90", "21=4F", "35=A0", "21=01", "35=B0", "21=42",
    "35=C0", "21=56",
    // Register 0x22, pages 0 to 5.
    "35=00", "22=00", "35=10", "22=10", "35=20", "22=00", "35=30", "22=10",
    "35=40", "22=00", "35=50", "22=04",
    // Registers 0x23 to 0x29, written while page 5 is selected.
    "23=E4", "24=01", "25=4F", "26=C0", "27=80", "28=30", "29=40",
    // Register 0x2A, pages 0 to 12.
    "35=00", "2A=00", "35=10", "2A=01", "35=20", "2A=F0", "35=30", "2A=80",
    "35=40", "2A=80", "35=50", "2A=48", "35=60", "2A=03", "35=70", "2A=C0",
    "35=80", "2A=3A", "35=90", "2A=3E", "35=A0", "2A=E8", "35=B0", "2A=80",
    "35=C0", "2A=00",
    // Registers 0x2B to 0x35; the write of 0x35 selects page 0 again.
    "2B=FF", "2C=40", "2D=A7", "2E=57", "2F=74", "30=F3", "31=33", "32=4D",
    "33=15", "34=0F", "35=00",
    // Register 0x37, a fixed value.
    "37=33",
    // Register 0x38, pages 0 to 11.
    "35=00", "38=80", "35=10", "38=50", "35=20", "38=20", "35=30", "38=64",
    "35=40", "38=20", "35=50", "38=40", "35=60", "38=60", "35=70", "38=04",
    "35=80", "38=00", "35=90", "38=00", "35=A0", "38=00", "35=B0", "38=00",
    // Registers 0x39 to 0x3C, and register 0x3E, a fixed value; page 11 stays selected.
    "39=00", "3A=00", "3B=00", "3C=00", "3E=00",
};
// clang-format on

TEST(Config, SendsTheConfigurationFrames) {
    Transcript t;
    RF_Config();
    Frames f = t.Frames();
    ASSERT_EQ(f.size(), 167u);
    // The count the log tool holds a configuration load to is the driver's.
    EXPECT_EQ(f.size(), RF_CONFIG_WRITES);
    EXPECT_EQ(f, kConfigFrames);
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
    const k2780sim::Transceiver& chip = k2780sim::transceiver();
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
