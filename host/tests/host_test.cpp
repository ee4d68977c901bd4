// The host library's own faults that the other suites would not show
// plainly: an unprivileged run that needs the clone, a summary line read
// wrong, a temporary directory left behind, a line format wider than the
// program's, a confined child without no_new_privs, a run's id held twice.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "host/line_format.h"
#include "host/process.h"
#include "host/run_ids.h"
#include "host/sim_summary.h"
#include "host/temp_dir.h"

namespace {

// The original files sit in a directory only their owner can enter, as a
// clone in /root does; the run must still read them, as user 65534 when
// this is root, and leave nothing behind.
TEST(UnprivilegedRun, NeedsNothingFromAPrivateDirectory) {
    if (!k2780host::unprivileged_problem().empty()) {
        GTEST_SKIP() << k2780host::unprivileged_problem();
    }
    k2780host::TempDir private_dir("k2780-testkit");
    ASSERT_TRUE(private_dir.ok()) << private_dir.error();
    ASSERT_EQ(chmod(private_dir.path().c_str(), 0700), 0);
    const std::string shell = private_dir.file("shell");
    std::filesystem::copy_file("/bin/sh", shell);
    const std::string input = private_dir.write("input.txt", "what the child reads\n");

    k2780host::Command command =
        k2780host::system_program(shell, {"-c", "id -u; cat \"$1\"; pwd", "shell", input});
    command.unprivileged = true;
    command.inputs = {input};
    k2780host::RunResult run = k2780host::run(command);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 3u) << run.err;
    EXPECT_EQ(run.lines[0],
              std::to_string(geteuid() == 0 ? k2780host::kUnprivilegedId : geteuid()));
    EXPECT_EQ(run.lines[1], "what the child reads");
    if (geteuid() == 0) {
        EXPECT_NE(run.lines[2].rfind(private_dir.path(), 0), 0u) << "ran in the private directory";
        EXPECT_FALSE(std::filesystem::exists(run.lines[2])) << "copies left in " << run.lines[2];
    }
}

// Each kind of confined child sets no_new_privs itself, whatever this
// process has set: a confined one, and an unprivileged one both as a name
// looked up in PATH and staged (a path). A plain child shows that this
// process has not set it.
TEST(ConfinedRun, EachConfinedChildSetsNoNewPrivs) {
    struct Case {
        const char* what;
        const char* grep;
        bool confined;
        bool unprivileged;
        const char* shown;
    } const kCases[] = {
        {"plain", "grep", false, false, "NoNewPrivs:\t0"},
        {"confined", "grep", true, false, "NoNewPrivs:\t1"},
        {"unprivileged", "grep", false, true, "NoNewPrivs:\t1"},
        {"unprivileged, staged", "/bin/grep", false, true, "NoNewPrivs:\t1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.unprivileged && (geteuid() != 0 || !k2780host::unprivileged_problem().empty())) {
            continue; // as a user, an unprivileged run is a plain one
        }
        k2780host::Command command =
            k2780host::system_program(c.grep, {"NoNewPrivs", "/proc/self/status"});
        command.confined = c.confined;
        command.unprivileged = c.unprivileged;
        const k2780host::RunResult run = k2780host::run(command);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.lines, std::vector<std::string>{c.shown});
    }
}

// Ids held at once differ, each held for its use; one let go is free again
// and leaves no lock file; one a process has (here as a supplementary group
// alone) is seen in use.
TEST(RunId, EachHolderHasItsOwn) {
    if (geteuid() != 0 || k2780host::setpriv_path().empty()) {
        GTEST_SKIP() << "the runs' ids are root's";
    }
    std::string why;
    auto user = std::make_unique<k2780host::RunId>();
    k2780host::RunId air;
    ASSERT_TRUE(user->acquire("user", &why)) << why;
    ASSERT_TRUE(air.acquire("air", &why)) << why;
    const unsigned id = user->id();
    EXPECT_NE(id, air.id());
    EXPECT_TRUE(k2780host::is_run_id(id) && k2780host::is_run_id(air.id()));
    EXPECT_TRUE(k2780host::id_held(id, "user"));
    EXPECT_FALSE(k2780host::id_held(id, "air"));
    EXPECT_TRUE(k2780host::id_held(air.id(), "air"));
    user.reset();
    EXPECT_FALSE(k2780host::id_held(id, "user"));
    EXPECT_FALSE(std::filesystem::exists("/run/k2780-run-ids/" + std::to_string(id)));

    EXPECT_FALSE(k2780host::id_in_use(id));
    k2780host::Command c = k2780host::system_program(
        k2780host::setpriv_path(),
        {"--reuid=65534", "--regid=65534", "--groups=" + std::to_string(id), "sleep", "30"});
    c.out = c.err = k2780host::Stream::null();
    k2780host::Process holder(c);
    ASSERT_TRUE(holder.started()) << holder.error();
    bool seen = false;
    for (int k = 0; k < 200 && !seen; ++k) {
        seen = k2780host::id_in_use(id); // once setpriv has changed its groups
        usleep(10000);
    }
    EXPECT_TRUE(seen);
}

TEST(TempDir, RemovesEverythingInIt) {
    std::string path;
    {
        k2780host::TempDir dir;
        ASSERT_TRUE(dir.ok()) << dir.error();
        path = dir.path();
        std::filesystem::create_directories(dir.file("a/b"));
        ASSERT_FALSE(dir.write("a/b/c.txt", "x").empty());
        ASSERT_EQ(symlink("/etc", dir.file("link").c_str()), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists("/etc/passwd")) << "followed a link out of the directory";
}

TEST(SimSummary, TakesTheLastSummaryLineAmongOthers) {
    const k2780host::SimSummary s = k2780host::parse_sim_summary(
        "sim: scenario default\n"
        "sim: end=calls status=4\n"
        "program noise end=packets\n"
        "sim: end=packets status=0 packets_received=20 Err_BitCnt=12 odd=x1\r\n"
        "sim: air: lost 3\n");
    ASSERT_TRUE(s.found());
    EXPECT_EQ(s.end(), "packets");
    EXPECT_EQ(s.number("status"), 0);
    EXPECT_EQ(s.number("packets_received"), 20);
    EXPECT_EQ(s["Err_BitCnt"], "12");
    EXPECT_EQ(s.number("odd"), -1);
    EXPECT_EQ(s.number("missing", 7), 7);
    EXPECT_FALSE(k2780host::parse_sim_summary("sim: scenario default\n").found());
}

// The program's own ranges: 6-bit registers, reads with bit 6 set, strobes
// with bit 7 set.
TEST(LineFormat, HoldsFieldsToTheProgramsRanges) {
    using line_format::LineKind;
    struct Case {
        const char* line;
        LineKind kind;
    };
    const Case cases[] = {
        {"Sending data over SPI:Reg=0x3F,Vaule=0x00,Send Finish", LineKind::RegWrite},
        {"Sending data over SPI:Reg=0x40,Vaule=0x00,Send Finish", LineKind::Unknown},
        {"Sending data over SPI:Reg=0xC0,Vaule=0x00,Send Finish", LineKind::Unknown},
        {"Read Address:0x40,Value:0x00", LineKind::RegRead},
        {"Read Address:0x7F,Value:0x00", LineKind::RegRead},
        {"Read Address:0x3F,Value:0x00", LineKind::Unknown},
        {"Read Address:0x80,Value:0x00", LineKind::Unknown},
        {"Read Address:0xC7,Value:0x00", LineKind::Unknown},
        {"Send CMD:0xA0", LineKind::Strobe},
        {"Send CMD:0x80", LineKind::Strobe},
        {"Send CMD:0x70", LineKind::Unknown},
        {"Finish RX 65535 Data Packet", LineKind::RxFinished},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(line_format::classify(c.line).kind, c.kind) << c.line;
    }
}

TEST(LineFormat, TellsEachLinesRole) {
    using line_format::Role;
    struct Case {
        const char* line;
        Role role;
    };
    const Case cases[] = {
        {"RX_RF Init Finish", Role::Rx},       {"TX_GIO1,2&CKO Setup Finish", Role::Tx},
        {"Receiving Rx Data", Role::Rx},       {"Received Data:0x00", Role::Rx},
        {"Finish RX 1 Data Packet", Role::Rx}, {"write data to TXBuf Finish", Role::Tx},
        {"TX Data Sending", Role::Tx},         {"Finish TX 1 Data packet", Role::Tx},
        {"Load Config Start", Role::Unknown},  {"Send CMD:0xC0", Role::Unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(line_format::role_of(line_format::classify(c.line)), c.role) << c.line;
    }
}

} // namespace
