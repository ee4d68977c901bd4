// k2780-sim-link's command line: the manual holds the options table as the
// parser knows it, --help lists every option, and usage errors say what is
// wrong in one line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../options.h"
#include "host/temp_dir.h"

namespace {

// Takes the arguments without the program name and puts that in front as argv[0]. args is a copy,
// so the pointers in argv refer to writable strings that live until parse_options returns. They
// are taken after the insert, because the insert moves the strings.
simlink::Parsed parse(std::vector<std::string> args, simlink::Options* o, std::string* error) {
    args.insert(args.begin(), "k2780-sim-link");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    return simlink::parse_options(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(SimLinkOptions, ManualHoldsTheParsersTable) {
    const std::string manual =
        k2780host::read_file(K2780_SOURCE_DIR "/packaging/man/k2780-sim-link.1.in");
    const std::string options = simlink::manual_options();
    // The generated text must stand whole and unchanged between the OPTIONS heading and the next
    // section heading, so an extra line on either side fails just as a missing one does.
    EXPECT_NE(manual.find(".SH OPTIONS\n" + options + ".SH "), std::string::npos)
        << "packaging/man/k2780-sim-link.1.in should hold, after .SH OPTIONS:\n"
        << options;
}

TEST(SimLinkOptions, HelpListsEveryOptionWithinTheWidth) {
    const std::string help = simlink::help_text();
    for (const k2780host::OptionSpec& option : simlink::option_table()) {
        // The two leading spaces tie the match to an indented entry; a mention of the option after
        // a single space elsewhere does not count.
        EXPECT_NE(help.find(std::string("  ") + option.names), std::string::npos) << option.names;
    }
    std::istringstream lines(help);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_LE(line.size(), 79u) << line;
    }
}

TEST(SimLinkOptions, ValuesAreTakenAndDefaultsFilledIn) {
    simlink::Options o;
    std::string error;
    ASSERT_EQ(parse({"--ber=1e-3", "--loss", "0.1", "--burst", "1e-4,0.05,0.2", "--log", "rx.log",
                     "--verbose"},
                    &o, &error),
              simlink::Parsed::Run)
        << error;
    EXPECT_EQ(o.ber, "1e-3");
    EXPECT_EQ(o.loss, "0.1");
    // The commas of ENTER,LEAVE,BER come out as spaces, while the numbers stay the text that was
    // typed.
    EXPECT_EQ(o.burst, "1e-4 0.05 0.2");
    EXPECT_EQ(o.log, "rx.log");
    EXPECT_TRUE(o.verbose);
    // None of the arguments above sets a duration or a timeout, so these two values are filled in.
    EXPECT_EQ(o.seconds, 5);
    EXPECT_EQ(o.timeout, 65);
    // The last of an option given twice counts, so that a script's defaults
    // can be overridden.
    ASSERT_EQ(parse({"--seed", "4", "--seed", "9", "--packets", "100"}, &o, &error),
              simlink::Parsed::Run);
    EXPECT_EQ(o.seed, "9");
    EXPECT_EQ(o.packets, 100u);
    // The same Options held 5 from the parse above: a run bounded by --packets must bring it back
    // to 0.
    EXPECT_EQ(o.seconds, 0);
    EXPECT_EQ(parse({"--version"}, &o, &error), simlink::Parsed::Version);
    EXPECT_EQ(parse({"-h"}, &o, &error), simlink::Parsed::Help);
}

TEST(SimLinkOptions, BadUsageIsSaidInOneLine) {
    // The error text is only the start of the expected message, so a case can leave out whatever
    // explanation follows it.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--ber", "2"}, "--ber wants a number from 0 to 1, not \"2\""},
        {{"--packets", "0"}, "--packets wants a whole number of packets from 1, not \"0\""},
        {{"--packets", "10", "--seconds", "1"}, "--packets and --seconds do not go together"},
        {{"--burst", "0.1,0"}, "--burst wants ENTER,LEAVE,BER with LEAVE above 0"},
        {{"--burst", "0.1,0.2,0.3,0.4"}, "--burst wants ENTER,LEAVE,BER with LEAVE above 0"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--receiver", "ber=2"}, "--receiver \"sim,ber=2\": ber wants a rate from 0 to 1"},
        {{"--receiver", "board=pi4"}, "--receiver takes a channel"},
        {{"--receiver", "", "--ber", "1e-3"}, "--receiver gives each receiver its channel"},
        {{"--pakets", "3"}, "unknown option --pakets (did you mean --packets?)"},
        {{"--log"}, "--log needs FILE"},
        {{"--json=yes"}, "--json takes no value"},
        {{"rx.log"}, "takes no arguments but options: \"rx.log\""},
        {{"--rx-program", "pkg/usr/bin/k2780-rx"}, "--rx-program goes with --virtual-pi"},
        {{"--tx-program", "pkg/usr/bin/k2780-tx"}, "--tx-program goes with --virtual-pi"},
    };
    for (const auto& c : cases) {
        simlink::Options o;
        std::string error;
        EXPECT_EQ(parse(c.args, &o, &error), simlink::Parsed::BadUsage) << c.error;
        // rfind from position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

} // namespace
