// Confidence intervals, identity hints and the JSON and text reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "junit.h"
#include "log_parser.h"
#include "model.h"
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
        // The relative part lets the tolerance grow with the expected value; the absolute part is
        // what remains where the expected bound is 0.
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
    // The shifted rows follow from sent. One bit late, 0x54 becomes 0x2A, and the last bit of each
    // byte moves into the top of the next: 0x75 after 0x54 gives 0x3A, 0xC5 after 0x75 gives 0xE2.
    // One bit early, 0x75 takes the top bit of 0xC5 and gives 0xEB; shifted byte by byte it takes
    // a 0 and gives 0xEA. The last row differs from sent in the lowest bit of the last byte.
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
        // Only a fragment has to occur, so the rest of the hint can be reworded without touching
        // this table.
        EXPECT_NE(identity_hint(sent, c.back).find(c.words), std::string::npos)
            << identity_hint(sent, c.back);
    }
}

namespace {

// The report points at the summary it was built from: keep that alive.
Report report_of(const Summary& s, const Limits& limits = {}, const std::string& label = "") {
    BoardInput in;
    in.label = label;
    in.log.name = "x.log";
    in.log.summary = &s;
    // The date and version are fixed texts, so the tests below can compare the report's header
    // fields exactly.
    return build_report({in}, limits, "2026-12-23 10:00:00 UTC", "9.9");
}

// A receiver's log in the packet loop with these counts.
Summary receiver(uint64_t packets, uint64_t wrong, uint64_t bits) {
    // The counts go into s.current and s.closed stays as constructed, so the report's totals have
    // to take in the bring-up that has not ended. The transmitter in the Pairing test is built the
    // other way, with its count in closed.
    Summary s;
    s.role = Role::Rx;
    s.state = EndState::Running;
    s.has_current = true;
    s.current.outcome = Outcome::Ok;
    s.current.stage = Stage::Loop;
    s.current.counts.packets = packets;
    s.current.counts.packets_with_errors = wrong;
    s.current.counts.bit_errors = bits;
    return s;
}

} // namespace

// In exact arithmetic the lower bound for 0 errors is 0 and the upper bound for n of n is 1, but
// rounding in the square root can leave a tiny remainder. EXPECT_EQ demands the exact values:
// rate_text() has to print a plain "0", and an upper bound a hair above 1 would miss a limit of 1.
TEST(Wilson, ABoundOfExactlyZeroOrOneIsExact) {
    for (uint64_t n : {1ull, 20ull, 1831ull, 937984ull, 10000000000ull}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(wilson95(0, n).lo, 0.0);
        EXPECT_EQ(wilson95(n, n).hi, 1.0);
        EXPECT_GT(wilson95(0, n).hi, 0.0);
    }
    EXPECT_EQ(rate_text(wilson95(0, 1831).lo), "0");
    // With no errors the upper bound is z^2 / (n + z^2): 3.8415 / 1003.8415 = 3.827e-03. With no
    // trials there is no rate at all, and the text is a dash.
    EXPECT_EQ(rate_with_interval(rate_of(0, 1000)), "0 [0, 3.827e-03]");
    EXPECT_EQ(rate_with_interval(rate_of(0, 0)), "-");
}

TEST(Report, JsonParsesAndHoldsTheFields) {
    Parser p;
    const std::string log = "Sending data over SPI:Reg=0x00,Vaule=0x00,Send Finish\n"
                            "\xFF\xFE odd bytes \x01\n"
                            "RX_FIFO Len & channel Setup Finish\n"
                            "Read Address:0x67,Value:0x80\n";
    p.feed(log.data(), log.size());
    p.finish();
    // dump() throws on strings that are not valid UTF-8, and the log above holds the bytes FF and
    // FE. Getting through here already shows that the report escapes them before they reach the
    // JSON.
    const std::string text = json_report(report_of(p.summary(), {}, "board 7, site B")).dump();
    const nlohmann::json j = nlohmann::json::parse(text);
    for (const char* key : {"role", "bringups", "resets", "packets", "packets_with_errors",
                            "bit_errors", "per", "ber", "state", "anomalies", "error_positions",
                            "bringup_list", "logged", "k2780_logstat", "check", "label"}) {
        EXPECT_TRUE(j.contains(key)) << key;
    }
    // One name for each figure: a receiver's log has no count of packets sent.
    for (const char* key : {"packets_received", "packets_sent", "read", "sent", "inputs"}) {
        EXPECT_FALSE(j.contains(key)) << key;
    }
    EXPECT_EQ(j["label"], "board 7, site B");
    EXPECT_EQ(j["k2780_logstat"]["version"], "9.9");
    EXPECT_EQ(j["k2780_logstat"]["report_date"], "2026-12-23 10:00:00 UTC");
    EXPECT_TRUE(j["logged"]["date"].is_null()); // no file date, not read live
    EXPECT_EQ(j["role"], "rx");
    EXPECT_EQ(j["state"], "running");
    // The line of odd bytes is the unknown one; the other three lines are recognised.
    EXPECT_EQ(j["anomalies"]["unknown_lines"], 1);
    EXPECT_TRUE(j["per"].is_null()); // no packet yet
    EXPECT_TRUE(j["check"].is_null());
    // The array has one entry for each of the 512 bits of a packet, even though this log holds no
    // packet.
    EXPECT_EQ(j["error_positions"].size(), 512u);
    // The doubled backslashes stand for single ones: the sample shows each odd byte as four
    // visible characters.
    EXPECT_EQ(j["anomalies"]["unknown_samples"][0]["text"], "\\xFF\\xFE odd bytes \\x01");
    EXPECT_EQ(j["bringup_list"].size(), 1u);
    EXPECT_FALSE(j["bringup_list"][0].contains("packets_sent"));

    // The temporary Summary lives to the end of this full expression, long enough for
    // json_report() to follow the report's pointer to it. Storing the Report and using it in a
    // later statement would need a named Summary, as the tests below have.
    const nlohmann::json r = json_report(report_of(receiver(20, 3, 12)));
    // 3 wrong of 20 packets is 0.15, with the upper bound already listed for 3/20 in
    // KnownIntervals. The BER is taken over bits, 20 * 512 = 10240.
    EXPECT_EQ(r["per"]["k"], 3);
    EXPECT_EQ(r["per"]["n"], 20);
    EXPECT_DOUBLE_EQ(r["per"]["value"].get<double>(), 0.15);
    EXPECT_NEAR(r["per"]["ci95"][1].get<double>(), 0.36042, 1e-4);
    EXPECT_EQ(r["ber"]["n"], 20 * 512);
}

TEST(Report, TextShowsWhereTheErrorsFell) {
    Summary s = receiver(10, 1, 3);
    s.lines = 1;
    s.bytes = 37;
    // Positions are bit numbers within the packet: 0 lies in byte 0, and 511 / 8 puts the other in
    // byte 63. The chart has a column for each of the 64 bytes, scaled to the largest count, so 2
    // errors fill the first column and 1 error fills only part of the last. Together they make the
    // 3 bit errors given to receiver().
    s.error_positions[0] = 2;
    s.error_positions[511] = 1;
    const std::string t = text_report(report_of(s, {}, "bench 3"));
    EXPECT_NE(t.find("PER 1.000e-01"), std::string::npos) << t;
    EXPECT_NE(t.find("Wilson"), std::string::npos);
    EXPECT_NE(t.find("  label      bench 3\n"), std::string::npos) << t;
    // A single line is written as "1 line", without the plural.
    EXPECT_NE(t.find("  log        x.log (1 line, 37 bytes)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  report     2026-12-23 10:00:00 UTC, k2780-logstat 9.9\n"),
              std::string::npos)
        << t;
    // Byte 0 reaches the top row, byte 63 shows in the lower rows only.
    EXPECT_NE(t.find("  |#                                                               |"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("  |#                                                              #|"),
              std::string::npos)
        << t;
}

// A limit is met when the upper end of the interval, not the measured rate, is at or below it.
// That leaves two kinds of failure with different words: the rate itself is above the limit, or
// the rate is within it but too few packets were read to show so.
TEST(Verdict, ALimitIsMetOnlyWhenTheIntervalIsWithinIt) {
    struct Case {
        const char* name;
        uint64_t packets, wrong, bits;
        double max_per, max_ber; // < 0: not given
        bool passed;
        std::vector<const char*> words; // of the failures, in order
        int64_t more_packets;           // of the first limit not met; -1: none can show it
    };
    // How more_packets comes about in the first case: 3 errors in 20 packets reach 0.360. Holding
    // the errors at 3, 39 packets give 0.203 and 40 give 0.199, so 40 are needed and 20 are still
    // to come. For the BER the count is in bits: 3.8415 / 1e-6 is about 3,841,455 bits, or 7502.8
    // packets of 512, rounded up to 7503; less the 1832 already read, that leaves 5671.
    const Case cases[] = {
        {"PER 0.15 over 20 packets: within 0.2, not shown",
         20,
         3,
         12,
         0.2,
         -1,
         false,
         {"PER 1.500e-01 is within --max-per 0.2 but not shown", "reaches 3.604e-01",
          "20 more packets without error would show it"},
         20},
        // The bound falls below 0.165 from 20 packets without error on.
        {"one more packet",
         19,
         0,
         0,
         0.165,
         -1,
         false,
         {"PER 0 is within --max-per 0.165 but not shown", "1 more packet without error would"},
         1},
        {"PER 0.15 over 20 packets: above 0.1",
         20,
         3,
         12,
         0.1,
         -1,
         false,
         {"PER 1.500e-01 is above --max-per 0.1"},
         64},
        {"PER 0.15 over 20 packets: the interval within 0.4", 20, 3, 12, 0.4, -1, true, {}, 0},
        // Every packet wrong: the upper bound is exactly 1, the limit's own value.
        {"an upper bound equal to the limit meets it", 20, 20, 40, 1, -1, true, {}, 0},
        // 1832 packets are 937,984 bits: the upper bound is about 4.1e-6.
        {"BER 0 over 937,984 bits against 1e-6",
         1832,
         0,
         0,
         -1,
         1e-6,
         false,
         {"BER 0 is within --max-ber 1e-06 but not shown", "reaches 4.095e-06",
          "5671 more packets without error would show it (a run without error needs 7503)"},
         5671},
        {"BER 0 over 937,984 bits against 1e-5", 1832, 0, 0, -1, 1e-5, true, {}, 0},
        {"a limit of 0 cannot be shown",
         1000,
         0,
         0,
         0,
         -1,
         false,
         {"PER 0 is within --max-per 0 but not shown", "no number of packets can show it"},
         -1},
        {"no packets",
         0,
         0,
         0,
         0.5,
         -1,
         false,
         {"--max-per: no packets to measure the PER over"},
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Limits limits;
        // A negative value in the table leaves the limit unset, while 0 is a real limit, so the
        // flag has to be set apart from the value.
        limits.max_per_set = c.max_per >= 0;
        limits.max_per = c.max_per;
        limits.max_ber_set = c.max_ber >= 0;
        limits.max_ber = c.max_ber;
        // The Summary needs a name here because r points at it and is used until the end of the
        // loop body.
        const Summary s = receiver(c.packets, c.wrong, c.bits);
        const Report r = report_of(s, limits);
        EXPECT_EQ(r.passed(), c.passed);
        const Verdict& v = r.boards[0].verdict;
        // Each case sets just one limit, so there is one failure or none, and index 0 below is
        // that limit.
        ASSERT_EQ(v.failures.size(), c.passed ? 0u : 1u);
        if (c.passed) {
            continue;
        }
        std::size_t at = 0;
        for (const char* w : c.words) {
            // Each search starts where the previous fragment was found, which checks their order
            // as well as their presence. After a miss, at is npos and the remaining fragments fail
            // too.
            at = v.failures[0].find(w, at);
            EXPECT_NE(at, std::string::npos) << w << "\n" << v.failures[0];
        }
        const LimitCheck& l = v.limits[0];
        // more_known tells whether more_packets means anything: it is false for a limit of 0 and
        // for a log without packets, where the table has -1.
        EXPECT_EQ(l.more_known, c.more_packets >= 0);
        if (c.more_packets >= 0) {
            EXPECT_EQ(l.more_packets, static_cast<uint64_t>(c.more_packets));
        }
        const nlohmann::json j = json_report(r);
        EXPECT_EQ(j["check"]["passed"], false);
        EXPECT_EQ(j["check"]["limits"][0]["met"], false);
    }
}

// The least n is pinned from both sides: the bound is within the limit at n and still above it at
// n - 1. A result one too large or one too small fails one of the two checks.
TEST(Verdict, PacketsNeededWithoutErrorAreTheLeastThatShowTheLimit) {
    for (double max : {0.3, 1e-2, 1e-3, 1e-6}) {
        for (uint64_t k : {0ull, 1ull, 7ull}) {
            SCOPED_TRACE(std::to_string(max) + ", " + std::to_string(k) + " errors");
            uint64_t n = 0;
            ASSERT_TRUE(trials_needed(k, max, 1, n));
            EXPECT_LE(wilson95(k, n).hi, max);
            EXPECT_GT(wilson95(k, n - 1).hi, max);
            // With no errors, z^2 / (n + z^2) <= max can be solved for n directly, and n is that
            // value rounded up, hence the tolerance of 1. For max = 0.3 it is 8.96, so n is 9.
            if (k == 0) {
                // z^2 (1 - X) / X: about 3.84 / X, the two-sided interval's bound.
                EXPECT_NEAR(static_cast<double>(n), 3.841458821 * (1 - max) / max, 1.0);
            }
        }
    }
    uint64_t n = 0;
    // A single error keeps the upper bound above 0 however many trials follow, so a limit of 0 has
    // no answer. A limit of 1 is met by any count, since the bound does not pass 1.
    EXPECT_FALSE(trials_needed(1, 0, 1, n));
    EXPECT_TRUE(trials_needed(5, 1, 1, n));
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
                // The time is set before the packet it belongs to. Without any set_time() call the
                // timeline runs over packet numbers instead, which timed() reports.
                t.set_time(n * c.seconds_per_packet);
            }
            // Every seventh packet is wrong and has 2 flipped bits, so the expected sums follow
            // from the packet count: 25 packets give 25 / 7 = 3 wrong ones and 6 bits.
            t.packet({n, 1, n % 7 == 0 ? 1u : 0u, n % 7 == 0 ? 2u : 0u});
        }
        EXPECT_EQ(t.timed(), c.timed);
        // A longer run has to get wider bins, not more of them, and the sums below show that
        // widening drops no packet.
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
        // The position divided by the bin width gives the index of the bin, and one more gives the
        // count. By packet number the position starts at 0, so 25 packets end at 24; by time, the
        // hour's run ends at 20000 * 0.18 = 3600 s.
        EXPECT_EQ(static_cast<std::size_t>(last / t.width()) + 1, t.bins().size());
        double width = 0;
        // coarse() merges the bins down to at most the number asked for and must keep the packet
        // total; width receives the width of the merged bins.
        const std::vector<Bin> coarse = t.coarse(12, width);
        EXPECT_LE(coarse.size(), 12u);
        uint64_t coarse_packets = 0;
        for (const Bin& b : coarse) {
            coarse_packets += b.packets;
        }
        EXPECT_EQ(coarse_packets, c.packets);
    }
}

TEST(Pairing, ReadNotReadAndThePerOverPacketsSent) {
    struct Case {
        const char* name;
        uint64_t sent, packets, wrong, short_packets;
        bool cut_packet;
        uint64_t read, not_read;
        bool more_read;
    };
    // A packet counts as read if any of it reached the log: in the third case 97 whole ones, 2
    // short ones and the one cut off make 100. When more were read than sent, not_read stays 0
    // instead of wrapping below zero, and more_read_than_sent is set.
    const Case cases[] = {
        {"some not read", 100, 90, 5, 0, false, 90, 10, false},
        {"all read", 100, 100, 0, 0, false, 100, 0, false},
        {"read with byte lines missing, or cut off at the end, counts as read", 100, 97, 0, 2, true,
         100, 0, false},
        {"more read than sent", 10, 12, 1, 0, false, 12, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Summary tx;
        tx.role = Role::Tx;
        tx.state = EndState::Running;
        tx.closed.tx_sent = c.sent;
        Summary rx = receiver(c.packets, c.wrong, 0);
        rx.current.counts.short_packets = c.short_packets;
        rx.cut_packet = c.cut_packet;
        const Pairing p = pair_logs(tx, rx);
        EXPECT_EQ(p.read, c.read);
        EXPECT_EQ(p.not_read, c.not_read);
        EXPECT_EQ(p.more_read_than_sent, c.more_read);
        EXPECT_LE(p.bad(), p.sent);
        EXPECT_EQ(p.per.n, c.sent);
        // A packet not read counts as an error just like a wrong one: 5 wrong and 10 not read give
        // 15 of 100 sent. The errors are capped at the packets sent, so the rate cannot pass 1.
        EXPECT_EQ(p.per.k, std::min(c.wrong + c.not_read, c.sent));
        BoardInput in;
        // The inputs hold only the addresses of rx and tx, so both summaries have to outlive the
        // report.
        in.log = {"rx.log", "", {}, &rx, nullptr};
        in.tx = LogInput{"tx.log", "", {}, &tx, nullptr};
        const nlohmann::json j = json_report(build_report({in}, {}, "", ""));
        EXPECT_EQ(j["pairing"]["not_read"], c.not_read);
        EXPECT_EQ(j["transmitter"]["packets_sent"], c.sent);
        // With a transmitter's log at hand, the figures are taken over the packets sent, not over
        // those received.
        EXPECT_EQ(j["figures"]["packets"], c.sent);
        EXPECT_LE(j["pairing"]["per_over_sent"]["value"].get<double>(), 1.0);
    }
}

TEST(Boards, EachGetsItsOwnVerdictAndARowOfTheTable) {
    // Board A alone is at PER 0.398; B is clean. Their total would pass 0.3.
    const Summary a = receiver(1000, 398, 2000), b = receiver(1000, 0, 0);
    std::vector<BoardInput> boards(2);
    boards[0].label = "board A";
    boards[0].log = {"a.log", "", {}, &a, nullptr};
    // This board gets no label, so its row in the table has to be found by the name of its log.
    boards[1].log = {"b.log", "", {}, &b, nullptr};
    Limits limits;
    limits.max_per_set = true;
    limits.max_per = 0.3;
    const Report r = build_report(boards, limits, "", "");
    EXPECT_FALSE(r.passed());
    EXPECT_FALSE(r.boards[0].verdict.passed);
    EXPECT_TRUE(r.boards[1].verdict.passed);
    ASSERT_EQ(r.failures().size(), 1u);
    // rfind() with position 0 can only match at the start, so the failure must begin with the
    // board's label. 398 of 1000 is the 3.980e-01.
    EXPECT_EQ(r.failures()[0].rfind("board A: PER 3.980e-01 is above", 0), 0u) << r.failures()[0];
    const std::string table = comparison_text(r);
    EXPECT_NE(table.find("board A"), std::string::npos) << table;
    EXPECT_NE(table.find("b.log"), std::string::npos) << table;
    EXPECT_NE(table.find("FAILED"), std::string::npos) << table;
    EXPECT_NE(table.find("passed"), std::string::npos) << table;
    const nlohmann::json j = json_report(r);
    // With two boards the fields of each sit under "boards", while the check at the top covers
    // them together and fails as soon as one board does.
    ASSERT_EQ(j["boards"].size(), 2u);
    EXPECT_EQ(j["boards"][0]["label"], "board A");
    EXPECT_EQ(j["boards"][0]["check"]["passed"], false);
    EXPECT_EQ(j["boards"][1]["check"]["passed"], true);
    EXPECT_EQ(j["check"]["passed"], false);
}

TEST(Junit, TextIsWhatXmlCanHold) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // XML 1.0 allows tab, CR and LF but no other control character below 0x20, not even as a
    // reference, so such bytes become visible \xHH text. Bytes that do not form a valid character
    // are escaped one by one: C0 AF is "/" in two bytes instead of one, ED A0 80 is U+D800, F4 90
    // 80 80 is U+110000. The NUL is appended by count, because a plain literal would end at it.
    const Case cases[] = {
        {"markup", "a & <b> \"c\"", "a &amp; &lt;b&gt; &quot;c&quot;"},
        {"line breaks and tabs stay", "a\tb\r\nc", "a\tb\r\nc"},
        {"control characters", std::string("a\x01\x1b", 3) + std::string(1, '\0'),
         "a\\x01\\x1B\\x00"},
        {"UTF-8 stays", "\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x93\xa1",
         "\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x93\xa1"},
        {"a lone byte of UTF-8", "\xc3 a \xa9", "\\xC3 a \\xA9"},
        {"a sequence cut at the end", "a\xe4\xb8", "a\\xE4\\xB8"},
        {"an overlong form", "\xc0\xaf", "\\xC0\\xAF"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"not a character: U+FFFE", "\xef\xbf\xbe", "\\xEF\\xBF\\xBE"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xml_text(c.in), c.out);
    }
}
