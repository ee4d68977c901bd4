// Start-up: the two failures that end the program with status 1, the real
// bcm2835 library refusing an unprivileged user, and the command line that
// makes no difference.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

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

std::vector<StartupCase> StartupCases() {
    std::vector<StartupCase> cases;
    for (const Role* role : {&Receiver(), &Transmitter()}) {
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
    RunResult run = RunToEnd(Command(c.role->exe), dir.Write("start.scn", c.scenario));
    EXPECT_EQ(run.status, 1) << run.err;
    // Exactly one line, byte for byte.
    EXPECT_EQ(run.lines, std::vector<std::string>{c.message});
    EXPECT_EQ(run.tail, "");
    auto summary = SimSummary(run.err);
    EXPECT_EQ(summary["end"], "exit");
    EXPECT_EQ(summary["status"], "1");
    EXPECT_EQ(summary["calls"], c.calls);
    EXPECT_EQ(summary["frames"], "0");
}

INSTANTIATE_TEST_SUITE_P(BothRoles, StartupFailure, testing::ValuesIn(StartupCases()),
                         [](const testing::TestParamInfo<StartupCase>& info) {
                             return info.param.name;
                         });

TEST(CommandLine, ArgumentsMakeNoDifference) {
    for (const Role* role : {&Receiver(), &Transmitter()}) {
        SCOPED_TRACE(role->name);
        RunResult plain = RunToEnd(Command(role->exe), "");
        RunResult with_args =
            RunToEnd(Command(role->exe, {"--tx", "-h", "1", "", "K2780_SIM"}), "");
        ASSERT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(with_args.status, 0) << with_args.err;
        EXPECT_TRUE(SameLines(plain.lines, with_args.lines));
        EXPECT_EQ(with_args.tail, plain.tail);
        EXPECT_EQ(SimSummary(with_args.err), SimSummary(plain.err));
    }
}

std::string FindInPath(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return "";
}

bool CopyExecutable(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    return in && out && chmod(to.c_str(), 0755) == 0;
}

// The executables linked with the real bcm2835 library never run as root
// here: as root they would map the machine's physical memory. Under root the
// run goes through setpriv to user and group 65534 (nobody), with a copy of
// the executable that user may run.
TEST(RealLibrary, UnprivilegedRunCannotInitialise) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::vector<std::string> drop;
    if (geteuid() == 0) {
        const std::string setpriv = FindInPath("setpriv");
        if (setpriv.empty()) {
            GTEST_SKIP() << "running as root and setpriv is not installed: the real-library "
                            "executables are not run as root";
        }
        drop = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        // The drop must work before anything real runs under it.
        std::vector<std::string> probe = drop;
        probe.insert(probe.end(), {"/bin/sh", "-c", "id -u; id -g"});
        RunResult who = RunToEnd(probe, "");
        if (who.status != 0 || who.lines != std::vector<std::string>{"65534", "65534"}) {
            GTEST_SKIP() << "setpriv cannot switch to user 65534 here (status " << who.status
                         << "): " << who.err;
        }
    }

    for (const char* exe : {K2780_RX_HW, K2780_TX_HW}) {
        std::string name = exe;
        name = name.substr(name.rfind('/') + 1);
        SCOPED_TRACE(name);
        std::string program = exe;
        if (!drop.empty()) {
            program = dir.path() + "/" + name;
            ASSERT_TRUE(CopyExecutable(exe, program));
        }
        std::vector<std::string> command = drop;
        for (const std::string& word : Command(program)) {
            command.push_back(word);
        }
        RunResult run = RunToEnd(command, "");
        if (!drop.empty() && run.lines.empty() && run.err.rfind("setpriv:", 0) == 0) {
            GTEST_SKIP() << "setpriv cannot run the program: " << run.err;
        }
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.lines, std::vector<std::string>{kInitFailed}) << run.err;
        EXPECT_EQ(run.tail, "");
    }
}

} // namespace
} // namespace e2e
