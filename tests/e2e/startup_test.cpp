// Start-up: the two failures that end the program with status 1, and the
// real bcm2835 library refusing an unprivileged user.
#include "e2e_support.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

const char kInitFailed[] = "BCM2835 初始化失敗！";
const char kSpiFailed[] = "bcm2835_SPI_啟動失敗";
// UTF-8, three bytes to each of the Chinese characters and the full-width
// exclamation mark, whatever the editor did to this file.
static_assert(sizeof kInitFailed == 8 + 6 * 3 + 1, "encoding of the library failure line");
static_assert(sizeof kSpiFailed == 12 + 4 * 3 + 1, "encoding of the SPI failure line");

struct StartupCase {
    std::string name;
    const Role* role;
    std::string scenario;
    const char* message;
    const char* calls; // bcm2835 calls made before the exit
};

// Test names, not bytes, in gtest's messages.
void PrintTo(const StartupCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<StartupCase> startup_cases() {
    std::vector<StartupCase> cases;
    for (const Role* role : {&receiver(), &transmitter()}) {
        const std::string r = role->transmitter ? "Transmitter" : "Receiver";
        // Library refused: nothing else is touched.
        cases.push_back({r + "LibraryFails", role, "init = fail\n", kInitFailed, "1"});
        // SPI0 refused: init, the busy line's mode and pull, the SPI start.
        cases.push_back({r + "SpiFails", role, "spi_begin = fail\n", kSpiFailed, "4"});
    }
    return cases;
}

class StartupFailure : public testing::TestWithParam<StartupCase> {};

TEST_P(StartupFailure, PrintsOneLineAndExitsWith1) {
    const StartupCase& c = GetParam();
    TempDir dir;
    RunResult run = run_sim(*c.role, dir.write("start.scn", c.scenario));
    EXPECT_EQ(run.status, 1) << run.err;
    // Exactly one line, byte for byte.
    EXPECT_EQ(run.lines, std::vector<std::string>{c.message});
    EXPECT_EQ(run.tail, "");
    auto summary = parse_sim_summary(run.err);
    EXPECT_EQ(summary["end"], "exit");
    EXPECT_EQ(summary["status"], "1");
    EXPECT_EQ(summary["calls"], c.calls);
    EXPECT_EQ(summary["frames"], "0");
}

INSTANTIATE_TEST_SUITE_P(BothRoles, StartupFailure, testing::ValuesIn(startup_cases()),
                         [](const testing::TestParamInfo<StartupCase>& info) {
                             return info.param.name;
                         });

// The executables linked with the real bcm2835 library never run as root
// here: as root they would map the machine's physical memory. The test kit
// runs them as user and group 65534 (nobody) from copies that user can read,
// wherever the build tree is.
TEST(RealLibrary, UnprivilegedRunCannotInitialise) {
    if (!k2780host::unprivileged_problem().empty()) {
        GTEST_SKIP() << k2780host::unprivileged_problem()
                     << ": the real-library executables are not run as root";
    }
    for (const char* exe : {K2780_RX_HW, K2780_TX_HW}) {
        SCOPED_TRACE(exe);
        k2780host::Command command = k2780host::program(exe);
        command.unprivileged = true;
        RunResult run = k2780host::run(command);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.lines, std::vector<std::string>{kInitFailed}) << run.err;
        EXPECT_EQ(run.tail, "");
    }
}

} // namespace
} // namespace e2e
