// Confidence intervals, identity hints and the JSON and text reports.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "log_parser.h"
#include "report.h"

using namespace logstat;

TEST(Wilson, KnownIntervals) {
    struct Case {
        uint64_t k, n;
        double lo, hi;
    };
    // Reference values of the 95% Wilson score interval.
    const Case cases[] = {
        {0, 10, 0.0, 0.27753},      {5, 10, 0.23659, 0.76341},
        {10, 10, 0.72247, 1.0},     {1, 1000, 0.00017653, 0.0056503},
        {3, 20, 0.052369, 0.36042},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + "/" + std::to_string(c.n));
        Interval i = wilson95(c.k, c.n);
        EXPECT_NEAR(i.lo, c.lo, 2e-5 + c.lo * 1e-4);
        EXPECT_NEAR(i.hi, c.hi, 2e-5 + c.hi * 1e-4);
    }
}

TEST(IdentityHint, CommonFaults) {
    const std::array<uint8_t, 8> sent = {0x54, 0x75, 0xC5, 0x2A, 0xC7, 0x33, 0x45, 0xEA};
    struct Case {
        const char* name;
        std::array<uint8_t, 8> back;
        const char* words;
    };
    const Case cases[] = {
        {"all 00", {0, 0, 0, 0, 0, 0, 0, 0}, "not answering"},
        {"all FF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "not answering"},
        {"one bit late", {0x2A, 0x3A, 0xE2, 0x95, 0x63, 0x99, 0xA2, 0xF5}, "SPI mode"},
        {"one bit late, 1 shifted in",
         {0xAA, 0x3A, 0xE2, 0x95, 0x63, 0x99, 0xA2, 0xF5},
         "SPI mode"},
        {"one bit early", {0xA8, 0xEB, 0x8A, 0x55, 0x8E, 0x66, 0x8B, 0xD4}, "SPI mode"},
        {"each byte one bit early", {0xA8, 0xEA, 0x8A, 0x54, 0x8E, 0x66, 0x8A, 0xD4}, "SPI mode"},
        {"one bit flipped", {0x54, 0x75, 0xC5, 0x2A, 0xC7, 0x33, 0x45, 0xEB}, "1 of 64 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(identity_hint(sent, c.back).find(c.words), std::string::npos)
            << identity_hint(sent, c.back);
    }
}

TEST(Report, JsonParsesAndHoldsTheFields) {
    Parser p;
    const std::string log = "Sending data over SPI:Reg=0x00,Vaule=0x00,Send Finish\n"
                            "\xFF\xFE odd bytes \x01\n"
                            "RX_FIFO Len & channel Setup Finish\n"
                            "Read Address:0x67,Value:0x80\n";
    p.feed(log.data(), log.size());
    p.finish();
    const std::string text = json_report(p.summary(), {"x.log"}).dump();
    const nlohmann::json j = nlohmann::json::parse(text);
    for (const char* key : {"role", "bringups", "resets", "packets", "packets_with_errors",
                            "bit_errors", "per", "ber", "state", "unknown_lines", "per_ci95",
                            "ber_ci95", "error_positions", "per_bringup"}) {
        EXPECT_TRUE(j.contains(key)) << key;
    }
    EXPECT_EQ(j["role"], "rx");
    EXPECT_EQ(j["state"], "running");
    EXPECT_EQ(j["unknown_lines"], 1);
    EXPECT_TRUE(j["per"].is_null()); // no packet yet
    EXPECT_EQ(j["error_positions"].size(), 512u);
    EXPECT_EQ(j["unknown_samples"][0]["text"], "\\xFF\\xFE odd bytes \\x01");
    EXPECT_EQ(j["per_bringup"].size(), 1u);
}

TEST(Report, TextShowsWhereTheErrorsFell) {
    Summary s;
    s.role = Role::Rx;
    s.packets = 10;
    s.packets_with_errors = 1;
    s.bit_errors = 3;
    s.error_positions[0] = 2;
    s.error_positions[511] = 1;
    const std::string t = text_report(s, {});
    EXPECT_NE(t.find("PER 1.000e-01"), std::string::npos) << t;
    EXPECT_NE(t.find("Wilson"), std::string::npos);
    // Byte 0 reaches the top row, byte 63 shows in the lower rows only.
    EXPECT_NE(t.find("  |#                                                               |"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("  |#                                                              #|"),
              std::string::npos)
        << t;
}
