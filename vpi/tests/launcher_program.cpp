// A program of the launcher's tests, linked with the real bcm2835 library:
//   status          prints what it runs with (its capability sets and
//                   no_new_privs from /proc/self/status, its user, its
//                   directory), then starts and ends the bcm2835 library
//   trace PATH      creates PATH: the trace that it ran
//   open PATH       opens PATH itself and says how that went
//   child_open PATH has a child (cat) open PATH
//   terminal        prints the terminal of each standard stream, whether it
//                   leads its session and what each open descriptor is
//   inject          pushes a character into its terminal's input (TIOCSTI),
//                   on its standard input and on /dev/tty
//   user_namespace  makes a user namespace of its own
//   raw_open PATH   opens PATH with the system call itself
//   signal PID      sends SIGTERM to PID
//   spawn PROGRAM [ARGUMENT...]  runs PROGRAM with an empty environment
//   wait            starts a child that leaves its session and clears its
//                   parent-death signal, clears its own, prints both process
//                   ids (as this machine numbers them), then waits
//   leave           the same, but ends at once, its child left running
#include <bcm2835.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "status";
    const char* path = argc > 2 ? argv[2] : "";
    if (mode == "status") {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Cap", 0) == 0 || line.rfind("NoNewPrivs:", 0) == 0) {
                std::printf("%s\n", line.c_str());
            }
        }
        char cwd[4096];
        std::printf("uid %u\ncwd %s\n", static_cast<unsigned>(getuid()),
                    getcwd(cwd, sizeof cwd) != nullptr ? cwd : std::strerror(errno));
        const bool init = bcm2835_init() != 0;
        std::printf("bcm2835_init %d\n", init ? 1 : 0);
        if (init) {
            bcm2835_close();
        }
        return 0;
    }
    if (mode == "trace") {
        std::ofstream(path) << "ran\n";
        return 0;
    }
    if (mode == "open") {
        const int fd = open(path, O_RDONLY);
        std::printf("open %s\n", fd >= 0 ? "done" : std::strerror(errno));
        return 0;
    }
    auto said = [](const char* what, long r) {
        std::printf("%s %s\n", what, r >= 0 ? "done" : std::strerror(errno));
        return 0;
    };
    if (mode == "terminal") {
        for (int fd = 0; fd < 3; ++fd) {
            const char* name = ttyname(fd);
            std::printf("tty %d %s\n", fd, name != nullptr ? name : "none");
        }
        std::printf("session leader %s\n", getsid(0) == getpid() ? "yes" : "no");
        for (int fd = 0; fd < 64; ++fd) {
            char target[256] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
                std::printf("fd %d %s\n", fd, target);
            }
        }
        return 0;
    }
    if (mode == "inject") {
        const char c = '#';
        said("stdin", ioctl(0, TIOCSTI, &c));
        const int tty = open("/dev/tty", O_RDWR);
        return said("tty", tty < 0 ? -1 : ioctl(tty, TIOCSTI, &c));
    }
    if (mode == "user_namespace") {
        return said("unshare", unshare(CLONE_NEWUSER));
    }
    if (mode == "raw_open") {
        return said("open", syscall(SYS_openat, AT_FDCWD, path, O_RDONLY));
    }
    if (mode == "signal") {
        return said("kill", kill(static_cast<pid_t>(std::atol(path)), SIGTERM));
    }
    if (mode == "spawn") {
        char* empty[] = {nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, empty) != 0) {
            std::printf("no child\n");
            return 1;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return 0;
    }
    if (mode == "child_open") {
        char cat[] = "/bin/cat";
        char* child_argv[] = {cat, const_cast<char*>(path), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, cat, nullptr, nullptr, child_argv, environ) != 0) {
            std::printf("no child\n");
            return 1;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        std::printf("child status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return 0;
    }
    if (mode == "wait" || mode == "leave") {
        // /proc/self names the process as the machine's /proc does, whatever
        // namespace the process is in.
        auto machine_pid = [] {
            char buf[32] = {};
            return readlink("/proc/self", buf, sizeof buf - 1) > 0 ? std::string(buf)
                                                                   : std::string("?");
        };
        prctl(PR_SET_PDEATHSIG, 0);
        std::fflush(stdout);
        int ready[2];
        if (pipe(ready) != 0) {
            return 1;
        }
        const pid_t child = fork();
        if (child == 0) {
            setsid();
            prctl(PR_SET_PDEATHSIG, 0);
            std::printf("pid %s\n", machine_pid().c_str());
            std::fflush(stdout);
            close(ready[1]);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char c;
        (void)read(ready[0], &c, 1); // the child has said its pid
        std::printf("pid %s\n", machine_pid().c_str());
        std::fflush(stdout);
        if (mode == "leave") {
            return 0;
        }
        for (;;) {
            pause();
        }
    }
    return 2;
}
