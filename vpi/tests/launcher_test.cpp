// k2780-virtual-pi's own guarantees: what it refuses before anything starts,
// what the program runs with, what nothing under it may open, and what it
// leaves when it is killed.
#include "host/process.h"
#include "host/staging.h"
#include "host/temp_dir.h"
#include "launcher_run.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using k2780host::Command;
using k2780host::RunResult;
using k2780vpitest::launcher;
using k2780vpitest::stdout_text;

const bool kRoot = geteuid() == 0;

// A directory that user 65534 can write in, for the traces of the programs.
struct OpenDir {
    k2780host::TempDir dir{"k2780-launcher-test"};
    OpenDir() {
        chmod(dir.path().c_str(), 0777);
    }
    std::string copy_of(const std::string& from, const std::string& name, mode_t mode) const {
        const std::string to = dir.file(name);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        chmod(to.c_str(), mode);
        return to;
    }
};

// Each of these is refused before it starts: had it run, it would have left
// its trace.
TEST(VirtualPiLauncher, RefusesBeforeAnythingStarts) {
    OpenDir d;
    const std::string trace = d.dir.file("trace");
    struct Case {
        const char* name;
        std::function<std::string()> make; // the program's path; empty: cannot be made here
        const char* reason;
    };
    const Case kCases[] = {
        {"static", [&] { return d.copy_of(K2780_VPI_STATIC_PROGRAM, "static", 0755); },
         "has no program interpreter (it is statically linked)"},
        {"setuid", [&] { return d.copy_of(K2780_VPI_LAUNCHER_PROGRAM, "setuid", 04755); },
         "is setuid"},
        {"setgid", [&] { return d.copy_of(K2780_VPI_LAUNCHER_PROGRAM, "setgid", 02755); },
         "is setgid"},
        {"file capabilities",
         [&]() -> std::string {
             const std::string p = d.copy_of(K2780_VPI_LAUNCHER_PROGRAM, "fcaps", 0755);
             vfs_cap_data caps{};
             caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
             caps.data[0].permitted = 1u << CAP_SYS_RAWIO;
             const size_t size = XATTR_CAPS_SZ_2;
             return setxattr(p.c_str(), "security.capability", &caps, size, 0) == 0 ? p : "";
         },
         "has file capabilities"},
        {"script",
         [&] {
             const std::string p = d.dir.write("script", "#!/bin/sh\necho ran > \"$2\"\n");
             chmod(p.c_str(), 0755);
             return p;
         },
         "is a script"},
        {"not executable", [&] { return d.copy_of(K2780_VPI_LAUNCHER_PROGRAM, "plain", 0644); },
         "is not executable"},
        {"directory", [&] { return d.dir.path(); }, "is a directory"},
        {"missing", [&] { return d.dir.file("missing"); }, "no program"},
    };
    // The program writes where it works.
    auto in_dir = [&](Command c) {
        c.cwd = d.dir.path();
        return c;
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string program = c.make();
        if (program.empty()) {
            std::printf("(%s: cannot be made here: %s)\n", c.name, std::strerror(errno));
            continue;
        }
        fs::remove(trace);
        const RunResult r = k2780host::run(in_dir(launcher({program, "trace", trace})));
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_EQ(stdout_text(r), "");
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(trace)) << c.name << " ran";
    }
    // The trace is there when the program does run.
    const std::string program = d.copy_of(K2780_VPI_LAUNCHER_PROGRAM, "runs", 0755);
    const RunResult r = k2780host::run(in_dir(launcher({program, "trace", trace})));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(trace)) << r.err;
}

// Programs that never look for the peripherals are told apart from the
// Pi's.
TEST(VirtualPiLauncher, SaysWhenAProgramIsNotForThePi) {
    const char* kWarning = "never looked for the Pi's peripherals";
    // The PC's /bin/true has no virtual Pi library in a cross build.
    std::vector<std::string> programs = {K2780_RX_SIM};
    if (k2780host::emulator().empty()) {
        programs.push_back("/bin/true");
    }
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        const RunResult r = k2780host::run(launcher({program}));
        EXPECT_NE(r.err.find(kWarning), std::string::npos) << r.err;
    }
    const RunResult r = k2780host::run(launcher({K2780_VPI_LAUNCHER_PROGRAM, "status"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(kWarning), std::string::npos) << r.err;
}

// The values of /proc/self/status lines that the program printed.
std::string field(const RunResult& r, const std::string& name) {
    for (const auto& line : r.lines) {
        if (line.rfind(name, 0) == 0) {
            const size_t v = line.find_first_not_of(" \t", name.size());
            return v == std::string::npos ? "" : line.substr(v);
        }
    }
    return "(missing)";
}

void expect_confined(const RunResult& r, unsigned uid) {
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
        EXPECT_EQ(field(r, set), "0000000000000000") << set << "\n" << stdout_text(r);
    }
    EXPECT_EQ(field(r, "NoNewPrivs:"), "1") << stdout_text(r);
    EXPECT_EQ(field(r, "uid "), std::to_string(uid));
}

// Launched as root, the program runs as user 65534 with nothing, even the
// bounding set empty.
TEST(VirtualPiLauncher, AsRootTheProgramHasNoPrivilege) {
    if (!kRoot) {
        GTEST_SKIP() << "the launcher is not root here";
    }
    const RunResult r = k2780host::run(launcher({K2780_VPI_LAUNCHER_PROGRAM, "status"}));
    expect_confined(r, k2780host::kUnprivilegedId);
    EXPECT_EQ(field(r, "CapBnd:"), "0000000000000000");
}

// Launched by a user with a capability in every set it can have (as a
// service's ambient CAP_SYS_RAWIO), the program keeps none.
TEST(VirtualPiLauncher, AsAUserTheProgramHasNoPrivilege) {
    if (!kRoot) {
        const RunResult r = k2780host::run(launcher({K2780_VPI_LAUNCHER_PROGRAM, "status"}));
        expect_confined(r, geteuid());
        return;
    }
    if (!k2780host::unprivileged_problem().empty()) {
        GTEST_SKIP() << k2780host::unprivileged_problem();
    }
    // The launcher with its libraries, and the program, where user 65534
    // reads them.
    k2780host::Staging stage;
    const std::string launcher_dir = fs::path(K2780_VPI_LAUNCHER).parent_path().string();
    const std::string staged = stage.add(K2780_VPI_LAUNCHER, true);
    for (const auto& entry : fs::directory_iterator(launcher_dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("libk2780-vpi-", 0) == 0) {
            stage.add(entry.path().string(), false);
        } else if (name == "k2780-vpi-sandbox") {
            stage.add(entry.path().string(), true);
        }
    }
    const std::string program = stage.add(K2780_VPI_LAUNCHER_PROGRAM, true);
    std::vector<std::string> words = {"--reuid=65534",
                                      "--regid=65534",
                                      "--clear-groups",
                                      "--inh-caps=+sys_rawio",
                                      "--ambient-caps=+sys_rawio",
                                      "--"};
    if (!k2780host::emulator().empty()) {
        words.push_back(stage.add(k2780host::emulator(), true));
    }
    words.insert(words.end(), {staged, program, "status"});
    ASSERT_TRUE(stage.ok()) << stage.error();
    Command c = k2780host::system_program(k2780host::setpriv_path(), words);
    c.cwd = stage.path();
    const RunResult r = k2780host::run(c);
    expect_confined(r, k2780host::kUnprivilegedId);
}

// The program and its children: an open of a real device (here a node with
// /dev/mem's numbers that every user may open) is refused, by whatever name.
TEST(VirtualPiLauncher, NothingUnderItOpensTheRealDevices) {
    OpenDir d;
    const std::string node = d.dir.file("mem");
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 1)) != 0) {
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    }
    chmod(node.c_str(), 0666);
    const std::string link = d.dir.file("link");
    fs::create_symlink(node, link);
    struct Case {
        const char* mode;
        std::string path;
        const char* said; // on standard output
    } const kCases[] = {
        {"open", link, "open Permission denied\n"},
        {"child_open", node, "child status 1\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mode);
        if (std::string(c.mode) == "child_open" && !k2780host::emulator().empty()) {
            // The child is the PC's cat, which the aarch64 library is not for.
            continue;
        }
        const RunResult r = k2780host::run(launcher({K2780_VPI_LAUNCHER_PROGRAM, c.mode, c.path}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stdout_text(r), c.said) << r.err;
        EXPECT_NE(r.err.find("refused: nothing under the virtual Pi opens the Pi's real devices"),
                  std::string::npos)
            << r.err;
    }
}

// The process's state letter from /proc, or 0 when it is gone.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// Whatever the program starts ends with the run, a child that left the
// session and cleared its parent-death signal included: when the launcher
// is killed, and when the program ends by itself.
TEST(VirtualPiLauncher, EveryProcessOfTheRunEndsWithIt) {
    for (const char* mode : {"wait", "leave"}) {
        SCOPED_TRACE(mode);
        k2780host::Process p(launcher({K2780_VPI_LAUNCHER_PROGRAM, mode}));
        ASSERT_TRUE(p.started()) << p.error();
        std::vector<pid_t> pids;
        std::string line;
        while (pids.size() < 2 && p.next_line(&line, k2780host::deadline_in())) {
            ASSERT_EQ(line.rfind("pid ", 0), 0u) << line;
            pids.push_back(std::stoi(line.substr(4)));
        }
        ASSERT_EQ(pids.size(), 2u) << p.stderr_text();
        if (std::string(mode) == "wait") {
            ::kill(p.pid(), SIGKILL); // the launcher alone
        }
        p.wait(k2780host::deadline_in(std::chrono::seconds(10)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (const pid_t pid : pids) {
            char state = process_state(pid);
            while (state != 0 && state != 'Z' && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                state = process_state(pid);
            }
            EXPECT_TRUE(state == 0 || state == 'Z') << pid << " is still running: " << state;
        }
    }
}

// As root the program works where the caller does, and a directory that
// user 65534 cannot enter is said plainly.
TEST(VirtualPiLauncher, AsRootTheProgramWorksInTheCallersDirectory) {
    if (!kRoot) {
        GTEST_SKIP() << "the launcher is not root here";
    }
    OpenDir d;
    chmod(d.dir.path().c_str(), 0755);
    Command c = launcher({K2780_VPI_LAUNCHER_PROGRAM, "status"});
    c.cwd = d.dir.path();
    RunResult r = k2780host::run(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(field(r, "cwd "), d.dir.path()) << r.err;
    EXPECT_EQ(r.err.find("cannot enter"), std::string::npos) << r.err;

    chmod(d.dir.path().c_str(), 0700);
    r = k2780host::run(c);
    EXPECT_NE(r.err.find("user 65534, who runs the program, cannot enter " + d.dir.path()),
              std::string::npos)
        << r.err;
}

// The scenario is the user's file in what the virtual Pi says, and an air
// that user 65534 cannot bind says where it can go.
TEST(VirtualPiLauncher, ScenarioProblemsNameTheUsersFile) {
    OpenDir d;
    const std::string bad = d.dir.write("bad.scn", "end.packets = 3\nend.packetz = 3\n");
    Command c = launcher({K2780_VPI_LAUNCHER_PROGRAM, "status"});
    c.scenario = bad;
    RunResult r = k2780host::run(c);
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_NE(r.err.find("sim: scenario " + bad + ", line 2: "), std::string::npos) << r.err;
    EXPECT_EQ(stdout_text(r), "");

    c.scenario = d.dir.path();
    r = k2780host::run(c);
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(stdout_text(r), "");

    if (kRoot) {
        k2780host::TempDir closed("k2780-launcher-air");
        c.scenario = d.dir.write("air.scn", "air = " + closed.file("air") + "\n");
        r = k2780host::run(c);
        EXPECT_NE(r.err.find("cannot write in " + closed.path()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("/tmp"), std::string::npos) << r.err;
    }
}

} // namespace
