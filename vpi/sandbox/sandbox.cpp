// k2780-vpi-sandbox: the kernel's confinement of a program on the virtual
// Pi, between the launcher and the program's start. The launcher starts it
// (as root, or as the caller) with the program's standard streams already
// in place and the command that starts the program (setpriv, env, qemu, the
// loader) after "--":
//
//   k2780-vpi-sandbox [--read DIR]... [--write DIR]... [--device PATH]...
//                     [--terminal] [--parent PID] -- COMMAND [ARGUMENT...]
//   k2780-vpi-sandbox --landlock-abi   (prints the kernel's Landlock ABI, 0: none)
//
// It is always a program of this machine, never emulated: what it installs
// holds for the system calls of whatever runs below it, an aarch64
// program's under qemu-user included (qemu's calls are this machine's).
//
// - A pid namespace of the run (as a user inside a user namespace of its
//   own): every process the program starts ends when the run does, however
//   the launcher ends; and the program can name no process outside the run,
//   so it can signal or trace none of another run's.
// - A session of the program's own, whose controlling terminal (--terminal)
//   is the pseudo-terminal the launcher relays: the caller's terminal is out
//   of its reach.
// - A Landlock ruleset: the program reads DIRs and the system's directories
//   of programs and libraries, writes in the --write DIRs, and opens no
//   device but the --device ones.
// - A seccomp filter: no TIOCSTI or TIOCLINUX on any terminal, no new user
//   namespace.
//
// Without Landlock in the kernel, as root it refuses to run (status 6); as a
// user it says so and runs without it.
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>

#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include <linux/audit.h>

namespace {

constexpr int kExitSetup = 6;

struct Options {
    std::vector<std::string> read, write, devices;
    bool terminal = false;
    pid_t parent = 0;
    char** command = nullptr;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "sim: virtual Pi: %s\n", what.c_str());
    _exit(kExitSetup);
}

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--terminal") {
            o.terminal = true;
            continue;
        }
        if (i + 1 >= argc) {
            fail("k2780-vpi-sandbox: " + a + " without its value");
        }
        const std::string v = argv[++i];
        if (a == "--read") {
            o.read.push_back(v);
        } else if (a == "--write") {
            o.write.push_back(v);
        } else if (a == "--device") {
            o.devices.push_back(v);
        } else if (a == "--parent") {
            o.parent = static_cast<pid_t>(std::atol(v.c_str()));
        } else {
            fail("k2780-vpi-sandbox: unknown option " + a);
        }
    }
    if (i >= argc) {
        fail("k2780-vpi-sandbox: no command");
    }
    o.command = argv + i;
    return o;
}

// ---- Landlock ----

// The kernel's interface, as far as it is used here: Debian 12's headers
// (Linux 6.1) lack the newer rights and the scopes, which a newer kernel has.
struct RulesetAttr {
    __u64 handled_access_fs;
    __u64 handled_access_net; // ABI 4
    __u64 scoped;             // ABI 6
};
constexpr __u64 kTruncate = 1ULL << 14; // ABI 3
constexpr __u64 kIoctlDev = 1ULL << 15; // ABI 5
constexpr __u64 kScopeAbstractUnixSocket = 1ULL << 0;
constexpr __u64 kScopeSignal = 1ULL << 1;

int landlock_abi() {
    const long v =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
}

struct Rights {
    __u64 handled = 0;
    __u64 read = 0, write = 0, device = 0;
};

Rights rights_for(int abi) {
    Rights r;
    const __u64 read_files =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    __u64 make = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                 LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                 LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                 LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM;
    r.handled = read_files | make | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK;
    __u64 device = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE;
    if (abi >= 2) {
        r.handled |= LANDLOCK_ACCESS_FS_REFER;
        make |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abi >= 3) {
        r.handled |= kTruncate;
        make |= kTruncate;
        device |= kTruncate; // "> /dev/null" truncates
    }
    if (abi >= 5) {
        // No ioctl on a device, even one found where files may be written,
        // but those allowed.
        r.handled |= kIoctlDev;
        device |= kIoctlDev;
    }
    r.read = read_files;
    r.write = read_files | make;
    r.device = device;
    return r;
}

// Adds PATH with `access` (what applies to a file, for a file); a path that
// is not there is left out.
void allow(int ruleset, const std::string& path, __u64 access) {
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
        access &= LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE |
                  LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate | kIoctlDev;
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = fd;
    if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
        fail("Landlock: cannot allow " + path + ": " + std::strerror(errno));
    }
    close(fd);
}

// The directories of programs, libraries and the system's settings, which
// the loader, qemu and the C library read; /proc and /sys to read.
const char* const kSystemDirs[] = {"/usr",  "/lib", "/lib64", "/lib32", "/libx32", "/bin",
                                   "/sbin", "/etc", "/opt",   "/proc",  "/sys"};

void restrict_files(const Options& o, int abi) {
    const Rights r = rights_for(abi);
    RulesetAttr attr{};
    attr.handled_access_fs = r.handled;
    size_t size = sizeof attr.handled_access_fs;
    if (abi >= 6) {
        // No signal to a process outside the run, whatever its user.
        attr.scoped = kScopeSignal | kScopeAbstractUnixSocket;
        size = sizeof attr;
    }
    const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) {
        fail(std::string("Landlock: cannot make the ruleset: ") + std::strerror(errno));
    }
    for (const char* dir : kSystemDirs) {
        allow(ruleset, dir, r.read);
    }
    for (const std::string& dir : o.read) {
        allow(ruleset, dir, r.read);
    }
    for (const std::string& dir : o.write) {
        allow(ruleset, dir, r.write);
    }
    for (const std::string& device : o.devices) {
        allow(ruleset, device, r.device);
    }
    if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
        fail(std::string("Landlock: cannot confine the program: ") + std::strerror(errno));
    }
    close(ruleset);
}

// ---- seccomp ----

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the sandbox knows the system calls of x86-64 and aarch64"
#endif

constexpr unsigned kArgLow(int n) {
    return static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * n);
}

// Refused with EPERM: ioctl(TIOCSTI, TIOCLINUX), clone and unshare with
// CLONE_NEWUSER; clone3 (whose flags a filter cannot read) with ENOSYS, so
// that the C library falls back to clone. Another architecture's calls (an
// x86-64 process's int 0x80, x32) are refused whole.
void filter_system_calls() {
    const unsigned deny = SECCOMP_RET_ERRNO | EPERM;
    const unsigned nosys = SECCOMP_RET_ERRNO | ENOSYS;
    sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, nosys),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1), // x32
        BPF_STMT(BPF_RET | BPF_K, nosys),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(1)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 0, 8),
        BPF_STMT(BPF_RET | BPF_K, deny),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, nosys),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(0)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, deny),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        fail(std::string("cannot install the system call filter: ") + std::strerror(errno));
    }
}

// ---- The processes of the run ----

volatile sig_atomic_t g_forward_to = 0;

void forward(int sig) {
    if (g_forward_to > 0) {
        kill(g_forward_to, sig);
    }
}

const int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void forward_end_signals() {
    struct sigaction sa {};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kEndSignals) {
        sigaction(sig, &sa, nullptr);
    }
}

// The exit status of a child as the launcher passes it on.
int status_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : kExitSetup;
}

// Waits for `child`, passing the end signals on to it; in the namespace's
// first process every orphan of the run is reaped on the way.
int wait_for(pid_t child) {
    g_forward_to = child;
    forward_end_signals();
    sigset_t end;
    sigemptyset(&end);
    for (int sig : kEndSignals) {
        sigaddset(&end, sig);
    }
    sigprocmask(SIG_UNBLOCK, &end, nullptr);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(-1, &status, 0);
        if (r == child) {
            return status_of(status);
        }
        if (r < 0 && errno != EINTR) {
            return kExitSetup;
        }
    }
}

void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(kExitSetup);
    }
}

// A pid namespace for the run's processes; as a user, inside a user
// namespace of its own that maps the user to itself.
bool own_pid_namespace() {
    if (geteuid() == 0) {
        return unshare(CLONE_NEWPID) == 0;
    }
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
        return false;
    }
    auto write_file = [](const char* path, const std::string& text) {
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        const bool ok =
            fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) {
            close(fd);
        }
        return ok;
    };
    return write_file("/proc/self/uid_map",
                      std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

[[noreturn]] void start_program(const Options& o, int abi, sigset_t* held) {
    if (setsid() < 0) {
        fail(std::string("setsid: ") + std::strerror(errno));
    }
    if (o.terminal) {
        for (int fd = 0; fd < 3; ++fd) {
            if (isatty(fd) && ioctl(fd, TIOCSCTTY, 0) == 0) {
                break;
            }
        }
    }
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (abi > 0) {
        restrict_files(o, abi);
    }
    filter_system_calls();
    for (int sig : kEndSignals) {
        signal(sig, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, held, nullptr);
    execvp(o.command[0], o.command);
    fail(std::string("cannot run ") + o.command[0] + ": " + std::strerror(errno));
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--landlock-abi") == 0) {
        std::printf("%d\n", landlock_abi());
        return 0;
    }
    const Options o = parse(argc, argv);
    // The end signals stay held as they came (until the program's library
    // takes them); here they are only passed on.
    sigset_t held, end;
    sigprocmask(SIG_SETMASK, nullptr, &held);
    sigemptyset(&end);
    for (int sig : kEndSignals) {
        sigaddset(&end, sig);
    }
    sigprocmask(SIG_BLOCK, &end, nullptr);
    if (o.parent > 0) {
        die_with_parent(o.parent);
    }
    const int abi = landlock_abi();
    if (abi == 0) {
        if (geteuid() == 0) {
            fail("this kernel has no Landlock (landlock_create_ruleset: " +
                 std::string(std::strerror(errno)) +
                 "): as root the virtual Pi runs no program whose files and devices the kernel "
                 "cannot confine");
        }
        std::fprintf(stderr, "sim: virtual Pi: this kernel has no Landlock: the program's files "
                             "and devices are not confined by the kernel\n");
    }
    if (!own_pid_namespace()) {
        if (geteuid() == 0) {
            fail(std::string("cannot make a pid namespace for the run: ") + std::strerror(errno));
        }
        std::fprintf(stderr,
                     "sim: virtual Pi: no pid namespace for the run (%s): what the program "
                     "starts may outlive it\n",
                     std::strerror(errno));
        const pid_t program = fork();
        if (program == 0) {
            start_program(o, abi, &held);
        }
        return program < 0 ? kExitSetup : wait_for(program);
    }
    // The namespace's first process: when it ends, the kernel ends every
    // process of the run.
    const pid_t first = fork();
    if (first < 0) {
        fail(std::string("fork: ") + std::strerror(errno));
    }
    if (first > 0) {
        return wait_for(first);
    }
    die_with_parent(0); // the parent is outside the namespace
    const pid_t program = fork();
    if (program < 0) {
        fail(std::string("fork: ") + std::strerror(errno));
    }
    if (program == 0) {
        start_program(o, abi, &held);
    }
    return wait_for(program);
}
