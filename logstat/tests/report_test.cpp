// Confidence intervals, identity hints and the JSON and text reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "log_parser.h"
#include "report.h"
#include "timeline.h"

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

TEST(Timeline, BinsStayFewAndKeepEveryPacket) {
    struct Case {
        const char* name;
        bool timed;
        uint64_t packets;
        double seconds_per_packet;
    };
    const Case cases[] = {
        {"a few packets over packet number", false, 25, 0},
        {"a long run over packet number", false, 100000, 0},
        {"a live run of an hour", true, 20000, 0.18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        for (uint64_t n = 1; n <= c.packets; n++) {
            if (c.timed) {
                t.set_time(n * c.seconds_per_packet);
            }
            t.packet({n, 1, n % 7 == 0 ? 1u : 0u, n % 7 == 0 ? 2u : 0u});
        }
        EXPECT_EQ(t.timed(), c.timed);
        EXPECT_LE(t.bins().size(), Timeline::kMaxBins);
        uint64_t packets = 0, wrong = 0, bits = 0;
        for (const Bin& b : t.bins()) {
            packets += b.packets;
            wrong += b.packets_with_errors;
            bits += b.bit_errors;
        }
        EXPECT_EQ(packets, c.packets);
        EXPECT_EQ(wrong, c.packets / 7);
        EXPECT_EQ(bits, 2 * (c.packets / 7));
        // The bins cover the run: the last packet falls in the last bin.
        const double last = c.timed ? c.packets * c.seconds_per_packet : c.packets - 1;
        EXPECT_EQ(static_cast<std::size_t>(last / t.width()) + 1, t.bins().size());
        double width = 0;
        const std::vector<Bin> coarse = t.coarse(12, width);
        EXPECT_LE(coarse.size(), 12u);
        uint64_t coarse_packets = 0;
        for (const Bin& b : coarse) {
            coarse_packets += b.packets;
        }
        EXPECT_EQ(coarse_packets, c.packets);
    }
}

TEST(Pairing, ReadLostAndThePerOverPacketsSent) {
    struct Case {
        const char* name;
        uint64_t sent, packets, wrong, short_packets;
        bool cut_packet;
        uint64_t read, lost;
        bool more_read;
    };
    const Case cases[] = {
        {"some lost", 100, 90, 5, 0, false, 90, 10, false},
        {"none lost", 100, 100, 0, 0, false, 100, 0, false},
        {"read with byte lines missing, or cut off at the end, is not lost", 100, 97, 0, 2, true,
         100, 0, false},
        {"more read than sent", 10, 12, 1, 0, false, 12, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Summary tx, rx;
        tx.role = Role::Tx;
        tx.tx_sent = c.sent;
        rx.role = Role::Rx;
        rx.packets = c.packets;
        rx.packets_with_errors = c.wrong;
        rx.short_packets = c.short_packets;
        rx.cut_packet = c.cut_packet;
        const Pairing p = pair_logs(tx, rx);
        EXPECT_EQ(p.read, c.read);
        EXPECT_EQ(p.lost, c.lost);
        EXPECT_EQ(p.more_read_than_sent, c.more_read);
        EXPECT_LE(p.bad(), p.sent);
        const Figures f = figures_of(p, rx);
        EXPECT_EQ(f.packets, c.sent);
        EXPECT_EQ(f.wrong, std::min(c.wrong + c.lost, c.sent));
        const nlohmann::json j = pairing_json(p);
        EXPECT_EQ(j["lost"], c.lost);
        EXPECT_LE(j["per_sent"].get<double>(), 1.0);
    }
}
