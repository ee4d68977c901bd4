/*
 * Keeps up to eight directory paths in fixed static slots, so that remove_leftovers_now can delete
 * them from a signal handler without allocating. Leftover claims a free slot and its destructor
 * gives the slot back, leaving the directory itself alone. A ninth path, an empty one or one too
 * long for a slot goes unnoted.
 */
#include "leftovers.h"

#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace linktool {

namespace {

constexpr int kSlots = 8;
char g_paths[kSlots][PATH_MAX];
volatile sig_atomic_t g_used[kSlots];

} // namespace

Leftover::Leftover(const std::string& path) {
    if (path.empty() || path.size() >= PATH_MAX) {
        return;
    }
    for (int i = 0; i < kSlots; i++) {
        if (!g_used[i]) {
            // Copied before the flag is raised, since the handler takes a flagged slot as a
            // complete path.
            memcpy(g_paths[i], path.c_str(), path.size() + 1);
            g_used[i] = 1;
            slot_ = i;
            return;
        }
    }
}

Leftover::~Leftover() {
    if (slot_ >= 0) {
        g_used[slot_] = 0;
    }
}

void remove_leftovers_now() {
    // Three fixed words, eight paths and the closing null need 12 entries.
    char* argv[kSlots + 4];
    int n = 0;
    argv[n++] = const_cast<char*>("rm");
    argv[n++] = const_cast<char*>("-rf");
    argv[n++] = const_cast<char*>("--");
    for (int i = 0; i < kSlots; i++) {
        if (g_used[i]) {
            argv[n++] = g_paths[i];
        }
    }
    argv[n] = nullptr;
    if (n == 3) {
        return;
    }
    // fork, execve and waitpid may be called from a signal handler.
    const pid_t pid = fork();
    if (pid == 0) {
        char* env[] = {nullptr};
        execve("/bin/rm", argv, env);
        _exit(127);
    }
    if (pid > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

} // namespace linktool
