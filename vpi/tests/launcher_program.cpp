// A program of the launcher's tests, linked with the real bcm2835 library:
//   status          prints what it runs with (its capability sets and
//                   no_new_privs from /proc/self/status, its user, its
//                   directory), then starts and ends the bcm2835 library
//   trace PATH      creates PATH: the trace that it ran
//   open PATH       opens PATH itself and says how that went
//   child_open PATH has a child (cat) open PATH
//   wait            prints its process id, then waits to be ended
#include <bcm2835.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
    if (mode == "wait") {
        std::printf("pid %d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        for (;;) {
            pause();
        }
    }
    return 2;
}
