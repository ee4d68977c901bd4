// k2780-virtual-pi's own guarantees: what it refuses before anything starts,
// what the program runs with, what nothing under it may open, and what it
// leaves when it is killed.
#include "host/process.h"
#include "host/run_ids.h"
#include "host/staging.h"
#include "host/temp_dir.h"
#include "launcher_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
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

// A directory that every user can write in, for the traces of the programs.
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

// The user a run's program had.
unsigned run_uid(const RunResult& r) {
    return static_cast<unsigned>(std::stoul("0" + field(r, "uid ")));
}

// Nothing but the user, which is `uid`'s or (nullopt) one of the range of
// the runs a root caller starts.
void expect_confined(const RunResult& r, std::optional<unsigned> uid) {
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
        EXPECT_EQ(field(r, set), "0000000000000000") << set << "\n" << stdout_text(r);
    }
    EXPECT_EQ(field(r, "NoNewPrivs:"), "1") << stdout_text(r);
    if (uid) {
        EXPECT_EQ(field(r, "uid "), std::to_string(*uid));
    } else {
        EXPECT_TRUE(k2780host::is_run_id(run_uid(r))) << field(r, "uid ");
    }
}

// The launcher started by user 65534 (this process being root): the
// launcher with its libraries and its sandbox, and the test programs,
// copied where that user reads them.
class AsAUser {
  public:
    AsAUser() {
        const std::string dir = fs::path(K2780_VPI_LAUNCHER).parent_path().string();
        launcher_ = stage_.add(K2780_VPI_LAUNCHER, true);
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("libk2780-vpi-", 0) == 0) {
                stage_.add(entry.path().string(), false);
            } else if (name == "k2780-vpi-sandbox") {
                stage_.add(entry.path().string(), true);
            }
        }
        program_ = stage_.add(K2780_VPI_LAUNCHER_PROGRAM, true);
        stage_.add(K2780_VPI_STATIC_PROGRAM, true);
        if (!k2780host::emulator().empty()) {
            emulator_ = stage_.add(k2780host::emulator(), true);
        }
    }
    bool ok() const {
        return stage_.ok();
    }
    const std::string& error() const {
        return stage_.error();
    }
    // The launcher running the test program with `args`, through setpriv with
    // the extra words.
    Command launcher(const std::vector<std::string>& args,
                     const std::vector<std::string>& setpriv = {}) const {
        return launcher_of(program_, args, setpriv);
    }
    // The same with another program.
    Command launcher_of(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& setpriv = {}) const {
        std::vector<std::string> words = {"--reuid=65534", "--regid=65534", "--clear-groups"};
        words.insert(words.end(), setpriv.begin(), setpriv.end());
        words.push_back("--");
        if (!emulator_.empty()) {
            words.push_back(emulator_);
        }
        words.insert(words.end(), {launcher_, program});
        for (const std::string& a : args) {
            words.push_back(stage_.map(a));
        }
        Command c = k2780host::system_program(k2780host::setpriv_path(), words);
        c.cwd = stage_.path();
        return c;
    }
    // Where a staged file is: out of the build tree, which a clone only root
    // may enter can hold.
    std::string staged(const std::string& path) const {
        return stage_.map(path);
    }

  private:
    k2780host::Staging stage_;
    std::string launcher_, program_, emulator_;
};

// Launched as root, the program runs as a user of the run's own with
// nothing, even the bounding set empty.
TEST(VirtualPiLauncher, AsRootTheProgramHasNoPrivilege) {
    if (!kRoot) {
        GTEST_SKIP() << "the launcher is not root here";
    }
    const RunResult r = k2780host::run(launcher({K2780_VPI_LAUNCHER_PROGRAM, "status"}));
    expect_confined(r, std::nullopt);
    EXPECT_EQ(field(r, "CapBnd:"), "0000000000000000");
}

// A run started as root that lingers, with its program's pid (as the
// machine names it).
struct LingeringRun {
    std::unique_ptr<k2780host::Process> process;
    std::string pid;

    LingeringRun() {
        Command c = launcher({K2780_VPI_LAUNCHER_PROGRAM, "wait"});
        c.err = k2780host::Stream::null();
        process = std::make_unique<k2780host::Process>(c);
        std::string line;
        // The child's line, then the program's.
        for (int k = 0; k < 2 && process->next_line(&line, k2780host::deadline_in()); ++k) {
            pid = line.rfind("pid ", 0) == 0 ? line.substr(4) : "";
        }
    }
    // The user of its program, from the machine's /proc.
    unsigned uid() const {
        std::ifstream status("/proc/" + pid + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) == 0) {
                return static_cast<unsigned>(std::stoul(line.substr(4)));
            }
        }
        return 0;
    }
};

// Runs started as root at once each have a user of their own, which no
// other process has; a run's user is free again once the run is over.
TEST(VirtualPiLauncher, AsRootEachRunHasAUserOfItsOwn) {
    if (!kRoot) {
        GTEST_SKIP() << "the launcher is not root here";
    }
    const LingeringRun first;
    ASSERT_NE(first.pid, "") << "the lingering run did not start";
    const unsigned first_uid = first.uid();
    EXPECT_TRUE(k2780host::is_run_id(first_uid)) << first_uid;
    const RunResult second = k2780host::run(launcher({K2780_VPI_LAUNCHER_PROGRAM, "status"}));
    expect_confined(second, std::nullopt);
    EXPECT_NE(run_uid(second), first_uid);
    EXPECT_FALSE(k2780host::id_in_use(run_uid(second)));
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
    AsAUser user;
    ASSERT_TRUE(user.ok()) << user.error();
    // With a capability in every set it can have.
    const RunResult r = k2780host::run(
        user.launcher({"status"}, {"--inh-caps=+sys_rawio", "--ambient-caps=+sys_rawio"}));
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
    // A process that ends while it is read fails the read: gone.
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    char buf[512];
    const ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf);
    if (fd >= 0) {
        close(fd);
    }
    const std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// The launcher itself runs with no_new_privs, so that nothing it starts can
// gain a privilege before the sandbox and setpriv set it again.
TEST(VirtualPiLauncher, TheLauncherItselfHasNoNewPrivs) {
    k2780host::Process p(launcher({K2780_VPI_LAUNCHER_PROGRAM, "wait"}));
    ASSERT_TRUE(p.started()) << p.error();
    std::string line;
    ASSERT_TRUE(p.next_line(&line, k2780host::deadline_in())) << p.stderr_text();
    std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
    std::string nnp = "(missing)";
    while (std::getline(status, line)) {
        if (line.rfind("NoNewPrivs:", 0) == 0) {
            nnp = line;
        }
    }
    EXPECT_EQ(nnp, "NoNewPrivs:\t1");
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
// the program's user cannot enter is said plainly.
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
    EXPECT_NE(r.err.find(", who runs the program, cannot enter " + d.dir.path()), std::string::npos)
        << r.err;
}

// The scenario is the user's file in what the virtual Pi says, and an air
// that the program's user cannot bind says where it can go.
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

// ---- Attacks: each refused by the kernel, or harmless ----

// Landlock of this machine's kernel, as the sandbox (always a program of
// this machine) finds it: the tests may run under qemu-user, which has none.
bool kernel_has_landlock() {
    const std::string sandbox =
        (fs::path(K2780_VPI_LAUNCHER).parent_path() / "k2780-vpi-sandbox").string();
    const RunResult r = k2780host::run(k2780host::system_program(sandbox, {"--landlock-abi"}));
    return r.status == 0 && !r.lines.empty() && r.lines[0] != "0";
}

// A run with a terminal as its standard streams (the caller's terminal,
// whose name goes to *name), carriage returns dropped from what it shows.
RunResult run_on_terminal(Command c, std::string* terminal = nullptr) {
    RunResult result;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        result.err = "no terminal";
        return result;
    }
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal != nullptr) {
        *terminal = name;
    }
    c.in = c.out = c.err = k2780host::Stream::descriptor(slave);
    k2780host::Process p(c);
    close(slave);
    std::string shown;
    char buf[4096];
    ssize_t n;
    const auto deadline = k2780host::deadline_in(std::chrono::seconds(30));
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            if ((n = read(master, buf, sizeof buf)) <= 0) {
                break; // EIO: nobody holds the terminal any more
            }
            shown.append(buf, static_cast<size_t>(n));
        }
    }
    result.status = p.wait(k2780host::deadline_in(std::chrono::seconds(10)));
    close(master);
    shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
    result.lines = k2780host::split_lines(shown, &result.tail);
    return result;
}

// A small program of an attacker, on the virtual Pi as root and as a user:
// a device every user may open (a node with /dev/null's numbers, outside
// the directories the program may reach) stands in for a GPIO chip.
TEST(VirtualPiLauncher, AttacksAreRefusedByTheKernel) {
    if (!kernel_has_landlock()) {
        GTEST_SKIP() << "this kernel has no Landlock: the virtual Pi refuses to run as root";
    }
    OpenDir d;
    const std::string device = d.dir.file("gpiochip0");
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    }
    chmod(device.c_str(), 0666);
    const std::string planted = d.dir.file("planted");
    // A process of user 65534 outside the run.
    Command outsider_command =
        k2780host::system_program(k2780host::setpriv_path(), {"--reuid=65534", "--regid=65534",
                                                              "--clear-groups", "sleep", "60"});
    outsider_command.out = k2780host::Stream::null();
    outsider_command.err = k2780host::Stream::null();
    k2780host::Process outsider(outsider_command);
    ASSERT_TRUE(outsider.started()) << outsider.error();
    const std::string outsider_pid = std::to_string(outsider.pid());
    // Another run's program at the same time.
    const LingeringRun concurrent;
    ASSERT_NE(concurrent.pid, "") << "the concurrent run did not start";
    const bool emulated = !k2780host::emulator().empty();
    AsAUser user;
    ASSERT_TRUE(user.ok()) << user.error();

    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* shown;
        bool native_only; // a child of the PC's, which the aarch64 build cannot start
    } const kCases[] = {
        {"the caller's terminal",
         {"inject"},
         "stdin Operation not permitted\ntty Operation not permitted\n",
         false},
        {"a user namespace", {"user_namespace"}, "unshare Operation not permitted\n", false},
        {"the device, by the system call", {"raw_open", device}, "open Permission denied\n", false},
        {"the device, by a static child",
         {"spawn", user.staged(K2780_VPI_STATIC_PROGRAM), "open", device},
         "open Permission denied\n",
         true},
        {"a file outside its directories", {"trace", planted}, "", false},
        {"a process outside the run", {"signal", outsider_pid}, "kill No such process\n", false},
        {"a process outside the run, through /proc",
         {"raw_open", "/proc/" + outsider_pid + "/environ"},
         "open Permission denied\n",
         false},
        {"a concurrent run's program", {"signal", concurrent.pid}, "kill No such process\n", false},
        {"a concurrent run's program, through /proc",
         {"raw_open", "/proc/" + concurrent.pid + "/environ"},
         "open Permission denied\n",
         false},
    };
    for (const bool as_user : {false, true}) {
        if (as_user && (!kRoot || !k2780host::unprivileged_problem().empty())) {
            continue;
        }
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.what) + (as_user ? ", as a user" : ", as root"));
            if (c.native_only && emulated) {
                continue;
            }
            std::vector<std::string> args = c.args;
            Command command = as_user ? user.launcher(args) : [&] {
                // The staged copies, whose directory holds the static child too.
                args.insert(args.begin(), user.staged(K2780_VPI_LAUNCHER_PROGRAM));
                return launcher(args);
            }();
            const RunResult r = run_on_terminal(command);
            EXPECT_EQ(r.status, 0);
            std::string shown = stdout_text(r);
            // The launcher's warning: this program never looks for the peripherals.
            shown = shown.substr(0, shown.find("sim: virtual Pi: "));
            EXPECT_EQ(shown, c.shown) << stdout_text(r);
            EXPECT_FALSE(fs::exists(planted));
        }
    }
    EXPECT_TRUE(outsider.running());
    EXPECT_TRUE(concurrent.process->running());
}

// What the launcher opens for the program, it opens with the caller's
// rights: a bus log or a capture planted as a link, or one the caller may
// not write, is refused and left as it was; a scenario the caller may not read says
// nothing of its content.
TEST(VirtualPiLauncher, TheRunsFilesAreOpenedWithTheCallersRights) {
    OpenDir d;
    const std::string secret = d.dir.write("secret", "kept\n");
    chmod(secret.c_str(), 0600);
    const std::string link = d.dir.file("symlink.log");
    fs::create_symlink(secret, link);
    const std::string hard = d.dir.file("hardlink.log");
    fs::create_hard_link(secret, hard);
    const std::string fifo = d.dir.file("fifo.log");
    mkfifo(fifo.c_str(), 0666);
    struct Case {
        const char* what;
        const char* key;
        std::string path;
        bool as_user;
    } const kCases[] = {
        {"a symbolic link", "buslog", link, false},
        {"a hard link", "buslog", hard, false},
        {"a FIFO", "buslog", fifo, false},
        {"a file the caller may not write", "buslog", secret, true},
        {"a capture through a symbolic link", "capture", link, false},
    };
    // The user's launcher may override file permissions (as a service
    // given the capabilities): the caller itself may not.
    const std::vector<std::string> kOverride = {"--inh-caps=+dac_override,+dac_read_search",
                                                "--ambient-caps=+dac_override,+dac_read_search"};
    AsAUser user;
    ASSERT_TRUE(user.ok()) << user.error();
    const bool can_be_user = kRoot && k2780host::unprivileged_problem().empty();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.as_user && !can_be_user) {
            continue;
        }
        Command command = c.as_user ? user.launcher({"status"}, kOverride)
                                    : launcher({K2780_VPI_LAUNCHER_PROGRAM, "status"});
        command.scenario = d.dir.write("output.scn", std::string(c.key) + " = " + c.path + "\n");
        const RunResult r = k2780host::run(command, std::chrono::seconds(30));
        EXPECT_EQ(r.status, 6) << r.err;
        const std::string said = std::string(c.key) == "buslog" ? "cannot write the bus log "
                                                                : "cannot write the capture ";
        EXPECT_NE(r.err.find(said + c.path), std::string::npos) << r.err;
        EXPECT_EQ(k2780host::read_file(secret), "kept\n");
    }
    // A new file is written.
    Command command = launcher({K2780_VPI_LAUNCHER_PROGRAM, "status"});
    command.scenario = d.dir.write("buslog.scn", "buslog = " + d.dir.file("new.log") + "\n");
    const RunResult r = k2780host::run(command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(k2780host::read_file(d.dir.file("new.log")), "");

    if (can_be_user) {
        const std::string hidden = d.dir.write("hidden.scn", "secret.first.line = 1\n");
        chmod(hidden.c_str(), 0600);
        Command c = user.launcher({"status"}, kOverride);
        c.scenario = hidden;
        const RunResult hr = k2780host::run(c);
        EXPECT_EQ(hr.status, 6) << hr.err;
        EXPECT_NE(hr.err.find("cannot read the scenario " + hidden), std::string::npos) << hr.err;
        EXPECT_EQ(hr.err.find("first.line"), std::string::npos) << hr.err;
    }
}

// The command after `setup` (shell words) in a mount namespace of its own,
// where the setup may mount what a test needs; empty when this machine
// cannot make one.
std::optional<RunResult> with_private_mounts(const std::string& setup, const Command& command) {
    const RunResult probe = k2780host::run(k2780host::system_program("unshare", {"-m", "true"}));
    if (probe.status != 0) {
        return std::nullopt;
    }
    std::vector<std::string> words = {"-m", "sh", "-c", setup + " && exec \"$@\"", "sh"};
    const std::vector<std::string> line = k2780host::command_line(command);
    words.insert(words.end(), line.begin(), line.end());
    Command c = k2780host::system_program("unshare", words);
    c.cwd = command.cwd;
    c.scenario = command.scenario;
    return k2780host::run(c);
}

// The Pi's devices are known by their names in sysfs, which this machine
// lacks: here a node the program may open (in its working directory) is
// named gpiomem in a faked /sys/dev/char, and one has no entry at all. Both
// are refused by the preloaded library itself; a console's device is not.
TEST(VirtualPiLauncher, TheLibraryRefusesAPiDeviceByItsName) {
    if (!kRoot) {
        GTEST_SKIP() << "faking sysfs needs root";
    }
    OpenDir d;
    const std::string sysfs = d.dir.file("sysfs");
    fs::create_directories(sysfs + "/240:77");
    d.dir.write("sysfs/240:77/uevent", "MAJOR=240\nMINOR=77\nDEVNAME=gpiomem\n");
    struct Case {
        const char* what;
        dev_t numbers;
        const char* shown;
    } const kCases[] = {
        {"named gpiomem", makedev(240, 77), "open Permission denied\n"},
        {"no name in sysfs", makedev(240, 78), "open Permission denied\n"},
        {"a console's", makedev(1, 3), "open done\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string node = d.dir.file("device");
        fs::remove(node);
        ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, c.numbers), 0) << std::strerror(errno);
        chmod(node.c_str(), 0666);
        Command command = launcher({K2780_VPI_LAUNCHER_PROGRAM, "open", node});
        command.cwd = d.dir.path();
        const auto r = with_private_mounts("mount --bind " + sysfs + " /sys/dev/char", command);
        if (!r) {
            GTEST_SKIP() << "no mount namespace here";
        }
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(stdout_text(*r), c.shown) << r->err;
        const bool refused = std::string(c.shown) != "open done\n";
        EXPECT_EQ(r->err.find("opens the Pi's real devices") != std::string::npos, refused)
            << r->err;
    }
}

// What the kernel would not execute for the caller is not run: a program on
// a file system mounted noexec, one the caller may read but not execute.
TEST(VirtualPiLauncher, RefusesWhatTheCallerCouldNotExecute) {
    if (!kRoot) {
        GTEST_SKIP() << "mounting and being another user need root";
    }
    OpenDir d;
    const std::string trace = d.dir.file("trace");
    const std::string mounted = d.dir.file("noexec");
    fs::create_directories(mounted);
    Command command = launcher({mounted + "/program", "trace", trace});
    command.cwd = d.dir.path();
    const auto r = with_private_mounts("mount -t tmpfs -o noexec tmpfs " + mounted + " && cp " +
                                           K2780_VPI_LAUNCHER_PROGRAM + " " + mounted + "/program",
                                       command);
    if (!r) {
        GTEST_SKIP() << "no mount namespace here";
    }
    EXPECT_EQ(r->status, 6) << r->err;
    EXPECT_NE(r->err.find("mounted noexec"), std::string::npos) << r->err;
    EXPECT_FALSE(fs::exists(trace));

    if (!k2780host::unprivileged_problem().empty()) {
        return;
    }
    AsAUser user;
    ASSERT_TRUE(user.ok()) << user.error();
    const std::string closed = d.copy_of(K2780_VPI_LAUNCHER_PROGRAM, "closed", 0744);
    const RunResult ur = k2780host::run(user.launcher_of(closed, {"trace", trace}));
    EXPECT_EQ(ur.status, 6) << ur.err;
    EXPECT_NE(ur.err.find("is not executable by the caller"), std::string::npos) << ur.err;
    EXPECT_FALSE(fs::exists(trace));
}

// The launcher run as a kernel without Landlock would run it: the calls of
// Landlock answered ENOSYS by a seccomp filter that the launcher inherits.
// Its exit status and what it wrote on standard error.
std::pair<int, std::string> without_landlock(const std::vector<std::string>& words) {
    k2780host::TempDir dir("k2780-no-landlock");
    const std::string err = dir.file("err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        const int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        sock_filter prog[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog fprog{4, prog};
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
            _exit(99);
        }
        std::vector<char*> argv;
        for (const std::string& w : words) {
            argv.push_back(const_cast<char*>(w.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(98);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, k2780host::read_file(err)};
}

// Without Landlock the launcher says so; as root it refuses to run.
TEST(VirtualPiLauncher, WithoutLandlockAsRootItRefuses) {
    if (!k2780host::emulator().empty()) {
        GTEST_SKIP() << "under qemu-user a test cannot install a seccomp filter";
    }
    OpenDir d;
    const std::string trace = d.dir.file("trace");
    std::vector<std::string> words = {K2780_VPI_LAUNCHER, K2780_VPI_LAUNCHER_PROGRAM, "trace",
                                      trace};
    if (kRoot) {
        const auto [status, err] = without_landlock(words);
        EXPECT_EQ(status, 6) << err;
        EXPECT_NE(err.find("this kernel has no Landlock"), std::string::npos) << err;
        EXPECT_NE(err.find("as root the virtual Pi runs no program"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(trace));
        if (!k2780host::unprivileged_problem().empty()) {
            return;
        }
        words.insert(words.begin(), {k2780host::setpriv_path(), "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "--"});
    }
    // As a user it runs, and says what is not enforced.
    AsAUser user; // where user 65534 reaches the launcher and the program
    ASSERT_TRUE(user.ok()) << user.error();
    Command c =
        kRoot ? user.launcher({"status"}) : launcher({K2780_VPI_LAUNCHER_PROGRAM, "status"});
    const std::vector<std::string> line = k2780host::command_line(c);
    const auto [status, err] = without_landlock(line);
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("this kernel has no Landlock: the program's files and devices are not "
                       "confined by the kernel"),
              std::string::npos)
        << err;
}

// The program never holds the caller's terminal, nor anything else the
// caller left open: its terminal is its own, in a session it leads, and
// what it prints looks as it would on the caller's terminal.
TEST(VirtualPiLauncher, TheProgramNeverHoldsTheCallersTerminal) {
    OpenDir d;
    // Left open by the caller, without close-on-exec.
    const std::string left_open = d.dir.write("left-open", "");
    const int fd = open(left_open.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string callers;
    const RunResult r =
        run_on_terminal(launcher({K2780_VPI_LAUNCHER_PROGRAM, "terminal"}), &callers);
    close(fd);
    EXPECT_EQ(r.status, 0);
    const std::string shown = stdout_text(r);
    const std::string own = field(r, "tty 0");
    EXPECT_NE(own.rfind("/dev/pts/", 0), std::string::npos) << shown;
    EXPECT_NE(own, callers) << shown;
    EXPECT_EQ(field(r, "tty 1"), own) << shown;
    EXPECT_EQ(field(r, "tty 2"), own) << shown;
    EXPECT_EQ(field(r, "session leader"), "yes") << shown;
    EXPECT_EQ(shown.find(callers + "\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(left_open), std::string::npos) << shown;

    // Its output is the same as through a pipe; the summary follows it on
    // the same terminal (its figures differ: on a terminal the program's
    // output is line-buffered, so it makes more writes). As root each run
    // has its own user, which the program prints.
    auto without_user = [](std::string text) {
        const size_t at = text.find("uid ");
        return at == std::string::npos ? text : text.erase(at, text.find('\n', at) - at);
    };
    const RunResult piped = k2780host::run(launcher({K2780_VPI_LAUNCHER_PROGRAM, "status"}));
    const RunResult on_terminal = run_on_terminal(launcher({K2780_VPI_LAUNCHER_PROGRAM, "status"}));
    const std::string all = stdout_text(on_terminal);
    EXPECT_EQ(without_user(all.substr(0, all.find("sim: end="))), without_user(stdout_text(piped)));
}
