// The sides as a command line names them.
#include "linkrun/settings.h"

#include <gtest/gtest.h>

namespace {

// A board that the text leaves out must come back empty, which LocalSide takes as the run's own
// board.
TEST(ParseSide, EveryKindWithItsBoard) {
    struct Case {
        const char* text;
        linkrun::Kind kind;
        const char* where;
        const char* board;
    };
    const Case cases[] = {
        {"sim", linkrun::Kind::Simulated, "", ""},
        {"sim,board=pi4", linkrun::Kind::Simulated, "", "pi4"},
        {"virtual", linkrun::Kind::Virtual, "", ""},
        {"virtual:pkg/usr/bin/k2780-rx,board=pi3", linkrun::Kind::Virtual, "pkg/usr/bin/k2780-rx",
         "pi3"},
        {"pi@rx-pi.local", linkrun::Kind::Ssh, "pi@rx-pi.local", ""},
        {"rx-pi", linkrun::Kind::Ssh, "rx-pi", ""},
    };
    for (const Case& k : cases) {
        linkrun::SideChoice s;
        std::string error;
        ASSERT_TRUE(linkrun::parse_side(k.text, &s, &error)) << k.text << ": " << error;
        EXPECT_EQ(s.kind, k.kind) << k.text;
        EXPECT_EQ(s.where, k.where) << k.text;
        EXPECT_EQ(s.board, k.board) << k.text;
        // The text is kept with its settings: "sim,board=pi4" stays that and is not cut to "sim".
        EXPECT_EQ(s.text, k.text);
    }
    // A receiver's own channel and scenario lines.
    linkrun::SideChoice s;
    std::string error;
    // The seed stands before the burst here, unlike in the header's list, so the order of the
    // settings must not matter.
    ASSERT_TRUE(linkrun::parse_side("sim,ber=1e-3,loss=0.05,seed=7,burst=1e-4:0.1:0.2,"
                                    "scenario=bad-board.scn",
                                    &s, &error))
        << error;
    EXPECT_EQ(s.channel.ber, "1e-3");
    EXPECT_EQ(s.channel.loss, "0.05");
    EXPECT_EQ(s.channel.seed, "7");
    // The colons of ENTER:LEAVE:BER become blanks, the form that LocalSide::scenario() writes
    // after channel.burst.
    EXPECT_EQ(s.channel.burst, "1e-4 0.1 0.2");
    EXPECT_EQ(s.scenario, "bad-board.scn");
}

// A destination with a leading dash is refused because ssh would read it as an option. A burst
// needs three parts, so 0.1:0.2 falls short, and a rate of 2 lies above 1.
TEST(ParseSide, RefusesWhatNamesNoSide) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "is not an ssh destination"},
        {"-oProxyCommand=x", "is not an ssh destination"},
        {"two words", "is not an ssh destination"},
        {"virtual:", "wants a program"},
        {"sim,board=pi5", "the board is pi3 or pi4"},
        {"rx-pi,board=pi4", "a Pi over ssh is the board and channel it is"},
        {"sim,ber=2", "ber wants a rate from 0 to 1"},
        {"sim,burst=0.1:0.2", "burst wants ENTER:LEAVE:BER"},
        {"sim,colour=red", "unknown setting colour"},
        {"sim,ber", "\"ber\" is not KEY=VALUE"},
    };
    for (const auto& [text, message] : cases) {
        linkrun::SideChoice s;
        std::string error;
        EXPECT_FALSE(linkrun::parse_side(text, &s, &error)) << text;
        // The messages are matched by a part of them, so the words around it may change without
        // breaking the test.
        EXPECT_NE(error.find(message), std::string::npos) << text << ": " << error;
    }
}

} // namespace
