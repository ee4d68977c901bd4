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
// PROGRAM runs with no_new_privs and every capability set empty, and is
// killed when the launcher ends, however it ends. PROGRAM, the library and
// the scenario reach it as sealed memory copies, so that what was looked at
// here is what runs and nothing is left on disk. Invoked as root, the
// launcher runs PROGRAM as user 65534 in the caller's directory; the library
// gives it the appearance of root. The scenario is checked here first, so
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
#include "host/staging.h"
#include "launcher_options.h"
#include "run_control.h"
#include "scenario.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitSetup = 6;
constexpr int kExitUsage = 2;
constexpr uid_t kNobody = k2780host::kUnprivilegedId;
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
// before ends the launcher before anything starts. The program is in the
// launcher's process group: what the terminal sends (Ctrl-C, a hang-up)
// reaches it directly, so only a signal sent to the launcher alone is
// passed on, and the program's run ends once.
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
// looked at here is what runs, and user 65534 reads them wherever the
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

ScenarioInput read_scenario() {
    ScenarioInput in;
    const char* path = std::getenv("K2780_SIM");
    if (path == nullptr || *path == '\0') {
        return in;
    }
    std::string text;
    std::string error;
    if (!k2780sim::read_scenario_file(path, &text, &error)) {
        scenario_fail(error);
    }
    k2780sim::Scenario scenario;
    if (!k2780sim::parse_scenario(text, &scenario, &error)) {
        scenario_fail(std::string("scenario ") + path + ", " + error);
    }
    if (!scenario.buslog.empty()) {
        in.buslog_fd = open(scenario.buslog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in.buslog_fd < 0) {
            scenario_fail("cannot write the bus log " + scenario.buslog + ": " + errno_text());
        }
    }
    if (!scenario.capture.empty()) {
        in.capture_fd = open(scenario.capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in.capture_fd < 0) {
            scenario_fail("cannot write the capture " + scenario.capture + ": " + errno_text());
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

// ---- As root: what user 65534 can reach ----

// Whether user 65534, with no supplementary groups, has the access `bits`
// (of S_IROTH, S_IWOTH, S_IXOTH) to a file by its mode.
bool nobody_may(const struct stat& st, mode_t bits) {
    if (st.st_uid == kNobody) {
        return (st.st_mode & (bits << 6)) == (bits << 6);
    }
    if (st.st_gid == kNobody) {
        return (st.st_mode & (bits << 3)) == (bits << 3);
    }
    return (st.st_mode & bits) == bits;
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The program works in the caller's directory, so that relative paths mean
// what they mean to the caller.
void check_working_directory() {
    struct stat st;
    if (stat(".", &st) == 0 && !nobody_may(st, S_IXOTH)) {
        char cwd[4096];
        const char* where = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "the current directory";
        std::fprintf(stderr,
                     "sim: virtual Pi: user %u, who runs the program, cannot enter %s: a relative "
                     "path in its arguments or its scenario fails; run it from a directory every "
                     "user can enter, or give absolute paths\n",
                     static_cast<unsigned>(kNobody), where);
    }
}

// The receiver binds the scenario's air socket as user 65534.
void check_air(const std::string& air) {
    if (air.empty()) {
        return;
    }
    const std::string dir = dir_of(air);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !nobody_may(st, S_IWOTH | S_IXOTH)) {
        std::fprintf(stderr,
                     "sim: virtual Pi: user %u, who runs the program, cannot write in %s, where "
                     "the scenario's air socket %s goes: a receiver cannot bind it there (bind: "
                     "Permission denied); put the air where every user can write, such as "
                     "/tmp/k2780-air\n",
                     static_cast<unsigned>(kNobody), dir.c_str(), air.c_str());
    }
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

// The loader itself is started (under qemu for an aarch64 program) with the
// library from --preload, PROGRAM's copy to map and PROGRAM's name as its
// argv[0]; env(1) sets LD_PRELOAD for PROGRAM's children, so that setpriv
// and env run without the library. As root, setpriv drops to user 65534;
// on both paths it sets no_new_privs, empties the capability sets and has
// the kernel kill the program when the launcher ends.
Start prepare_start(const Options& o, const Program& program, int library,
                    const ScenarioInput& scenario, bool as_root) {
    Start s;
    s.arch = program.arch;
    report_socket(&s);
    const std::string library_path = k2780host::inherited_path(library);
    std::vector<std::string> words = {"env", "LD_PRELOAD=" + library_path};
    const std::string qemu = find_emulator(program.arch);
    if (!qemu.empty()) {
        words.push_back(qemu);
    }
    words.insert(words.end(), {program.loader, "--preload", library_path, "--argv0", program.name,
                               k2780host::inherited_path(program.image)});
    words.insert(words.end(), o.args.begin(), o.args.end());

    k2780host::Command& c = s.command;
    c.argv = words;
    c.built = false;
    c.unprivileged = as_root;
    c.confined = true;
    c.die_with_parent = true;
    c.own_process_group = false;
    c.end_signals_held = true; // until the library's constructor takes them
    c.in = k2780host::Stream::inherit();
    c.out = k2780host::Stream::inherit();
    c.err = k2780host::Stream::inherit();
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

// Waits for the library's "k2780-vpi loaded ARCH" from its constructor,
// which comes before PROGRAM's main. *got keeps what came with it.
bool handshake(int fd, const std::string& arch, std::string* got, std::string* why) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
    while (got->find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *why = "did not start within " + std::to_string(kHandshakeTimeoutMs / 1000) + " s";
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) {
            *why = "could not be watched: poll: " + errno_text();
            return false;
        }
        if (r <= 0) {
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

int run(Start& start, const std::string& program) {
    k2780host::Process child(start.command);
    if (!child.started()) {
        fail(child.error());
    }
    g_child = child.pid();
    if (g_pending_signal != 0) {
        kill(child.pid(), g_pending_signal);
    }
    close(start.child_handshake);
    std::string reports, why;
    if (!handshake(start.handshake, start.arch, &reports, &why)) {
        child.kill();
        fail(program + " " + why + "; it is not run without it");
    }
    const int status = child.wait(std::chrono::steady_clock::time_point::max());
    warn_if_not_for_pi(start.handshake, reports, program);
    close(start.handshake);
    return status;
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

    const Options options = parse_options(argc, argv);
    const Program program = load_program(options.program);
    const int library = load_library(program.arch);
    const ScenarioInput scenario = read_scenario();
    if (k2780host::setpriv_path().empty()) {
        fail("setpriv is needed to start the program (Debian: util-linux)");
    }
    const bool as_root = geteuid() == 0 || getuid() == 0;
    if (as_root) {
        check_working_directory();
        check_air(scenario.air);
    }
    end_if_signalled();
    Start start = prepare_start(options, program, library, scenario, as_root);
    return run(start, options.program);
}
