// k2780-link's command line: the manual holds the options table as the
// parser knows it, values are taken as before, and usage errors are one line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/temp_dir.h"
#include "options.h"

namespace {

// Runs argument lists through the option parser and checks the outcome it returns, the Options it
// fills and the error text. parse() puts the program name in front as argv[0], so each test lists
// only what a user would type after it. One test holds the manual and the help against the
// parser's own table; the others go through accepted and refused command lines.
linktool::Parsed parse(std::vector<const char*> args, linktool::Options* o, std::string* error) {
    args.insert(args.begin(), "k2780-link");
    return linktool::parse_options(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(LinkOptions, ManualAndHelpHoldTheParsersTable) {
    const std::string manual =
        k2780host::read_file(K2780_SOURCE_DIR "/packaging/man/k2780-link.1.in");
    const std::string options = linktool::manual_options();
    // The search text runs from the section's heading to the next .SH, so a line added to the
    // section by hand fails as much as a missing one.
    EXPECT_NE(manual.find(".SH OPTIONS\n" + options + ".SH "), std::string::npos)
        << "packaging/man/k2780-link.1.in should hold, after .SH OPTIONS:\n"
        << options;
    const std::string help = linktool::help_text();
    EXPECT_NE(help.find(k2780host::help_options(linktool::option_table())), std::string::npos);
    std::istringstream lines(help);
    std::string line;
    while (std::getline(lines, line)) {
        // getline drops the newline, so a line may hold 79 bytes of text.
        EXPECT_LE(line.size(), 79u) << line;
    }
}

TEST(LinkOptions, ValuesAreTaken) {
    linktool::Options o;
    std::string error;
    // Mixes the two spellings, --rx VALUE and --tx=VALUE, with numbers in exponent form. The
    // values after --ssh-option start with a dash and must still be taken as values, not as
    // options.
    ASSERT_EQ(parse({"--rx", "pi@a", "--tx=pi@b", "--pair", "pi@c", "pi@d", "--seconds", "2.5e1",
                     "--max-per", "+1e-2", "--min-packets", "1e3", "--ssh-option", "-p2222",
                     "--ssh-option", "-ikey", "--out", "runs/x"},
                    &o, &error),
              linktool::Parsed::Run)
        << error;
    // One pair comes from --rx with --tx, the other from --pair.
    ASSERT_EQ(o.pairs.size(), 2u);
    EXPECT_EQ(linktool::receivers_text(o.pairs[0]) + " " + o.pairs[0].tx,
              "pi@a pi@b"); // --rx --tx first
    EXPECT_EQ(linktool::receivers_text(o.pairs[1]) + " " + o.pairs[1].tx, "pi@c pi@d");
    EXPECT_EQ(o.seconds, 25);
    // Not given on the command line, so this is the default, as is the board below.
    EXPECT_EQ(o.bringup_seconds, 30);
    // The check goes to k2780-logstat as given, which reads it by the same rule.
    EXPECT_EQ(linktool::limit_args(o),
              (std::vector<std::string>{"--max-per", "+1e-2", "--min-packets", "1e3"}));
    // A repeated --ssh-option adds to the list and keeps the order given.
    EXPECT_EQ(o.ssh_options, (std::vector<std::string>{"-p2222", "-ikey"}));
    EXPECT_EQ(o.out, "runs/x");
    EXPECT_EQ(o.board, "pi3");

    // Sides on this PC: the same side may be both.
    ASSERT_EQ(parse({"--rx", "virtual,board=pi4", "--tx", "sim", "--board", "pi4", "--out", "d"},
                    &o, &error),
              linktool::Parsed::Run)
        << error;
    EXPECT_EQ(o.board, "pi4");
    // The same name on both sides is accepted for sim, while the usage test below expects a
    // refusal for the same Pi twice.
    ASSERT_EQ(parse({"--rx", "sim", "--tx", "sim", "--out", "d"}, &o, &error),
              linktool::Parsed::Run)
        << error;
    // Several receivers with one transmitter.
    ASSERT_EQ(parse({"--rx", "pi@a", "--rx", "pi@b", "--rx", "pi@c", "--tx", "pi@t", "--out", "d"},
                    &o, &error),
              linktool::Parsed::Run)
        << error;
    // Three receivers with one transmitter make one pair, not three. The Options object has been
    // through earlier parses, so this also shows that their pairs do not pile up.
    ASSERT_EQ(o.pairs.size(), 1u);
    EXPECT_EQ(linktool::receivers_text(o.pairs[0]), "pi@a, pi@b and pi@c");

    // Finishing an earlier run needs neither Pis nor --out, but still takes ssh options.
    ASSERT_EQ(parse({"--finish", "runs/x", "--ssh-option", "-p2222"}, &o, &error),
              linktool::Parsed::Run)
        << error;
    EXPECT_EQ(o.finish, "runs/x");
    EXPECT_EQ(parse({"--help"}, &o, &error), linktool::Parsed::Help);
    // The --rx has no --tx, which alone would be a usage error; --version is answered all the
    // same.
    EXPECT_EQ(parse({"--rx", "a", "--version"}, &o, &error), linktool::Parsed::Version);
}

TEST(LinkOptions, BadUsageIsSaidInOneLine) {
    const struct {
        std::vector<const char*> args;
        // Holds the beginning of the expected message, not always the whole of it.
        const char* error;
    } cases[] = {
        {{"--rx", "a", "--tx", "b", "--out", "d", "--seconds", "0"},
         "--seconds wants a number of seconds above 0, up to 1e7, not \"0\""},
        {{"--rx", "a", "--tx", "b", "--out", "d", "--max-ber", "2"},
         "--max-ber wants a rate from 0 to 1, not \"2\""},
        {{"--rx", "a", "--tx", "b", "--out", "d", "--min-packets", "2.5"},
         "--min-packets wants a number of packets, not \"2.5\""},
        {{"--pair", "a"}, "--pair needs RX TX"},
        {{"--rx", "a", "--out", "d"}, "--rx and --tx go together"},
        {{"--out", "d"}, "no Pis given"},
        {{"--rx", "a", "--tx", "a", "--out", "d"}, "the receiver and the transmitter are the same"},
        {{"--rx", "a", "--rx", "a", "--tx", "t", "--out", "d"}, "the receiver a is given twice"},
        {{"--rx", "a", "--rx", "b", "--tx", "t", "--pair", "c", "d", "--out", "d"},
         "several --rx go with one --tx, not with --pair"},
        {{"--rx", "-oProxyCommand=x", "--tx", "b", "--out", "d"}, "\"-oProxyCommand=x\" is not"},
        {{"--rx", "sim", "--tx", "sim", "--out", "d", "--board", "pi5"},
         "--board wants pi3 or pi4, not \"pi5\""},
        {{"--rx", "a", "--tx", "b"}, "--out DIR is needed"},
        {{"--finish", "d", "--rx", "a"}, "--finish takes the Pis from the run directory"},
        {{"--rx", "a", "--tx", "b", "--out", "d", "--rx-command", ""}, "an empty remote command"},
        {{"--seconds", "5", "rx-pi"}, "takes no arguments but options: \"rx-pi\""},
        {{"--secnds", "5"}, "unknown option --secnds (did you mean --seconds?)"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so nothing set by one refused command line reaches the next.
        linktool::Options o;
        std::string error;
        EXPECT_EQ(parse(c.args, &o, &error), linktool::Parsed::BadUsage) << c.error;
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

} // namespace
