// k2780-virtual-pi [--board pi3|pi4] [--unprivileged] PROGRAM [ARGUMENT...]
// (the options: launcher_options.h)
//
// Runs PROGRAM, a program linked with the real bcm2835 library, on a virtual
// Pi: the virtual Pi's library, preloaded into it, answers the library's
// look-up and mapping of the peripherals and carries out every register
// access on a model of the Pi's GPIO, SPI0 and system timer, with the K2780
// model on chip select 0.
//
// PROGRAM never runs without the library. Before anything starts, the
// launcher refuses what the library cannot be loaded into or what would
// change its privileges: a missing file, a directory, a script, anything but
// an x86-64 or aarch64 ELF executable, a program with no interpreter (static)
// or whose interpreter is not the GNU C library's loader, a setuid or setgid
// program, one with file capabilities. Then it runs the loader itself with
// --preload (an aarch64 one under qemu-aarch64-static), so the loader, not
// PROGRAM, is what the kernel executes: no set-id bit or file capability of
// PROGRAM takes effect, and the library's constructor reports through an
// inherited descriptor before PROGRAM's main.
//
// PROGRAM runs confined by the kernel (k2780-vpi-sandbox beside the
// launcher): in a pid namespace of the run, so that everything it starts
// ends with the run, however the launcher ends; in a session of its own,
// whose terminal is a pseudo-terminal the launcher relays where the caller
// has one (pipes and files are passed on as they are); under a Landlock
// ruleset that lets it reach the system's programs and libraries, its
// directory, the working directory, the air's directory and no device but
// the few a console program needs; under a seccomp filter that refuses
// TIOCSTI, TIOCLINUX and new user namespaces; with no_new_privs and every
// capability set empty. PROGRAM, the library and
// the scenario reach it as sealed memory copies, so that what was looked at
// here is what runs and nothing is left on disk. Invoked as root, the
// launcher runs PROGRAM in the caller's directory as a user and group of the
// run's own (host/run_ids.h), which no other process has, with the group of
// a link's air (k2780-sim-link, k2780-link) where the air's directory is
// one; the library gives it the appearance of root. The scenario is checked here first, so
// that its errors name the user's file.
//
// The launcher writes to standard output only for --help and --version: the
// program's output is the program's alone. Exit status: PROGRAM's (the run's,
// see sim/README.md); 6 when the virtual Pi could not be set up or PROGRAM
// was refused; 2 for a usage error.
//
// The board is --board's, else the scenario's (pi3 when it names none), so
// that one board reaches the run whichever way it is given.
#include "host/process.h"
#include "host/run_ids.h"
#include "host/staging.h"
#include "launcher_options.h"
#include "run_control.h"
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitSetup = 6;
constexpr int kExitUsage = 2;
// The loader, qemu and the library's constructor take well under a second
// even under qemu on a loaded machine; this only ends a start that hangs.
constexpr int kHandshakeTimeoutMs = 30000;

// ---- Ending ----

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "sim: virtual Pi: %s\n", what.c_str());
    std::exit(kExitSetup);
}

std::string errno_text() {
    return std::strerror(errno);
}

// SIGTERM, SIGINT and SIGHUP go to the program once it runs; one that comes
// before ends the launcher before anything starts. The sandbox, which
// passes them on to the program, is in the launcher's process group: what
// the terminal sends (Ctrl-C, a hang-up) reaches it directly, so only a
// signal sent to the launcher alone is passed on here.
volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_pending_signal = 0;

void on_end_signal(int sig, siginfo_t* info, void*) {
    if (g_child <= 0) {
        g_pending_signal = sig;
    } else if (info == nullptr || info->si_code != SI_KERNEL) {
        kill(g_child, sig);
    }
}

void take_end_signals() {
    struct sigaction sa {};
    sa.sa_sigaction = on_end_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
}

void end_if_signalled() {
    if (g_pending_signal != 0) {
        std::exit(128 + g_pending_signal);
    }
}

// ---- The command line ----

using Options = k2780vpi::LauncherOptions;

Options parse_options(int argc, char** argv) {
    Options o;
    std::string error;
    switch (k2780vpi::parse_launcher_options(argc, argv, &o, &error)) {
    case k2780vpi::Parsed::Help:
        std::fputs(k2780vpi::launcher_help_text().c_str(), stdout);
        std::exit(0);
    case k2780vpi::Parsed::Version:
        std::printf("k2780-virtual-pi %s\n", K2780_VERSION);
        std::exit(0);
    case k2780vpi::Parsed::BadUsage:
        std::fprintf(stderr, "k2780-virtual-pi: %s; try --help\n", error.c_str());
        std::exit(kExitUsage);
    case k2780vpi::Parsed::Run:
        break;
    }
    return o;
}

// ---- The program: refused before anything starts ----

// The program and the library run from sealed memory copies: what was
// looked at here is what runs, and the program's user reads them wherever the
// originals are.
struct Program {
    std::string name;   // as given: the program's argv[0] and messages
    int image = -1;     // the memory copy the loader maps
    std::string arch;   // "x86_64" or "aarch64"
    std::string loader; // from PT_INTERP
};

// A regular file of root's that no group or other user can write.
bool only_root_can_change(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool read_at(int fd, void* buf, size_t n, off_t at) {
    return pread(fd, buf, n, at) == static_cast<ssize_t>(n);
}

// The GNU C library's loaders by architecture, as programs name them.
bool is_gnu_loader(const std::string& arch, const std::string& interp) {
    if (arch == "x86_64") {
        return interp == "/lib64/ld-linux-x86-64.so.2" ||
               interp == "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2";
    }
    return interp == "/lib/ld-linux-aarch64.so.1" ||
           interp == "/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1";
}

// The interpreter of an ELF program from its PT_INTERP, or empty.
std::string interpreter(int fd, const Elf64_Ehdr& h) {
    if (h.e_phentsize != sizeof(Elf64_Phdr)) {
        return "";
    }
    for (unsigned k = 0; k < h.e_phnum; ++k) {
        Elf64_Phdr ph{};
        if (!read_at(fd, &ph, sizeof ph, static_cast<off_t>(h.e_phoff + k * sizeof ph))) {
            return "";
        }
        if (ph.p_type != PT_INTERP) {
            continue;
        }
        if (ph.p_filesz == 0 || ph.p_filesz > 4096) {
            return "";
        }
        std::string s(ph.p_filesz, '\0');
        if (!read_at(fd, s.data(), s.size(), static_cast<off_t>(ph.p_offset))) {
            return "";
        }
        return std::string(s.c_str()); // up to its terminating NUL
    }
    return "";
}

// The file's own properties: what it is, and no privilege it would bring.
int open_program(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fail(errno == ENOENT ? "no program " + path : "cannot open " + path + ": " + errno_text());
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fail("cannot look at " + path + ": " + errno_text());
    }
    if (S_ISDIR(st.st_mode)) {
        fail(path + " is a directory, not a program");
    }
    if (!S_ISREG(st.st_mode)) {
        fail(path + " is not a regular file, not a program");
    }
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
        fail(path + " is set" + ((st.st_mode & S_ISUID) != 0 ? "uid" : "gid") +
             ": the virtual Pi runs no program that changes its privileges");
    }
    if (fgetxattr(fd, "security.capability", nullptr, 0) >= 0) {
        fail(path + " has file capabilities: the virtual Pi runs no program that changes its "
                    "privileges");
    }
    if ((st.st_mode & 0111) == 0) {
        fail(path + " is not executable");
    }
    // The kernel would refuse these to the caller: the loader, which maps
    // the program, would not.
    struct statvfs fs;
    if (fstatvfs(fd, &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
        fail(path + " is on a file system mounted noexec: it is not run");
    }
    if (faccessat(AT_FDCWD, k2780host::inherited_path(fd).c_str(), X_OK, 0) != 0) {
        fail(path + " is not executable by the caller: " + errno_text());
    }
    return fd;
}

// The copy's content: an x86-64 or aarch64 ELF executable that the GNU C
// library's loader starts.
void inspect_image(Program* p) {
    const std::string& path = p->name;
    Elf64_Ehdr h{};
    const bool whole_header = read_at(p->image, &h, sizeof h, 0);
    const std::string not_for_pi =
        ", not a program linked with the bcm2835 library (an x86-64 or aarch64 ELF executable)";
    if (h.e_ident[0] == '#' && h.e_ident[1] == '!') {
        fail(path + " is a script" + not_for_pi);
    }
    if (!whole_header || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) {
        fail(path + " is not an ELF program" + not_for_pi);
    }
    if (h.e_ident[EI_CLASS] == ELFCLASS64 && h.e_ident[EI_DATA] == ELFDATA2LSB) {
        p->arch = h.e_machine == EM_X86_64 ? "x86_64" : h.e_machine == EM_AARCH64 ? "aarch64" : "";
    }
    if (p->arch.empty()) {
        fail(path + " is an ELF program for neither x86-64 nor aarch64");
    }
    if (h.e_type != ET_EXEC && h.e_type != ET_DYN) {
        fail(path + " is not an executable" + not_for_pi);
    }
    const std::string interp = interpreter(p->image, h);
    if (interp.empty()) {
        fail(path + " has no program interpreter (it is statically linked): the virtual Pi's "
                    "library cannot be loaded into it, so it is not run");
    }
    if (!is_gnu_loader(p->arch, interp)) {
        fail(path + "'s program interpreter " + interp +
             " is not the GNU C library's loader: the virtual Pi does not run it");
    }
    // The loader is what the kernel executes: the system's, not anyone's.
    struct stat ls;
    if (stat(interp.c_str(), &ls) != 0) {
        fail(path + " needs its loader " + interp + ", which is missing" +
             (p->arch == "aarch64" ? " (Debian: libc6:arm64)" : ""));
    }
    if (!only_root_can_change(ls)) {
        fail("the loader " + interp + " is not a file of root's that only root can change");
    }
    p->loader = interp;
}

Program load_program(const std::string& path) {
    Program p;
    p.name = path;
    const int fd = open_program(path);
    p.image = k2780host::memory_copy_of(fd, "k2780-vpi-program");
    if (p.image < 0) {
        fail("cannot copy " + path + ": " + errno_text());
    }
    close(fd);
    inspect_image(&p);
    return p;
}

// ---- What the program runs with ----

std::string self_dir() {
    const std::string dir = k2780host::own_directory();
    if (dir.empty()) {
        fail("cannot find the launcher's own directory: " + errno_text());
    }
    return dir;
}

// The library for the program's architecture, which sits beside the
// launcher (in the build and when installed), as a descriptor the child
// inherits. The loader would skip a library it cannot load and start the
// program without it, so it is looked at here.
int load_library(const std::string& arch) {
    const std::string library = self_dir() + "/libk2780-vpi-" + arch + ".so";
    const int fd = open(library.c_str(), O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fail("no virtual Pi library for " + arch + " programs (" + library + "): its build needs " +
             (arch == "aarch64" ? "g++-aarch64-linux-gnu" : "a native build"));
    }
    // Installed, it is root's and every user reads it: the child opens it as
    // it is. Otherwise (a build tree) it runs from a copy.
    int image = fd;
    if (!only_root_can_change(st) || (st.st_mode & S_IROTH) == 0) {
        image = k2780host::memory_copy_of(fd, "libk2780-vpi");
        close(fd);
        if (image < 0) {
            fail("cannot copy " + library + ": " + errno_text());
        }
    }
    Elf64_Ehdr h{};
    const Elf64_Half machine = arch == "x86_64" ? EM_X86_64 : EM_AARCH64;
    if (!read_at(image, &h, sizeof h, 0) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 ||
        h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_type != ET_DYN || h.e_machine != machine) {
        fail(library + " is not a shared library for " + arch + " programs");
    }
    return image;
}

// qemu-user for an aarch64 program; empty for a native one.
std::string find_emulator(const std::string& arch) {
    if (arch != "aarch64") {
        return "";
    }
    for (const char* name : {"qemu-aarch64-static", "qemu-aarch64"}) {
        const std::string qemu = k2780host::find_in_path(name);
        if (!qemu.empty()) {
            return qemu;
        }
    }
    fail("an aarch64 program needs qemu-aarch64-static (Debian: qemu-user-static)");
}

// ---- The scenario: read and checked here, handed on in memory ----

struct ScenarioInput {
    int fd = -1;         // the memory copy the program reads; -1: the default scenario
    int buslog_fd = -1;  // opened here, so the program's user need not write there
    int capture_fd = -1; // the same
    std::string air;
    std::string board = k2780sim::Scenario().timing.board; // the scenario's, or the default
};

[[noreturn]] void scenario_fail(const std::string& what) {
    std::fprintf(stderr, "sim: %s\n", what.c_str());
    std::exit(k2780sim::kExitScenario);
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the caller (the launcher's real user and group, without the
// capabilities it may have) has `mode` access to the open file: what the
// launcher reads and writes for the program, it does with the caller's
// rights.
bool caller_may(int fd, int mode) {
    return faccessat(AT_FDCWD, k2780host::inherited_path(fd).c_str(), mode, 0) == 0;
}

// An output file of the run (the bus log, the capture), opened here for the program,
// which may not reach its directory. Never through a symbolic link, never
// a file the caller may not write, never one with other names (a hard
// link); emptied only once that is known. /dev/null is taken as it is.
// The descriptor is inherited.
int open_output(const std::string& path, std::string* why) {
    auto failed = [&](const std::string& what) {
        *why = what;
        return -1;
    };
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        const std::string dir = dir_of(path);
        if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, 0) != 0) {
            return failed(errno_text());
        }
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0644);
    }
    if (fd < 0) {
        return failed(errno == ELOOP ? "it is a symbolic link" : errno_text());
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) {
        return fd; // /dev/null: nothing kept
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return failed("not a regular file");
    }
    if (st.st_nlink != 1) {
        close(fd);
        return failed("it has other names (hard links)");
    }
    if (!caller_may(fd, W_OK)) {
        close(fd);
        return failed(std::strerror(EACCES));
    }
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return failed(errno_text());
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

ScenarioInput read_scenario() {
    ScenarioInput in;
    const char* path = std::getenv("K2780_SIM");
    if (path == nullptr || *path == '\0') {
        return in;
    }
    std::string text;
    std::string error;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || !caller_may(fd, R_OK)) {
        scenario_fail(std::string("cannot read the scenario ") + path + ": " +
                      (fd < 0 ? errno_text() : std::strerror(EACCES)));
    }
    if (!k2780sim::read_scenario_file(k2780host::inherited_path(fd), &text, &error)) {
        scenario_fail(std::string("cannot read the scenario ") + path);
    }
    close(fd);
    k2780sim::Scenario scenario;
    if (!k2780sim::parse_scenario(text, &scenario, &error)) {
        scenario_fail(std::string("scenario ") + path + ", " + error);
    }
    if (!scenario.buslog.empty()) {
        std::string why;
        in.buslog_fd = open_output(scenario.buslog, &why);
        if (in.buslog_fd < 0) {
            scenario_fail("cannot write the bus log " + scenario.buslog + ": " + why);
        }
    }
    if (!scenario.capture.empty()) {
        std::string why;
        in.capture_fd = open_output(scenario.capture, &why);
        if (in.capture_fd < 0) {
            scenario_fail("cannot write the capture " + scenario.capture + ": " + why);
        }
    }
    in.air = scenario.air;
    in.board = scenario.timing.board;
    in.fd = k2780host::memory_copy(text, "k2780-scenario");
    if (in.fd < 0) {
        fail("cannot hand the scenario on: " + errno_text());
    }
    return in;
}

// ---- As root: the program's own user, and what it can reach ----

// The run's id, held until the launcher ends (std::exit included); a
// launcher killed leaves its lock file, which the next run takes over.
k2780host::RunId g_run_id;

// The group of a link's air: its directory is root's, of a group of the
// run ids that the link's launcher holds now (and gives the sides of that
// link alone; a directory a killed link left has a group that may be
// another run's by now), closed to every other user. 0 for any other air.
unsigned air_group(const std::string& air) {
    struct stat st;
    if (air.empty() || stat(dir_of(air).c_str(), &st) != 0) {
        return 0;
    }
    const bool links = S_ISDIR(st.st_mode) && st.st_uid == 0 && k2780host::is_run_id(st.st_gid) &&
                       (st.st_mode & S_IRWXO) == 0 && k2780host::id_held(st.st_gid, "air");
    return links ? static_cast<unsigned>(st.st_gid) : 0;
}

k2780host::RunUser run_user(const ScenarioInput& scenario) {
    std::string why;
    if (!g_run_id.acquire("user", &why)) {
        fail("no user of its own for the program: " + why);
    }
    k2780host::RunUser user;
    user.uid = user.gid = g_run_id.id();
    user.group = air_group(scenario.air);
    return user;
}

// Whether the program's user has the access `bits` (of S_IROTH, S_IWOTH,
// S_IXOTH) to a file by its mode.
bool user_may(const k2780host::RunUser& user, const struct stat& st, mode_t bits) {
    if (st.st_uid == user.uid) {
        return (st.st_mode & (bits << 6)) == (bits << 6);
    }
    if (st.st_gid == user.gid || (user.group != 0 && st.st_gid == user.group)) {
        return (st.st_mode & (bits << 3)) == (bits << 3);
    }
    return (st.st_mode & bits) == bits;
}

// The program works in the caller's directory, so that relative paths mean
// what they mean to the caller.
void check_working_directory(const k2780host::RunUser& user) {
    struct stat st;
    if (stat(".", &st) == 0 && !user_may(user, st, S_IXOTH)) {
        char cwd[4096];
        const char* where = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "the current directory";
        std::fprintf(stderr,
                     "sim: virtual Pi: user %u, who runs the program, cannot enter %s: a relative "
                     "path in its arguments or its scenario fails; run it from a directory every "
                     "user can enter, or give absolute paths\n",
                     user.uid, where);
    }
}

// The receiver binds the scenario's air socket as the program's user.
void check_air(const k2780host::RunUser& user, const std::string& air) {
    if (air.empty()) {
        return;
    }
    const std::string dir = dir_of(air);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !user_may(user, st, S_IWOTH | S_IXOTH)) {
        std::fprintf(stderr,
                     "sim: virtual Pi: user %u, who runs the program, cannot write in %s, where "
                     "the scenario's air socket %s goes: a receiver cannot bind it there (bind: "
                     "Permission denied); put the air where every user can write, such as "
                     "/tmp/k2780-air\n",
                     user.uid, dir.c_str(), air.c_str());
    }
}

// The paths of the Unix sockets bound now, as their binders gave them: a
// socket file the air's path names and no one has bound is no one's any
// more. False when they cannot be read.
bool bound_socket_paths(std::vector<std::string>* paths) {
    FILE* f = std::fopen("/proc/net/unix", "re");
    if (f == nullptr) {
        return false;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        // The path is the last column (a socket without one ends with its
        // inode's number, which names no file of the air).
        paths->push_back(text.substr(text.rfind(' ') + 1));
    }
    std::fclose(f);
    return true;
}

// A socket of the air that a killed run left (of a run's user, bound by no
// one) is removed: in a sticky directory such as /tmp the next run's user
// could not. Under the directory's lock, which the air takes to choose who
// binds, so that a side binding now is never taken for gone.
void remove_stale_air(const std::string& air) {
    if (air.empty()) {
        return;
    }
    const std::string dir = dir_of(air);
    const std::string base = air.substr(air.rfind('/') + 1);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> bound;
    if (dir_fd < 0 || flock(dir_fd, LOCK_EX) != 0 || !bound_socket_paths(&bound)) {
        if (dir_fd >= 0) {
            close(dir_fd);
        }
        return;
    }
    DIR* d = fdopendir(dup(dir_fd));
    while (const dirent* e = d != nullptr ? readdir(d) : nullptr) {
        // The link's socket, or a receiver's of several (PATH.I).
        const std::string name = e->d_name;
        const bool of_air =
            name == base ||
            (name.rfind(base + ".", 0) == 0 && name.size() > base.size() + 1 &&
             name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos);
        struct stat st;
        if (!of_air || fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(st.st_mode) || !k2780host::is_run_id(st.st_uid)) {
            continue;
        }
        // As the air binds it: the scenario's path, with a receiver's number.
        const std::string path = air + name.substr(base.size());
        if (std::find(bound.begin(), bound.end(), path) == bound.end()) {
            unlinkat(dir_fd, e->d_name, 0);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    close(dir_fd);
}

// ---- The start ----

struct Start {
    k2780host::Command command;
    int handshake = -1;       // the launcher's end
    int child_handshake = -1; // the program's, closed here once it runs
    std::string arch;
};

// The library's reports come on a socket; the program's end is kept across
// exec.
void report_socket(Start* s) {
    int hs[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hs) != 0) {
        fail("socketpair: " + errno_text());
    }
    s->handshake = hs[0];
    s->child_handshake = fcntl(hs[1], F_DUPFD, 3); // without FD_CLOEXEC
    close(hs[1]);
    if (s->child_handshake < 0) {
        fail("socketpair: " + errno_text());
    }
}

// The program's own terminal, where the caller has one: a pseudo-terminal
// the launcher owns and relays, so that the program never holds the
// caller's terminal and its output still looks the same. The standard
// streams that are the caller's terminal become its other end; the others
// (pipes, files) are passed on as they are.
struct Terminal {
    int master = -1;
    int slave = -1;
    std::string slave_path;
    bool std_is_tty[3] = {false, false, false};
    int output = -1; // the caller's terminal, where the program's output goes
    int caller = -1; // the caller's terminal, whose settings and size the program's takes

    bool used() const {
        return master >= 0;
    }
};

Terminal open_terminal() {
    Terminal t;
    int caller = -1;
    for (int fd = 0; fd < 3; ++fd) {
        t.std_is_tty[fd] = isatty(fd) != 0;
        if (t.std_is_tty[fd] && caller < 0) {
            caller = fd;
        }
        if (t.std_is_tty[fd] && fd > 0 && t.output < 0) {
            t.output = fd;
        }
    }
    if (caller < 0) {
        return t;
    }
    t.caller = caller;
    t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0 || grantpt(t.master) != 0 || unlockpt(t.master) != 0) {
        fail("cannot make the program's terminal: " + errno_text());
    }
    char name[128];
    if (ptsname_r(t.master, name, sizeof name) != 0) {
        fail("cannot make the program's terminal: " + errno_text());
    }
    t.slave_path = name;
    t.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.slave < 0) {
        fail("cannot open the program's terminal " + t.slave_path + ": " + errno_text());
    }
    // The caller's terminal already echoes, edits lines, makes the signals
    // (which the launcher passes on) and turns newlines for the screen: its
    // copy does none of that, so bytes pass through unchanged.
    struct termios tio;
    if (tcgetattr(caller, &tio) == 0) {
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ISIG);
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(t.slave, TCSANOW, &tio);
    }
    struct winsize ws;
    if (ioctl(caller, TIOCGWINSZ, &ws) == 0) {
        ioctl(t.master, TIOCSWINSZ, &ws);
    }
    return t;
}

// The kernel's confinement of the run (vpi/sandbox/sandbox.cpp), a program
// of this machine beside the launcher.
std::string sandbox_path() {
    const std::string path = self_dir() + "/k2780-vpi-sandbox";
    if (access(path.c_str(), X_OK) != 0) {
        fail("no k2780-vpi-sandbox beside the launcher (" + path + "): " + errno_text());
    }
    return path;
}

std::string current_directory() {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

// What the program may reach besides the system's directories: its own
// directory and the launcher's (to read), the working directory and the air's directory (to
// write), the devices a console program needs and its terminal.
std::vector<std::string> sandbox_words(const Program& program, const ScenarioInput& scenario,
                                       const Terminal& terminal) {
    std::vector<std::string> words = {sandbox_path(), "--parent", std::to_string(getpid())};
    if (terminal.used()) {
        words.insert(words.end(), {"--terminal", "--device", terminal.slave_path});
    }
    for (const char* device :
         {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random", "/dev/tty"}) {
        words.insert(words.end(), {"--device", device});
    }
    // The library, when it is read where it is, sits beside the launcher.
    words.insert(words.end(), {"--read", dir_of(program.name), "--read", self_dir()});
    const std::string cwd = current_directory();
    // "/" would let it write everywhere, /dev included: it only reads there.
    if (!cwd.empty()) {
        words.insert(words.end(), {cwd == "/" ? "--read" : "--write", cwd});
    }
    if (!scenario.air.empty()) {
        words.insert(words.end(), {"--write", dir_of(scenario.air)});
    }
    words.push_back("--");
    return words;
}

// The sandbox starts setpriv (as root dropping to the run's user; on both paths
// no_new_privs, the capability sets emptied and the kernel's kill of the
// program when its parent ends), which starts the loader itself (under qemu
// for an aarch64 program) with the library from --preload, PROGRAM's copy
// to map and PROGRAM's name as its argv[0]; env(1) sets LD_PRELOAD for
// PROGRAM's children, so that the sandbox, setpriv and env run without the
// library.
Start prepare_start(const Options& o, const Program& program, int library,
                    const ScenarioInput& scenario, const Terminal& terminal,
                    const k2780host::RunUser* user) {
    Start s;
    s.arch = program.arch;
    report_socket(&s);
    const std::string library_path = k2780host::inherited_path(library);
    std::vector<std::string> words = sandbox_words(program, scenario, terminal);
    const std::vector<std::string> drop = k2780host::confinement_words(user, true);
    words.insert(words.end(), drop.begin(), drop.end());
    words.insert(words.end(), {"env", "LD_PRELOAD=" + library_path});
    const std::string qemu = find_emulator(program.arch);
    if (!qemu.empty()) {
        words.push_back(qemu);
    }
    words.insert(words.end(), {program.loader, "--preload", library_path, "--argv0", program.name,
                               k2780host::inherited_path(program.image)});
    words.insert(words.end(), o.args.begin(), o.args.end());

    k2780host::Command& c = s.command;
    c.argv = words;
    c.built = false; // the sandbox is always this machine's
    c.own_process_group = false;
    c.end_signals_held = true; // until the library's constructor takes them
    k2780host::Stream* streams[3] = {&c.in, &c.out, &c.err};
    for (int fd = 0; fd < 3; ++fd) {
        *streams[fd] = terminal.std_is_tty[fd] ? k2780host::Stream::descriptor(terminal.slave)
                                               : k2780host::Stream::inherit();
    }
    c.env = {{"K2780_VPI_HANDSHAKE", std::to_string(s.child_handshake)},
             {"K2780_VPI_BOARD", o.board.empty() ? scenario.board : o.board}};
    if (o.unprivileged) {
        c.env.emplace_back("K2780_VPI_UNPRIVILEGED", "1");
    }
    if (scenario.buslog_fd >= 0) {
        c.env.emplace_back("K2780_VPI_BUSLOG_FD", std::to_string(scenario.buslog_fd));
    }
    if (scenario.capture_fd >= 0) {
        c.env.emplace_back("K2780_VPI_CAPTURE_FD", std::to_string(scenario.capture_fd));
    }
    if (scenario.fd >= 0) {
        c.scenario = k2780host::inherited_path(scenario.fd);
    }
    return s;
}

// Moves the program's terminal output to the caller's terminal, and the
// caller's typing to the program, while the launcher waits for something
// else.
volatile sig_atomic_t g_resized = 0;

class Relay {
  public:
    explicit Relay(const Terminal& t)
        : master_(t.master), output_(t.output < 0 ? 0 : t.output), caller_(t.caller) {
        if (t.used()) {
            // A resized window of the caller's is the program's too.
            struct sigaction sa {};
            sa.sa_handler = [](int) { g_resized = 1; };
            sigemptyset(&sa.sa_mask);
            sigaction(SIGWINCH, &sa, nullptr);
        }
        if (t.used() && t.std_is_tty[0]) {
            input_ = 0;
            // In the background the caller's terminal refuses reads (EIO)
            // instead of stopping the launcher.
            signal(SIGTTIN, SIG_IGN);
        }
    }

    // Appends what to watch to *fds (first taking a new size of the
    // caller's window).
    void watch(std::vector<pollfd>* fds) {
        if (g_resized != 0) {
            g_resized = 0;
            struct winsize ws;
            if (ioctl(caller_, TIOCGWINSZ, &ws) == 0) {
                ioctl(master_, TIOCSWINSZ, &ws);
            }
        }
        first_ = fds->size();
        if (master_ >= 0) {
            fds->push_back({master_, POLLIN, 0});
        }
        if (input_ >= 0 && std::chrono::steady_clock::now() >= input_paused_until_) {
            fds->push_back({input_, POLLIN, 0});
        }
    }

    void handle(const std::vector<pollfd>& fds) {
        for (size_t i = first_; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            if (fds[i].fd == master_) {
                copy_out();
            } else {
                copy_in();
            }
        }
    }

    // What the program wrote before its end.
    void drain() {
        if (master_ < 0) {
            return;
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        while (master_ >= 0 && copy_out()) {
        }
    }

  private:
    // False once nothing more is to be read now.
    bool copy_out() {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            return true;
        }
        if (n < 0 && errno == EAGAIN) {
            return false;
        }
        if (n <= 0) {
            // EIO: no process holds the program's terminal any more.
            master_ = -1;
            return false;
        }
        write_all(output_, buf, static_cast<size_t>(n));
        return true;
    }

    void copy_in() {
        char buf[4096];
        const ssize_t n = read(input_, buf, sizeof buf);
        if (n > 0) {
            write_all(master_, buf, static_cast<size_t>(n));
        } else if (n == 0) {
            // The caller's end of input (Ctrl-D): the same for the program.
            const char eof = 4;
            write_all(master_, &eof, 1);
        } else if (errno == EIO) {
            input_paused_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        } else if (errno != EINTR && errno != EAGAIN) {
            input_ = -1;
        }
    }

    static void write_all(int fd, const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = write(fd, p, n);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return; // the caller's terminal is gone: the output with it
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    int master_ = -1;
    int output_ = -1;
    int caller_ = -1;
    int input_ = -1;
    size_t first_ = 0;
    std::chrono::steady_clock::time_point input_paused_until_{};
};

// Waits for the library's "k2780-vpi loaded ARCH" from its constructor,
// which comes before PROGRAM's main. *got keeps what came with it.
bool handshake(int fd, const std::string& arch, Relay& relay, std::string* got, std::string* why) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
    while (got->find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *why = "did not start within " + std::to_string(kHandshakeTimeoutMs / 1000) + " s";
            return false;
        }
        std::vector<pollfd> fds = {{fd, POLLIN, 0}};
        relay.watch(&fds);
        const int r =
            poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 200)));
        if (r < 0 && errno != EINTR) {
            *why = "could not be watched: poll: " + errno_text();
            return false;
        }
        if (r <= 0) {
            continue;
        }
        relay.handle(fds);
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buf[128];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *why = "ended before the virtual Pi's library was loaded into it";
            return false;
        }
        got->append(buf, static_cast<size_t>(n));
    }
    if (got->rfind("k2780-vpi loaded " + arch + "\n", 0) != 0) {
        *why = "was started without the virtual Pi's library";
        return false;
    }
    return true;
}

// Relays the program's terminal until the sandbox, and with it the run,
// has ended.
void relay_until_end(k2780host::Process& child, Relay& relay) {
    const int end = static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0));
    for (;;) {
        std::vector<pollfd> fds;
        if (end >= 0) {
            fds.push_back({end, POLLIN, 0});
        }
        relay.watch(&fds);
        const int r = poll(fds.data(), fds.size(), end >= 0 ? -1 : 50);
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (end >= 0 ? r > 0 && (fds[0].revents & POLLIN) != 0 : !child.running()) {
            break;
        }
        if (r > 0) {
            relay.handle(fds);
        }
    }
    if (end >= 0) {
        close(end);
    }
}

// The library says when the program first looks for the peripherals.
void warn_if_not_for_pi(int fd, std::string reports, const std::string& program) {
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        reports.append(buf, static_cast<size_t>(n));
    }
    if (reports.find("k2780-vpi peripherals\n") == std::string::npos) {
        std::fprintf(stderr,
                     "sim: virtual Pi: %s never looked for the Pi's peripherals: it is not a "
                     "program for the Pi (one linked with the real bcm2835 library)\n",
                     program.c_str());
    }
}

int run(Start& start, const std::string& program, Terminal& terminal) {
    k2780host::Process child(start.command);
    if (!child.started()) {
        fail(child.error());
    }
    g_child = child.pid();
    if (g_pending_signal != 0) {
        kill(child.pid(), g_pending_signal);
    }
    close(start.child_handshake);
    if (terminal.slave >= 0) {
        close(terminal.slave); // the program's end only: its end is seen as EIO
        terminal.slave = -1;
    }
    Relay relay(terminal);
    std::string reports, why;
    if (!handshake(start.handshake, start.arch, relay, &reports, &why)) {
        child.kill();
        relay.drain();
        fail(program + " " + why + "; it is not run without it");
    }
    if (terminal.used()) {
        relay_until_end(child, relay);
    }
    const int status = child.wait(std::chrono::steady_clock::time_point::max());
    relay.drain();
    warn_if_not_for_pi(start.handshake, reports, program);
    close(start.handshake);
    return status;
}

// Nothing the caller left open reaches the program: only what is opened
// here for it.
void close_inherited_descriptors() {
    if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    for (int fd = 3; fd < 1024; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    take_end_signals();
    // Nothing the caller preloads or audits reaches setpriv or the program.
    for (const char* name :
         {"LD_PRELOAD", "LD_AUDIT", "K2780_VPI_HANDSHAKE", "K2780_VPI_BOARD",
          "K2780_VPI_UNPRIVILEGED", "K2780_VPI_BUSLOG_FD", "K2780_VPI_CAPTURE_FD"}) {
        unsetenv(name);
    }
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    close_inherited_descriptors();

    const Options options = parse_options(argc, argv);
    const Program program = load_program(options.program);
    const int library = load_library(program.arch);
    const ScenarioInput scenario = read_scenario();
    if (k2780host::setpriv_path().empty()) {
        fail("setpriv is needed to start the program (Debian: util-linux)");
    }
    const bool as_root = geteuid() == 0 || getuid() == 0;
    k2780host::RunUser user;
    if (as_root) {
        user = run_user(scenario);
        check_working_directory(user);
        check_air(user, scenario.air);
        remove_stale_air(scenario.air);
    }
    end_if_signalled();
    Terminal terminal = open_terminal();
    Start start =
        prepare_start(options, program, library, scenario, terminal, as_root ? &user : nullptr);
    return run(start, options.program, terminal);
}
