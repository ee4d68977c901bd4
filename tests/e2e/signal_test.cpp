// A signal ends a run with its summary however early it comes: sent at once
// after the spawn, while the program is still loading (long under an
// emulator), it waits, blocked, until the simulated Pi takes it at the
// program's start, and the run ends at the program's first call.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <csignal>

namespace e2e {
namespace {

TEST(Signal, SentAtOnceAfterTheSpawnEndsTheRunWithItsSummary) {
    TempDir dir;
    const std::string scenario = dir.file("endless.scn");
    ASSERT_TRUE(k2780host::write_file(scenario, "end.packets = 0\n"));
    for (const Role* role : {&receiver(), &transmitter()}) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(role->name) + " " + sigabbrev_np(sig));
            k2780host::Command command = sim_command(*role, scenario);
            command.end_signals_held = true;
            Process p(command);
            ASSERT_TRUE(p.started()) << p.error();
            p.signal(sig);
            EXPECT_EQ(p.wait(k2780test::deadline(k2780test::kShortRun)), 8) << p.stderr_text();
            const SimSummary s = parse_sim_summary(p.stderr_text());
            EXPECT_EQ(s.end(), "signal") << p.stderr_text();
            EXPECT_NE(p.stderr_text().find(std::string("ended by signal ") + sigabbrev_np(sig)),
                      std::string::npos)
                << p.stderr_text();
        }
    }
}

// The same request heard more than once ends the run once, with its summary:
// timeout(1) signals the program and then its process group, and a script may
// do the same.
TEST(Signal, TheSameRequestHeardTwiceEndsTheRunWithItsSummary) {
    TempDir dir;
    const std::string scenario = dir.file("endless.scn");
    ASSERT_TRUE(k2780host::write_file(scenario, "end.packets = 0\n"));
    for (const Role* role : {&receiver(), &transmitter()}) {
        SCOPED_TRACE(role->name);
        std::vector<std::string> words = {"-s", "TERM", "1"};
        const std::vector<std::string> program = k2780host::command_line(sim_command(*role, ""));
        words.insert(words.end(), program.begin(), program.end());
        k2780host::Command command = k2780host::system_program("timeout", words);
        command.scenario = scenario;
        Process p(command);
        ASSERT_TRUE(p.started()) << p.error();
        EXPECT_EQ(p.wait(k2780test::deadline(k2780test::kShortRun)), 124) << p.stderr_text();
        const SimSummary s = parse_sim_summary(p.stderr_text());
        EXPECT_EQ(s.end(), "signal") << p.stderr_text();
        EXPECT_NE(p.stderr_text().find("ended by signal TERM"), std::string::npos)
            << p.stderr_text();
    }
}

} // namespace
} // namespace e2e
