// The one rule for numbers: each text read as a number from 0 to 1, as a
// whole number and as a byte.
#include <gtest/gtest.h>

#include "host/numbers.h"

#include <cstdint>
#include <string>

namespace {

// "-": refused; else the value read.
std::string decimal(const char* text, double max = 1e300) {
    // The start value lies below the range asked for, so a parser that accepts a text but leaves v
    // alone shows as "-1" and matches no row.
    double v = -1;
    if (!k2780host::parse_decimal(text, 0, max, &v)) {
        return "-";
    }
    char out[40];
    // Seventeen significant digits tell any two doubles apart, and %g drops trailing zeros, so
    // 1e-3 still prints as 0.001.
    snprintf(out, sizeof out, "%.17g", v);
    return out;
}

std::string whole(const char* text, std::uint64_t max = UINT64_MAX) {
    std::uint64_t v = 0;
    return k2780host::parse_whole(text, 0, max, &v) ? std::to_string(v) : "-";
}

} // namespace

// Each row goes through both parsers, so a text whose form is wrong must be refused twice, while
// "2.5" or "1e-3" is refused only as a whole number. The rows at 2^64 show that whole numbers do
// not pass through a double: both neighbours round to 1.8446744073709552e+19 there, yet one is
// read exactly and the other is refused.
TEST(Numbers, OneRuleForDecimalsAndWholeNumbers) {
    struct Case {
        const char* text;
        const char* decimal; // from 0 to 1e300
        const char* whole;   // from 0 to 2^64 - 1
    };
    const Case cases[] = {
        {"0", "0", "0"},
        {"25000", "25000", "25000"},
        {"007", "7", "7"}, // never octal
        {"1e-3", "0.001", "-"},
        {"1E-3", "0.001", "-"},
        {"+1e-3", "0.001", "-"}, // a '+' changes nothing
        {"+5", "5", "5"},
        {"2.5e4", "25000", "25000"},
        {"25e3", "25000", "25000"},
        {"2.50e1", "25", "25"},
        {"2.5", "2.5", "-"}, // not whole
        {".5", "0.5", "-"},
        {"5.", "5", "5"},
        {"0.0", "0", "0"},
        {"0e-400", "0", "0"},
        {"18446744073709551615", "1.8446744073709552e+19", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19", "-"}, // beyond 2^64 - 1
        {"1.8446744073709551615e19", "1.8446744073709552e+19", "18446744073709551615"},
        {"1e20", "1e+20", "-"},
        {"1e999", "-", "-"},  // beyond a double
        {"1e-400", "-", "-"}, // a double would hold it as 0
        {"-1", "-", "-"},
        {"-0", "-", "-"},
        {"", "-", "-"},
        {"+", "-", "-"},
        {".", "-", "-"},
        {"1e", "-", "-"},
        {"1e+", "-", "-"},
        {"e3", "-", "-"},
        {"1.2.3", "-", "-"},
        {"++1", "-", "-"},
        {" 1", "-", "-"},
        {"1 ", "-", "-"},
        {"1\n", "-", "-"},
        {"1x", "-", "-"},
        {"5s", "-", "-"}, // no unit
        {"0x10", "-", "-"},
        {"0x1p-3", "-", "-"},
        {"inf", "-", "-"},
        {"nan", "-", "-"},
        {"infinity", "-", "-"},
        {"1,5", "-", "-"},
        {"1_000", "-", "-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decimal(c.text), c.decimal) << '"' << c.text << '"';
        EXPECT_EQ(whole(c.text), c.whole) << '"' << c.text << '"';
    }
}

TEST(Numbers, RangesAreInclusive) {
    EXPECT_EQ(decimal("1", 1), "1");
    EXPECT_EQ(decimal("1.0000001", 1), "-");
    EXPECT_EQ(decimal("1e0", 1), "1");
    EXPECT_EQ(whole("64", 64), "64");
    // 6.5e1 is 65, a whole number in an accepted form, so only the limit of 64 can refuse it.
    EXPECT_EQ(whole("6.5e1", 64), "-");
    std::uint64_t v = 0;
    // The lower bound is tried from both sides: 999 is one below it, and 1e3 is the bound itself,
    // written with an exponent.
    EXPECT_FALSE(k2780host::parse_whole("999", 1000, 2000, &v));
    EXPECT_TRUE(k2780host::parse_whole("1e3", 1000, 2000, &v));
    EXPECT_EQ(v, 1000u);
}

TEST(Numbers, HexadecimalForBytesAlone) {
    struct Case {
        const char* text;
        // An int, because -1 must stay distinct from every byte; "00" is accepted and gives 0.
        int value; // -1: refused
    };
    // The 0x prefix is optional and its x may be of either case, but a digit must follow it. A
    // sign, a blank or a third digit is refused.
    const Case cases[] = {
        {"7f", 0x7f}, {"7F", 0x7f}, {"0x7F", 0x7f}, {"0X07", 0x07}, {"f", 0x0f},
        {"00", 0},    {"0x", -1},   {"", -1},       {"100", -1},    {"0x100", -1},
        {"+7f", -1},  {"7g", -1},   {" 7f", -1},    {"-1", -1},
    };
    for (const Case& c : cases) {
        std::uint8_t b = 0;
        const bool ok = k2780host::parse_hex_byte(c.text, &b);
        EXPECT_EQ(ok ? b : -1, c.value) << '"' << c.text << '"';
    }
}
