// Every tool and the scenario reader take a number's text the same way: the
// same text, each place that reads the same quantity, one verdict. The tools
// are run as processes ("--OPTION TEXT --help": 0 taken, 2 refused); the
// scenario reader and the settings of a side on this PC (k2780-link --rx
// sim,ber=X) are called here.
#include <gtest/gtest.h>

#include "host/boards.h"
#include "host/process.h"
#include "linkrun/settings.h"
#include "scenario.h"

#include <string>
#include <vector>

namespace {

// What reads one quantity: a tool's option, a scenario key or a side's
// setting.
struct Reader {
    const char* program; // kScenario, kSide, or the tool
    const char* name;    // the option, the key or the setting
};

constexpr char kScenario[] = "scenario";
constexpr char kSide[] = "side";

enum Quantity { Rate, Count, Seconds, Bitrate, kQuantities };

const std::vector<Reader> kReaders[kQuantities] = {
    // Rate: from 0 to 1.
    {{K2780_LOGSTAT, "--max-per"},
     {K2780_LINK, "--max-ber"},
     {K2780_SIM_LINK, "--ber"},
     {K2780_SIM_LINK, "--loss"},
     {kScenario, "channel.ber"},
     {kSide, "ber"},
     {kSide, "loss"}},
    // Count: a whole number from 0 to 2^64 - 1.
    {{K2780_LOGSTAT, "--min-packets"},
     {K2780_LINK, "--min-packets"},
     {K2780_SIM_LINK, "--seed"},
     {kScenario, "seed"},
     {kSide, "seed"}},
    // Seconds: above 0, up to 1e7 (a scenario's 0 is no limit, not asked here).
    {{K2780_LINK, "--seconds"}, {K2780_SIM_LINK, "--seconds"}, {kScenario, "end.seconds"}},
    // Bit rate: a whole number from 1000 to 1e8.
    {{K2780_SIM_LINK, "--bitrate"}, {kScenario, "air.bitrate"}},
};

bool tool_takes(const Reader& r, const std::string& text) {
    k2780host::Process p(k2780host::program(r.program, {r.name, text, "--help"}));
    const int status = p.wait(k2780host::deadline_in());
    EXPECT_TRUE(status == 0 || status == 2)
        << r.program << " " << r.name << " \"" << text << "\": status " << status << "\n"
        << p.stderr_text();
    if (status == 2) {
        // One line that says what is wrong.
        const std::string& err = p.stderr_text();
        EXPECT_TRUE(!err.empty() && err.find('\n') == err.size() - 1)
            << r.program << " " << r.name << " \"" << text << "\":\n"
            << err;
    }
    return status == 0;
}

bool scenario_takes(const Reader& r, const std::string& text) {
    k2780sim::Scenario s;
    std::string error;
    const std::string air =
        std::string(r.name).rfind("channel.", 0) == 0 || std::string(r.name).rfind("air.", 0) == 0
            ? "air = /tmp/k2780-numbers-test\n"
            : "";
    return k2780sim::parse_scenario(air + r.name + " = " + text + "\n", &s, &error);
}

bool side_takes(const Reader& r, const std::string& text) {
    linkrun::SideChoice choice;
    std::string error;
    return linkrun::parse_side(std::string("sim,") + r.name + "=" + text, &choice, &error);
}

bool takes(const Reader& r, const std::string& text) {
    if (r.program == kScenario) {
        return scenario_takes(r, text);
    }
    return r.program == kSide ? side_takes(r, text) : tool_takes(r, text);
}

} // namespace

TEST(Numbers, OneVerdictForATextWhereverItIsRead) {
    struct Case {
        const char* text;
        bool taken[kQuantities]; // Rate, Count, Seconds, Bitrate
    };
    const Case cases[] = {
        {"1e-3", {true, false, true, false}},
        {"+1e-3", {true, false, true, false}},
        {"1E-3", {true, false, true, false}},
        {"0.5", {true, false, true, false}},
        {".5", {true, false, true, false}},
        {"1", {true, true, true, false}},
        {"2.5e5", {false, true, true, true}},
        {"+250000", {false, true, true, true}},
        {"1e7", {false, true, true, true}},
        {"1e8", {false, true, false, true}},
        {"18446744073709551615", {false, true, false, false}},
        {"18446744073709551616", {false, false, false, false}},
        {"-0", {false, false, false, false}},
        {"-1e-3", {false, false, false, false}},
        {"", {false, false, false, false}},
        {"inf", {false, false, false, false}},
        {"nan", {false, false, false, false}},
        {"0x1p-3", {false, false, false, false}},
        {"0x10", {false, false, false, false}},
        {"1e-3x", {false, false, false, false}},
        {"5s", {false, false, false, false}},
        {"1e999", {false, false, false, false}},
        {"1e-400", {false, false, false, false}},
    };
    for (const Case& c : cases) {
        for (int q = 0; q < kQuantities; q++) {
            for (const Reader& r : kReaders[q]) {
                EXPECT_EQ(takes(r, c.text), c.taken[q])
                    << r.program << " " << r.name << " \"" << c.text << "\"";
            }
        }
    }
}

// A blank around a value: the tools refuse it themselves, with a usage
// error, rather than hand on what a scenario line would trim.
TEST(Numbers, BlanksAreRefusedByTheToolsThemselves) {
    for (const char* text : {" 1e-3", "1e-3 ", "1 e-3"}) {
        for (const Reader& r : kReaders[Rate]) {
            if (r.program != kScenario && r.program != kSide) {
                EXPECT_FALSE(tool_takes(r, text))
                    << r.program << " " << r.name << " \"" << text << "\"";
            }
        }
    }
}

// A rate with a '+', which once passed k2780-sim-link's check and then
// failed in the scenario it wrote: the whole run works.
TEST(Numbers, SimLinkRunsWithAPlusSign) {
    k2780host::Process p(k2780host::program(K2780_SIM_LINK, {"--ber", "+1e-3", "--packets", "5"}));
    EXPECT_EQ(p.wait(k2780host::deadline_in()), 0) << p.stderr_text();
}

// One default board: the scenario reader's is every tool's.
TEST(Boards, OneDefault) {
    EXPECT_EQ(k2780sim::Scenario().timing.board, k2780host::kDefaultBoard);
    EXPECT_EQ(linkrun::Settings().board, k2780host::kDefaultBoard);
}
