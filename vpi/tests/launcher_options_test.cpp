// k2780-virtual-pi's command line: the manual holds the table as the parser
// knows it, the options stop at PROGRAM, and usage errors are one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/temp_dir.h"
#include "launcher_options.h"

namespace {

using k2780vpi::LauncherOptions;
using k2780vpi::Parsed;

// Puts the program name in front as argv[0], so a case lists only what the user would type and an
// empty list still gives argc 1. No null pointer follows the last argument: argc alone marks the
// end.
Parsed parse(std::vector<const char*> args, LauncherOptions* o, std::string* error) {
    args.insert(args.begin(), "k2780-virtual-pi");
    return k2780vpi::parse_launcher_options(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(LauncherOptions, ManualHoldsTheParsersTable) {
    const std::string manual =
        k2780host::read_file(K2780_SOURCE_DIR "/packaging/man/k2780-virtual-pi.1.in");
    const std::string options = k2780vpi::launcher_manual_options();
    // The heading before and the ".SH " after pin both ends of the table, so an extra or stale
    // line in the manual fails as well as a missing one.
    EXPECT_NE(manual.find(".SH OPTIONS\n" + options + ".SH "), std::string::npos)
        << "packaging/man/k2780-virtual-pi.1.in should hold, after .SH OPTIONS:\n"
        << options;
    const std::string help = k2780vpi::launcher_help_text();
    EXPECT_NE(help.find(k2780host::help_options(k2780vpi::launcher_option_table())),
              std::string::npos);
}

TEST(LauncherOptions, OptionsStopAtTheProgram) {
    LauncherOptions o;
    std::string error;
    // The words after ./k2780-rx look like launcher options on purpose: read as such, "x" would be
    // a bad board and -h would ask for help.
    ASSERT_EQ(
        parse({"--board=pi4", "--unprivileged", "./k2780-rx", "--board", "x", "-h"}, &o, &error),
        Parsed::Run)
        << error;
    EXPECT_EQ(o.board, "pi4");
    EXPECT_TRUE(o.unprivileged);
    EXPECT_EQ(o.program, "./k2780-rx");
    EXPECT_EQ(o.args, (std::vector<std::string>{"--board", "x", "-h"}));

    // No --board: the scenario's board is the run's.
    ASSERT_EQ(parse({"--", "-odd-name"}, &o, &error), Parsed::Run) << error;
    // o still held "pi4" and three arguments from the parse above, so these checks also show that
    // a parse clears what an earlier one set.
    EXPECT_EQ(o.board, "");
    EXPECT_EQ(o.program, "-odd-name");
    EXPECT_TRUE(o.args.empty());

    // Help wins although a program follows, and --version needs no program.
    EXPECT_EQ(parse({"--help", "prog"}, &o, &error), Parsed::Help);
    EXPECT_EQ(parse({"--version"}, &o, &error), Parsed::Version);
}

TEST(LauncherOptions, BadUsageIsSaidInOneLine) {
    const struct {
        std::vector<const char*> args;
        const char* error;
    } cases[] = {
        {{"--board", "pi5", "prog"}, "--board wants pi3 or pi4, not \"pi5\""},
        {{"--board"}, "--board needs B"},
        {{"--bord", "pi3", "prog"}, "unknown option --bord (did you mean --board?)"},
        {{"--unprivileged=yes", "prog"}, "--unprivileged takes no value"},
        {{}, "no PROGRAM given"},
        {{"--board", "pi3"}, "no PROGRAM given"},
        {{""}, "no PROGRAM given"},
    };
    for (const auto& c : cases) {
        LauncherOptions o;
        std::string error;
        EXPECT_EQ(parse(c.args, &o, &error), Parsed::BadUsage) << c.error;
        // Position 0 makes this a prefix match: more text may follow the expected words, but on
        // the same line.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

} // namespace
