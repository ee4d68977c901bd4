// The trim block's layouts: which blocks are taken, what lands in the pages
// of register 0x38, and which blocks stop the program.
#include "k2780.h"
#include "transcript.h"

#include <gtest/gtest.h>
#include <ostream>

namespace {

using Frames = std::vector<std::string>;
using Block = std::array<uint8_t, 8>;

const Frames kRead = {"35=90", "38=A0", "R7F 00 00 00 00 00 00 00 00", "35=90", "38=00"};

struct TrimCase {
    const char* name;
    Block block;
    Frames pages; // frames after the read; empty: the block is refused
};

void PrintTo(const TrimCase& c, std::ostream* os) {
    *os << "trim " << Hex(std::vector<uint8_t>(c.block.begin(), c.block.end()));
    if (c.pages.empty()) {
        *os << ", refused";
        return;
    }
    *os << ", then";
    for (const std::string& f : c.pages) {
        *os << " " << f;
    }
}

Frames P(std::initializer_list<std::pair<int, int>> writes) {
    Frames f;
    char b[8];
    for (auto [page, value] : writes) {
        snprintf(b, sizeof b, "35=%02X", page * 0x10);
        f.push_back(b);
        snprintf(b, sizeof b, "38=%02X", value);
        f.push_back(b);
    }
    return f;
}

// Each refused block fails one condition only, so that a layout that forgets
// any one of its checks takes a block it must refuse.
const TrimCase kCases[] = {
    {"TwoValue", {0x1F, 0x0A, 0x33, 0x44, 0x29, 0x00, 0x00, 0x00}, P({{1, 0x5F}, {2, 0x0A}})},
    {"TwoValueUpperBitsOfT0Kept", {0xA5, 0x01, 0, 0, 0xA6, 0, 0, 0}, P({{1, 0xE5}, {2, 0x01}})},
    {"TwoValueIgnoresT5T6T7",
     {0x1F, 0x0A, 0x33, 0x44, 0x29, 0xFF, 0x77, 0xFF},
     P({{1, 0x5F}, {2, 0x0A}})},
    {"FourValue",
     {0x10, 0x20, 0x05, 0x30, 0x65, 0x00, 0x00, 0x00},
     P({{1, 0x50}, {2, 0x20}, {0, 0x14}, {4, 0x30}})},
    {"FourValueDropsTopBitsOfT2",
     {0x01, 0x01, 0xC1, 0x01, 0xC4, 0, 0, 0},
     P({{1, 0x41}, {2, 0x01}, {0, 0x04}, {4, 0x01}})},
    {"ByteSix",
     {0x00, 0x20, 0x05, 0x30, 0x00, 0x00, 0x1C, 0x00},
     P({{1, 0x5C}, {2, 0x20}, {0, 0x14}, {4, 0x30}})},
    {"ByteSixIgnoresT5T7",
     {0x00, 0x20, 0x05, 0x30, 0x00, 0xFF, 0x1C, 0xFF},
     P({{1, 0x5C}, {2, 0x20}, {0, 0x14}, {4, 0x30}})},
    {"T5AndT7DoNotMatter",
     {0x10, 0x20, 0x05, 0x30, 0x65, 0xFF, 0x00, 0xFF},
     P({{1, 0x50}, {2, 0x20}, {0, 0x14}, {4, 0x30}})},
    {"AllZero", {0, 0, 0, 0, 0, 0, 0, 0}, {}},
    {"AllOnes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
    // Two-value sum t0 + t1 = t4, one byte zero.
    {"TwoValueSumWithZeroT0", {0x00, 0x05, 0x00, 0x00, 0x05, 0, 0, 0}, {}},
    {"TwoValueSumWithZeroT1", {0x05, 0x00, 0x00, 0x00, 0x05, 0, 0, 0}, {}},
    // Four-value sum t0 + t1 + t2 + t3 = t4, one byte zero.
    {"FourValueSumWithZeroT0", {0x00, 0x20, 0x05, 0x30, 0x55, 0, 0, 0}, {}},
    {"FourValueSumWithZeroT1", {0x10, 0x00, 0x05, 0x30, 0x45, 0, 0, 0}, {}},
    {"FourValueSumWithZeroT2", {0x10, 0x20, 0x00, 0x30, 0x60, 0, 0, 0}, {}},
    {"FourValueSumWithZeroT3", {0x10, 0x20, 0x05, 0x00, 0x35, 0, 0, 0}, {}},
    // Byte-6 layout (t0 = t4 = 0), one byte zero. With t1 zero as well the
    // two-value sum 0 + 0 = 0 holds, and that layout refuses the block.
    {"ByteSixWithZeroT1", {0x00, 0x00, 0x05, 0x30, 0x00, 0, 0x1C, 0}, {}},
    {"ByteSixWithZeroT2", {0x00, 0x20, 0x00, 0x30, 0x00, 0, 0x1C, 0}, {}},
    {"ByteSixWithZeroT3", {0x00, 0x20, 0x05, 0x00, 0x00, 0, 0x1C, 0}, {}},
    {"ByteSixWithoutT6", {0x00, 0x20, 0x05, 0x30, 0x00, 0x00, 0x00, 0x00}, {}},
    {"ByteSixWithoutT6WhateverT5T7", {0x00, 0x20, 0x05, 0x30, 0x00, 0xFF, 0x00, 0xFF}, {}},
    {"ByteSixNeedsT0Zero", {0x01, 0x20, 0x05, 0x30, 0x00, 0, 0x1C, 0}, {}},
    {"ByteSixNeedsT4Zero", {0x00, 0x20, 0x05, 0x30, 0x77, 0, 0x1C, 0}, {}},
    // Sums are exact: 256 and more never match t4, even where they would
    // modulo 256.
    {"SumsPast255DoNotWrap", {0x80, 0x80, 0x00, 0x00, 0x00, 0, 0, 0}, {}},
    {"TwoValueSumPast255", {0xF0, 0x20, 0x00, 0x00, 0x10, 0, 0, 0}, {}},
    {"FourValueSumPast255", {0x80, 0x40, 0x40, 0x41, 0x41, 0, 0, 0}, {}},
    {"NoLayout", {0x10, 0x20, 0x05, 0x30, 0x66, 0, 0, 0}, {}},
};

// A refused block's whole output, its frames in brackets where they went
// out: the trace ends with page 9 back at its configured value, and nothing
// follows.
const char kRefusedText[] = "Sending data over SPI:Reg=0x35,Vaule=0x90,[35=90]Send Finish\n"
                            "Sending data over SPI:Reg=0x38,Vaule=0xA0,[38=A0]Send Finish\n"
                            "[R7F 00 00 00 00 00 00 00 00]"
                            "Sending data over SPI:Reg=0x35,Vaule=0x90,[35=90]Send Finish\n"
                            "Sending data over SPI:Reg=0x38,Vaule=0x00,[38=00]Send Finish\n";

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, LayoutDecision) {
    const TrimCase& c = GetParam();
    k2780sim::Scenario s = Transcript::QuietScenario();
    s.k2780.trim = c.block;
    if (!c.pages.empty()) {
        Transcript t(s);
        RF_TrimmedValue_Init();
        Frames f = t.Frames();
        EXPECT_EQ(f, [&] {
            Frames e = kRead;
            e.insert(e.end(), c.pages.begin(), c.pages.end());
            return e;
        }());
        return;
    }
    // A refused block never returns: the process idles until the simulated
    // Pi's idle timer ends it. The program's output and its frames go to
    // standard error, in the order they happen, for the death test to see.
    s.end_idle_ms = 200;
    EXPECT_EXIT(
        {
            k2780sim::start_in_process(s);
            stdout = stderr;
            k2780sim::set_observer([](const k2780sim::Call& call) {
                if (!call.out.empty()) {
                    fprintf(stderr, "[%s]", FrameToken(call).c_str());
                }
            });
            RF_TrimmedValue_Init();
        },
        ::testing::ExitedWithCode(k2780sim::kExitIdle),
        "^" + LiteralRegex(kRefusedText) + "sim: no bus or GPIO call");
}

INSTANTIATE_TEST_SUITE_P(Blocks, TrimTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Trim, ReadFrameAndPauseAroundIt) {
    Transcript t;
    RF_TrimmedValue_Init();
    std::string text = t.Text();
    EXPECT_NE(text.find("Reg=0x38,Vaule=0xA0,[writenb 38 A0]Send Finish\n[delay 5][transfern 7F 00 "
                        "00 00 00 00 00 00 00 -> 00 10 20 05 30 65 00 00 00]Sending data over "
                        "SPI:Reg=0x35,Vaule=0x90,"),
              std::string::npos)
        << text;
}

} // namespace
