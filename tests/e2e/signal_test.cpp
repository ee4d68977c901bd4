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
            EXPECT_EQ(p.wait(deadline_in()), 8) << p.stderr_text();
            const SimSummary s = parse_sim_summary(p.stderr_text());
            EXPECT_EQ(s.end(), "signal") << p.stderr_text();
            EXPECT_NE(p.stderr_text().find(std::string("ended by signal ") + sigabbrev_np(sig)),
                      std::string::npos)
                << p.stderr_text();
        }
    }
}

} // namespace
} // namespace e2e
