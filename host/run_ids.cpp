/*
 * Claims a numeric id by keeping an exclusive flock on a file named after it, so the open
 * descriptor in a RunId is the claim itself. acquire() holds the lock on the shared file "next"
 * during its search, passes over ids that /proc or the account databases show in use, then locks
 * an id's file and writes the use into it. id_held() tests those files from outside.
 */
#include "host/run_ids.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace k2780host {

namespace {

const char kLockDir[] = "/run/k2780-run-ids";

// The ids of the range that the machine's processes have now.
std::set<unsigned> ids_of_processes() {
    std::set<unsigned> ids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return ids;
    }
    while (const dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') {
            continue;
        }
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) != 0 && line.rfind("Gid:", 0) != 0 &&
                line.rfind("Groups:", 0) != 0) {
                continue;
            }
            // A Uid or Gid line carries four numbers (real, effective, saved, filesystem), and an
            // id counts as taken when any one of them matches.
            std::istringstream words(line.substr(line.find(':') + 1));
            unsigned long id;
            while (words >> id) {
                if (is_run_id(static_cast<unsigned>(id))) {
                    ids.insert(static_cast<unsigned>(id));
                }
            }
        }
    }
    closedir(proc);
    return ids;
}

bool named(unsigned id) {
    return getpwuid(id) != nullptr || getgrgid(id) != nullptr;
}

// The lock of one id, when it is free: the file locked is still the one
// at the path (a holder removes its file as it lets go).
int lock_id(const std::string& path) {
    for (;;) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return -1;
        }
        // Between the open and the flock a holder can remove this file and let go. The lock then
        // lands on a file no path leads to, while another process may lock a new file of the same
        // name: two holders of one id. Comparing inode and device catches that.
        struct stat held, now;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
            held.st_dev == now.st_dev) {
            return fd;
        }
        close(fd); // removed meanwhile: take the new file
    }
}

} // namespace

bool id_in_use(unsigned id) {
    return ids_of_processes().count(id) != 0;
}

bool id_held(unsigned id, const std::string& use) {
    const std::string path = std::string(kLockDir) + "/" + std::to_string(id);
    // No O_CREAT, so asking leaves no file behind. This separate open has a lock state of its own,
    // which is why a lock held by this same process is seen too.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    // A holder's lock is exclusive: a shared one is refused while it lasts.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    char buf[32] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    return held && n > 0 && std::string(buf, static_cast<size_t>(n)) == use + "\n";
}

RunId::~RunId() {
    if (fd_ >= 0) {
        // Unlink comes before close: in the other order another run could lock the file and then
        // lose it to this unlink, and the id could be taken twice.
        unlink(path_.c_str());
        close(fd_);
    }
}

bool RunId::acquire(const std::string& use, std::string* why) {
    if (mkdir(kLockDir, 0700) != 0 && errno != EEXIST) {
        *why = std::string("cannot make ") + kLockDir + ": " + std::strerror(errno);
        return false;
    }
    // lstat looks at the path itself, so a symbolic link to a directory is refused. Mode 0755
    // passes, 0775 does not.
    struct stat st;
    if (lstat(kLockDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 022) != 0) {
        *why = std::string(kLockDir) + " is not a directory that only root can change";
        return false;
    }
    // The place in the range where the last run started looking; taken one
    // at a time.
    const std::string next_path = std::string(kLockDir) + "/next";
    const int next = open(next_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (next < 0 || flock(next, LOCK_EX) != 0) {
        *why = "cannot take " + next_path + ": " + std::strerror(errno);
        if (next >= 0) {
            close(next);
        }
        return false;
    }
    char buf[32] = {};
    const ssize_t n = pread(next, buf, sizeof buf - 1, 0);
    // A new, empty file starts the round at 0. With 65535 stored, the search tries id 2013331455
    // first and then wraps to 2013265920; taking the first one stores 0 for the next run.
    unsigned start = n > 0 ? static_cast<unsigned>(std::strtoul(buf, nullptr, 10)) : 0;
    start %= kRunIdCount;
    const std::set<unsigned> busy = ids_of_processes();
    // An object that already holds an id skips the loop, keeps that id with its recorded use, and
    // returns true.
    for (unsigned k = 0; k < kRunIdCount && fd_ < 0; ++k) {
        const unsigned offset = (start + k) % kRunIdCount;
        const unsigned id = kRunIdFirst + offset;
        if (busy.count(id) != 0 || named(id)) {
            continue;
        }
        const std::string path = std::string(kLockDir) + "/" + std::to_string(id);
        const int fd = lock_id(path);
        const std::string kept = use + "\n";
        // A holder that was killed leaves its file with the old word in it, hence the cut to zero
        // length. When the write fails, the close gives up the lock and the search moves on.
        if (fd >= 0 && (ftruncate(fd, 0) != 0 || pwrite(fd, kept.data(), kept.size(), 0) !=
                                                     static_cast<ssize_t>(kept.size()))) {
            close(fd);
            continue;
        }
        if (fd >= 0) {
            fd_ = fd;
            id_ = id;
            path_ = path;
            const std::string text = std::to_string((offset + 1) % kRunIdCount) + "\n";
            if (ftruncate(next, 0) != 0 ||
                pwrite(next, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
                // Only the round's place is lost: the id is held all the same.
            }
        }
    }
    close(next);
    if (fd_ < 0) {
        *why = "every id from " + std::to_string(kRunIdFirst) + " to " +
               std::to_string(kRunIdFirst + kRunIdCount - 1) + " is taken";
        return false;
    }
    return true;
}

} // namespace k2780host
