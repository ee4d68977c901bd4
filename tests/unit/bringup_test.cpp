// Bring-up: reset, identity check, configuration, trim and calibration, as
// frames on the bus, with each way it can fail.
#include "k2780.h"
#include "transcript.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using Frames = std::vector<std::string>;

// Configuration frames begin after the identity read and end before the trim
// frames; the tests here look at what surrounds them.
const size_t kConfigFrames = 167;

// Both ends are clamped to the frame count, so a transcript that is too short gives a short or
// empty list and a readable mismatch, not an iterator past the end. The caller keeps from <= to.
Frames Slice(const Frames& f, size_t from, size_t to) {
    return Frames(f.begin() + static_cast<long>(std::min(from, f.size())),
                  f.begin() + static_cast<long>(std::min(to, f.size())));
}

Frames Tail(const Frames& f, size_t from) {
    return Slice(f, from, f.size());
}

Frames Repeat(const std::string& token, unsigned n) {
    return Frames(n, token);
}

Frames Join(std::initializer_list<Frames> parts) {
    Frames out;
    for (const Frames& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Everything sent up to and including the identity read. A failed identity check must leave
// exactly these four frames on the bus.
const Frames kHead = {"00=00", "W06 54 75 C5 2A C7 33 45 EA", "0B=19",
                      "R46 00 00 00 00 00 00 00 00"};
// Page 9 of register 0x38 holds A0 only around the block read and then goes back to 00, the value
// the configuration load gave it. Pages 1, 2, 0 and 4 follow, each page select before its value.
// Page 4 stays selected, so calibration has to select page 0 itself.
const Frames kTrim = {"35=90", "38=A0", "R7F 00 00 00 00 00 00 00 00",
                      "35=90", "38=00", "35=10",
                      "38=50", "35=20", "38=20",
                      "35=00", "38=14", "35=40",
                      "38=30"};

// One channel's calibration: the channel is hex text, so "14", "3C" and "64" are channels 20, 60
// and 100. The polls count includes the read that finds the wait over, so it is one more than the
// scenario's busy reads.
Frames Group(const std::string& channel, unsigned polls) {
    return Join({{"0E=" + channel, "02=1C"}, Repeat("R02", polls), {"R25", "R26", "R28", "R29"}});
}

TEST(BringUp, HealthySequenceOfFrames) {
    k2780sim::Scenario s = Transcript::QuietScenario();
    // Two busy reads and the one that ends the wait make the three R02 expected below; a group
    // with none still reads once.
    s.k2780.cal_busy_reads = 2;
    s.k2780.cal_group_busy_reads = 0;
    Transcript t(s);
    EXPECT_EQ(RF_Init(), 0);
    Frames f = t.Frames();
    ASSERT_GT(f.size(), kHead.size() + kConfigFrames);
    EXPECT_EQ(Slice(f, 0, kHead.size()), kHead);
    Frames after_config = Tail(f, kHead.size() + kConfigFrames);
    EXPECT_EQ(after_config, Join({kTrim,
                                  {"B0", "35=00", "02=23"},
                                  Repeat("R02", 3),
                                  Group("14", 1),
                                  Group("3C", 1),
                                  Group("64", 1),
                                  {"A0", "R23", "R24", "R1B", "R1C"}}));
    // The 5 ms pause comes right before the trim-block read.
    const auto& calls = t.Calls();
    auto read = std::find_if(calls.begin(), calls.end(), [](const k2780sim::Call& c) {
        return !c.out.empty() && c.out[0] == 0x7F;
    });
    // The checks below look at the call before the read, so it must not be the first.
    ASSERT_NE(read, calls.begin());
    EXPECT_EQ((read - 1)->name, "delay");
    EXPECT_EQ((read - 1)->args, std::vector<long>{5});
    // The transceiver ends on page 0 and the last channel calibrated.
    EXPECT_EQ(k2780sim::transceiver().reg[0x35], 0x00);
    EXPECT_EQ(k2780sim::transceiver().reg[0x0E], 0x64);
}

TEST(BringUp, IdentityMismatchStopsAfterTheReadBack) {
    struct Case {
        const char* name;
        k2780sim::K2780Config::IdMode mode;
        unsigned flip_index;
        std::array<uint8_t, 8> code;
    };
    const Case cases[] = {
        {"first byte", k2780sim::K2780Config::kIdFlip, 0, {}},
        {"last byte only", k2780sim::K2780Config::kIdFlip, 7, {}},
        {"every byte (nothing answers)", k2780sim::K2780Config::kIdCode, 0, {}},
        {"every byte (all ones)",
         k2780sim::K2780Config::kIdCode,
         0,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        k2780sim::Scenario s = Transcript::QuietScenario();
        s.k2780.id_mode = c.mode;
        s.k2780.id_flip_index = c.flip_index;
        s.k2780.id_code = c.code;
        // A new Transcript for each case, so the frame count below is that of one bring-up.
        Transcript t(s);
        EXPECT_EQ(RF_Init(), 1) << c.name;
        EXPECT_EQ(t.Frames().size(), kHead.size()) << c.name;
        std::string out = t.Output();
        const std::string fail = "\nID Check Fail\n";
        ASSERT_GE(out.size(), fail.size());
        EXPECT_EQ(out.substr(out.size() - fail.size()), fail) << c.name;
        // First and last occurrence coincide, so the message is printed exactly once.
        EXPECT_EQ(out.find("ID Check Fail"), out.rfind("ID Check Fail")) << c.name;
        EXPECT_NE(out.find("Read ID Code="), std::string::npos) << c.name;
    }
}

TEST(BringUp, CalibrationResults) {
    struct Case {
        const char* name;
        std::array<uint8_t, 3> groups;
        uint8_t final_result;
        uint8_t expected;
        Frames tail; // the last frames sent
    };
    const Frames final_reads = {"A0", "R23", "R24", "R1B", "R1C"};
    // Bit 4 set means failure: 0xD0, 0x10 and 0xFF have it, while 0xC0, 0xE4 and 0xEF do not. 0xEF
    // sets every other bit, so a check of any wrong bit would fail those rows. A failing group is
    // the last one sent: when channel 60 fails, the frames end with its reads and channel 100 is
    // never started.
    const Case cases[] = {
        {"group 20 fails", {0xD0, 0xC0, 0xC0}, 0xE4, 1, Group("14", 1)},
        {"group 60 fails", {0xC0, 0x10, 0xC0}, 0xE4, 1, Join({Group("14", 1), Group("3C", 1)})},
        {"group 100 fails", {0xC0, 0xC0, 0xFF}, 0xE4, 1, Join({Group("3C", 1), Group("64", 1)})},
        {"only bit 4 of 0x26 counts", {0xEF, 0xEF, 0xEF}, 0xE4, 0, final_reads},
        {"final check fails, all four reads made", {0xC0, 0xC0, 0xC0}, 0x10, 1, final_reads},
        {"only bit 4 of 0x23 counts", {0xC0, 0xC0, 0xC0}, 0xEF, 0, final_reads},
    };
    for (const Case& c : cases) {
        k2780sim::Scenario s = Transcript::QuietScenario();
        s.k2780.cal_busy_reads = 0;
        s.k2780.cal_group_busy_reads = 0;
        for (int i = 0; i < 3; i++) {
            s.k2780.cal_group_result[i] = c.groups[i];
        }
        s.k2780.cal_result = c.final_result;
        Transcript t(s);
        EXPECT_EQ(RF_Init(), c.expected) << c.name;
        Frames f = t.Frames();
        ASSERT_GE(f.size(), c.tail.size());
        EXPECT_EQ(Tail(f, f.size() - c.tail.size()), c.tail) << c.name;
        // Picks the rows where a group failed: bring-up stops before A0. The row with final result
        // 0x10 also returns 1, but only after A0 and the four reads.
        if (c.expected == 1 && c.final_result == 0xE4) {
            EXPECT_EQ(std::count(f.begin(), f.end(), "A0"), 0) << c.name;
        }
    }
}

TEST(BringUp, CalibrationWaitsUseTheirOwnMasks) {
    // 0x1C ends the main wait (mask 0x23); 0x23 ends a group's (mask 0x1C).
    k2780sim::Scenario s = Transcript::QuietScenario();
    s.k2780.cal_busy_reads = 4;
    s.k2780.cal_group_busy_reads = 0;
    // 0x1C & 0x23 is 0, so each value clears its own mask but leaves bits set in the other. With
    // the masks swapped, neither wait would see its end.
    s.k2780.cal_done_value = 0x1C;
    s.k2780.cal_group_done_value = 0x23;
    Transcript t(s);
    EXPECT_EQ(RF_Cal(), 0);
    EXPECT_EQ(t.Frames(), Join({{"B0", "35=00", "02=23"},
                                Repeat("R02", 5),
                                Group("14", 1),
                                Group("3C", 1),
                                Group("64", 1),
                                {"A0", "R23", "R24", "R1B", "R1C"}}));
}

TEST(BringUp, SecondBringUpRepeatsTheWholeSequence) {
    Transcript t;
    ASSERT_EQ(RF_Init(), 0);
    ASSERT_EQ(RF_Init(), 0);
    Frames f = t.Frames();
    ASSERT_EQ(f.size() % 2, 0u);
    // The second run starts with the registers as the first left them, yet must send the same
    // frames, with nothing skipped as already done.
    EXPECT_EQ(Slice(f, 0, f.size() / 2), Tail(f, f.size() / 2));
    EXPECT_EQ(f[f.size() / 2], "00=00");
}

} // namespace
