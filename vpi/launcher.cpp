// k2780-virtual-pi [--board pi3|pi4] [--unprivileged] PROGRAM [ARGUMENT...]
//
// Runs PROGRAM, a program linked with the real bcm2835 library, on a virtual
// Pi: the virtual Pi's library, preloaded into it, answers the library's
// look-up and mapping of the peripherals and carries out every register
// access on a model of the Pi's GPIO, SPI0 and system timer, with the K2780
// model on chip select 0.
//
// PROGRAM's ELF header chooses how it runs: an x86-64 program directly, an
// aarch64 program under qemu-aarch64-static, each with the library built for
// its architecture. PROGRAM never runs as root: invoked as root, the
// launcher stages PROGRAM, the library and the scenario in a fresh directory
// and runs PROGRAM as user 65534; the library gives it the appearance of
// root. A probe start checks that the library loads into PROGRAM (it
// reports through an inherited descriptor) before the run proper.
//
// The launcher never writes to standard output: the program's output is the
// program's alone. Exit status: PROGRAM's (the run's, see sim/README.md); 6
// when the virtual Pi could not be set up; 2 for a usage error.
#include "scenario.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kExitSetup = 6;
constexpr int kExitUsage = 2;
constexpr uid_t kNobody = 65534;

const char kUsage[] =
    "usage: k2780-virtual-pi [--board pi3|pi4] [--unprivileged] PROGRAM [ARGUMENT...]\n"
    "Runs PROGRAM, linked with the real bcm2835 library, on a virtual Raspberry Pi\n"
    "with the K2780 model on SPI0 chip select 0 and its busy line on GPIO 4.\n"
    "  --board pi3|pi4   the board whose peripherals the program finds (default pi4)\n"
    "  --unprivileged    the program runs as an ordinary user would: /dev/gpiomem only\n"
    "The scenario comes from K2780_SIM, as for the simulated Pi (sim/README.md).\n"
    "PROGRAM never runs as root: as root it runs as user 65534.\n";

// The staging directory of a run as root, and what is in it.
std::string g_stage;
std::vector<std::string> g_staged;

void remove_stage() {
    for (const auto& f : g_staged) {
        unlink(f.c_str());
    }
    if (!g_stage.empty()) {
        rmdir(g_stage.c_str());
    }
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "sim: virtual Pi: %s\n", what.c_str());
    remove_stage();
    std::exit(kExitSetup);
}

std::string errno_text() {
    return std::strerror(errno);
}

// "x86_64" or "aarch64" from the ELF header, or empty.
std::string elf_arch(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    Elf64_Ehdr h{};
    if (!f.read(reinterpret_cast<char*>(&h), sizeof h)) {
        return "";
    }
    if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64 ||
        h.e_ident[EI_DATA] != ELFDATA2LSB) {
        return "";
    }
    if (h.e_machine == EM_X86_64) {
        return "x86_64";
    }
    if (h.e_machine == EM_AARCH64) {
        return "aarch64";
    }
    return "";
}

std::string self_dir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        fail("cannot find the launcher's own directory: " + errno_text());
    }
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
            return dir + "/" + name;
        }
    }
    return "";
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    if (!f) {
        fail("cannot read " + path + ": " + errno_text());
    }
    return s.str();
}

void write_file(const std::string& path, const std::string& data, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        fail("cannot write " + path + ": " + errno_text());
    }
    g_staged.push_back(path);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            fail("cannot write " + path + ": " + errno_text());
        }
        done += static_cast<size_t>(n);
    }
    fchmod(fd, mode); // whatever the umask
    close(fd);
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

pid_t g_child = -1;

void forward_signal(int sig) {
    if (g_child > 0) {
        kill(g_child, sig);
    }
}

struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string cwd;
};

pid_t spawn(const Launch& launch, bool quiet) {
    std::vector<char*> argv, envp;
    for (const auto& a : launch.argv) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    for (const auto& e : launch.env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (!launch.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        fail("cannot start " + launch.argv[0] + ": " + errno_text());
    }
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid: " + errno_text());
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

// Reads what the library reports until it closes the descriptor.
std::string read_handshake(int fd) {
    std::string got;
    char buf[128];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
        if (got.find('\n') != std::string::npos) {
            break;
        }
    }
    return got;
}

} // namespace

int main(int argc, char** argv) {
    std::string board = "pi4";
    bool unprivileged = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if (a == "--board" && i + 1 < argc) {
            board = argv[++i];
            if (board != "pi3" && board != "pi4") {
                std::fprintf(stderr, "k2780-virtual-pi: unknown board '%s'\n%s", board.c_str(),
                             kUsage);
                return kExitUsage;
            }
        } else if (a == "--unprivileged") {
            unprivileged = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stderr);
            return 0;
        } else if (a == "--") {
            ++i;
            break;
        } else {
            std::fprintf(stderr, "k2780-virtual-pi: unknown option '%s'\n%s", a.c_str(), kUsage);
            return kExitUsage;
        }
    }
    if (i >= argc) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::string program = argv[i];
    std::vector<std::string> program_args(argv + i + 1, argv + argc);

    if (!is_file(program)) {
        fail("no program " + program);
    }
    const std::string arch = elf_arch(program);
    if (arch.empty()) {
        fail(program + " is neither an x86-64 nor an aarch64 ELF program");
    }
    const std::string library_name = "libk2780-vpi-" + arch + ".so";
    // Its libraries sit beside the launcher, in the build and when installed.
    std::string library = self_dir() + "/" + library_name;
    if (!is_file(library)) {
        fail("no virtual Pi library for " + arch + " programs (" + library + "): its build needs " +
             (arch == "aarch64" ? "g++-aarch64-linux-gnu" : "a native build"));
    }
    std::string qemu;
    if (arch == "aarch64") {
        qemu = find_in_path("qemu-aarch64-static");
        if (qemu.empty()) {
            fail("an aarch64 program needs qemu-aarch64-static (Debian: qemu-user-static)");
        }
    }

    // The scenario: read here, where it is readable, handed on as a copy.
    std::string scenario_text;
    const char* scenario_path = std::getenv("K2780_SIM");
    const bool has_scenario = scenario_path != nullptr && *scenario_path != '\0';
    if (has_scenario) {
        scenario_text = read_file(scenario_path);
    }
    // The bus log is opened here too, so the program's user need not be
    // able to write where it goes.
    int buslog_fd = -1;
    {
        k2780sim::Scenario scenario;
        std::string error;
        if (has_scenario && k2780sim::parse_scenario(scenario_text, &scenario, &error) &&
            !scenario.buslog.empty()) {
            buslog_fd = open(scenario.buslog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (buslog_fd < 0) {
                std::fprintf(stderr, "sim: cannot write the bus log %s: %s\n",
                             scenario.buslog.c_str(), errno_text().c_str());
                return kExitSetup;
            }
        }
    }

    const bool as_root = geteuid() == 0 || getuid() == 0;
    std::string stage;
    if (as_root) {
        char tmpl[] = "/tmp/k2780-vpi.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            fail("cannot make a staging directory: " + errno_text());
        }
        stage = tmpl;
        g_stage = stage;
        chmod(stage.c_str(), 0755);
        const std::string staged_program = stage + "/" + base_name(program);
        write_file(staged_program, read_file(program), 0755);
        const std::string staged_library = stage + "/" + base_name(library);
        write_file(staged_library, read_file(library), 0644);
        program = staged_program;
        library = staged_library;
        if (has_scenario) {
            write_file(stage + "/scenario", scenario_text, 0644);
        }
    }

    int hs[2];
    std::vector<std::string> base_env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("K2780_VPI_", 0) == 0 ||
            (as_root && has_scenario && v.rfind("K2780_SIM=", 0) == 0)) {
            continue;
        }
        base_env.push_back(v);
    }
    if (as_root && has_scenario) {
        base_env.push_back("K2780_SIM=" + stage + "/scenario");
    }
    base_env.push_back("K2780_VPI_BOARD=" + board);
    if (unprivileged) {
        base_env.push_back("K2780_VPI_UNPRIVILEGED=1");
    }
    if (buslog_fd >= 0) {
        base_env.push_back("K2780_VPI_BUSLOG_FD=" + std::to_string(buslog_fd));
    }

    auto make_launch = [&](int handshake_fd, bool probe) {
        Launch l;
        std::vector<std::string> vars = {"LD_PRELOAD=" + library,
                                         "K2780_VPI_HANDSHAKE=" + std::to_string(handshake_fd)};
        if (probe) {
            vars.push_back("K2780_VPI_PROBE=1");
        }
        std::vector<std::string> command;
        if (!qemu.empty()) {
            command.push_back(qemu);
        }
        command.push_back(program);
        command.insert(command.end(), program_args.begin(), program_args.end());
        l.env = base_env;
        if (as_root) {
            // setpriv and env themselves run without the library: only the
            // program (or qemu, which hands it to its guest) gets it.
            l.argv = {"/usr/bin/setpriv",
                      "--reuid=" + std::to_string(kNobody),
                      "--regid=" + std::to_string(kNobody),
                      "--clear-groups",
                      "--no-new-privs",
                      "--",
                      "/usr/bin/env"};
            l.argv.insert(l.argv.end(), vars.begin(), vars.end());
            l.argv.insert(l.argv.end(), command.begin(), command.end());
            l.cwd = stage;
        } else {
            l.argv = command;
            l.env.insert(l.env.end(), vars.begin(), vars.end());
        }
        return l;
    };

    auto run = [&](bool probe) {
        if (pipe(hs) != 0) {
            fail("pipe: " + errno_text());
        }
        fcntl(hs[0], F_SETFD, FD_CLOEXEC);
        g_child = spawn(make_launch(hs[1], probe), probe);
        close(hs[1]);
        const std::string got = read_handshake(hs[0]);
        close(hs[0]);
        const std::string expected = "k2780-vpi loaded " + arch + "\n";
        if (got != expected) {
            kill(g_child, SIGKILL);
            wait_status(g_child);
            fail("the virtual Pi's library did not load into " + base_name(program) +
                 "; it is not run without it");
        }
        return wait_status(g_child);
    };

    signal(SIGPIPE, SIG_IGN);
    const int probe_status = run(true);
    int status = kExitSetup;
    if (probe_status == 0) {
        struct sigaction sa {};
        sa.sa_handler = forward_signal;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
        status = run(false);
    } else {
        std::fprintf(stderr, "sim: virtual Pi: the probe start of %s ended with status %d\n",
                     base_name(program).c_str(), probe_status);
    }
    remove_stage();
    return status;
}
