// The sides as a command line names them.
#include "linkrun/settings.h"

#include <gtest/gtest.h>

namespace {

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
        linkrun::SideSpec s;
        std::string error;
        ASSERT_TRUE(linkrun::parse_side(k.text, &s, &error)) << k.text << ": " << error;
        EXPECT_EQ(s.kind, k.kind) << k.text;
        EXPECT_EQ(s.where, k.where) << k.text;
        EXPECT_EQ(s.board, k.board) << k.text;
        EXPECT_EQ(s.text, k.text);
    }
}

TEST(ParseSide, RefusesWhatNamesNoSide) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "is not an ssh destination"},
        {"-oProxyCommand=x", "is not an ssh destination"},
        {"two words", "is not an ssh destination"},
        {"virtual:", "wants a program"},
        {"sim,board=pi5", "the board is pi3 or pi4"},
        {"rx-pi,board=pi4", "a Pi over ssh is the board it is"},
    };
    for (const auto& [text, message] : cases) {
        linkrun::SideSpec s;
        std::string error;
        EXPECT_FALSE(linkrun::parse_side(text, &s, &error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << text << ": " << error;
    }
}

} // namespace
