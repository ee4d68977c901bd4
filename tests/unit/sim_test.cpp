// The simulated Pi itself: its pattern against the program's table, its
// scenario reader, its bit-error generator, and its refusal of misuse.
#include <bcm2835.h>

#include "k2780.h"
#include "transcript.h"

#include <gtest/gtest.h>

namespace {

TEST(Sim, ProgramPatternIsThePn9Sequence) {
    // The simulation makes the pattern from its recurrence.
    const std::array<uint8_t, 64>& pn9 = k2780sim::Pn9Pattern();
    EXPECT_TRUE(std::equal(pn9.begin(), pn9.end(), PN9_Tab));
    unsigned ones = 0;
    for (uint8_t b : pn9) {
        ones += static_cast<unsigned>(__builtin_popcount(b));
    }
    EXPECT_EQ(ones, 256u);
    EXPECT_EQ(pn9[63], 0xE0);
}

TEST(Sim, ScenarioLinesAreReadOrRefusedByLine) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"# comment only\n\n", true},
        {"id = flip 7 80\ntrim = 0x10 20 05 30 65 00 00 00\r\n", true},
        {"payload.3 = bytes 00 11", false},
        {"payload = errors 513", false},
        {"payload = fill 0G", false},
        {"busy.high_reads.0 = 3", false},
        {"busy.high_reads = never", true},
        {"end.packets = -1", false},
        {"end.packets = 12abc", false},
        {"nonsense = 1", false},
        {"init", false},
        {"id = flip 8", false},
        {"reset.before_packet = 3 5 9", true},
    };
    for (const auto& c : cases) {
        k2780sim::Scenario s;
        std::string error;
        EXPECT_EQ(k2780sim::ParseScenario(c.text, &s, &error), c.ok) << c.text << ": " << error;
        if (!c.ok) {
            EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
        }
    }
}

TEST(Sim, DefaultScenarioParses) {
    k2780sim::Scenario s;
    std::string error;
    ASSERT_TRUE(k2780sim::ParseScenario(k2780sim::kDefaultScenarioText, &s, &error)) << error;
    EXPECT_EQ(s.end_packets, 20u);
}

TEST(Sim, BitErrorsAreDistinctAndSeeded) {
    k2780sim::Scenario s;
    s.payload.kind = k2780sim::Payload::kBitErrors;
    for (unsigned n : {1u, 7u, 100u, 512u}) {
        s.payload.bit_errors = n;
        unsigned flipped = 0;
        std::array<uint8_t, 64> p = k2780sim::PayloadFor(s, 5, &flipped);
        unsigned differ = 0;
        for (size_t i = 0; i < 64; i++) {
            differ += static_cast<unsigned>(__builtin_popcount(p[i] ^ PN9_Tab[i]));
        }
        EXPECT_EQ(differ, n);
        EXPECT_EQ(flipped, n);
        unsigned again = 0;
        EXPECT_EQ(k2780sim::PayloadFor(s, 5, &again), p);
    }
    s.payload.bit_errors = 3;
    unsigned f = 0;
    EXPECT_NE(k2780sim::PayloadFor(s, 5, &f), k2780sim::PayloadFor(s, 6, &f));
}

// Misuse ends the process loudly, with its own status.
TEST(SimDeathTest, MisuseIsRefused) {
    const struct {
        const char* name;
        void (*run)();
        const char* message;
    } cases[] = {
        {"unknown command", [] { RF_StrobeCmd(0x81); }, "unknown command byte 0x81"},
        {"strobe in a long frame",
         [] {
             char frame[2] = {static_cast<char>(0xC0), 0};
             bcm2835_spi_writenb(frame, 2);
         },
         "strobe 0xC0 in a frame of 2 bytes"},
        {"other pin", [] { (void)bcm2835_gpio_lev(5); }, "nothing is wired to that pin"},
        {"wrong mode", [] { bcm2835_spi_setDataMode(3); }, "setDataMode 3"},
        {"wrong divider", [] { bcm2835_spi_setClockDivider(64); }, "setClockDivider 64"},
        {"chip select 1", [] { bcm2835_spi_chipSelect(1); }, "chipSelect 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                Transcript t;
                c.run();
            },
            ::testing::ExitedWithCode(k2780sim::kExitMisuse), c.message)
            << c.name;
    }
}

TEST(SimDeathTest, FrameBeforeSpiIsSetUp) {
    EXPECT_EXIT(
        {
            k2780sim::Scenario s = Transcript::QuietScenario();
            stdout = fopen("/dev/null", "w");
            k2780sim::StartInProcess(s, false);
            bcm2835_init();
            bcm2835_spi_begin();
            bcm2835_spi_setBitOrder(BCM2835_SPI_BIT_ORDER_MSBFIRST);
            RF_WriteReg(0x01, 0x02);
        },
        ::testing::ExitedWithCode(k2780sim::kExitMisuse), "before SPI0 was begun and set up");
}

} // namespace
