#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log_parser.h"

namespace logstat {

namespace {

// The temporary files open now, as the signal handler can read them: a
// fixed table of paths, no allocation.
constexpr int kSlots = 8;
char g_temp_paths[kSlots][PATH_MAX];
volatile sig_atomic_t g_temp_used[kSlots];

int take_slot() {
    for (int i = 0; i < kSlots; i++) {
        if (!g_temp_used[i]) {
            return i;
        }
    }
    return -1;
}

void on_fatal_signal(int sig) {
    for (int i = 0; i < kSlots; i++) {
        if (g_temp_used[i]) {
            unlink(g_temp_paths[i]);
        }
    }
    // SA_RESETHAND put back the default action, SA_NODEFER left the signal
    // unblocked: this ends the program with the status it would have had.
    raise(sig);
}

std::string error_text(const std::string& path) {
    return "cannot write " + path + ": " + std::strerror(errno);
}

} // namespace

OutputFile::~OutputFile() {
    abandon();
}

bool OutputFile::open(const std::string& path, std::string& error) {
    target_ = path;
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        error = error_text(path);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        f_ = std::fopen(path.c_str(), "w");
        if (!f_) {
            error = error_text(path);
            return false;
        }
        return true;
    }
    // Beside the file a symbolic link names, so that the rename replaces
    // the file and not the link.
    std::string real = path;
    struct stat lst;
    if (exists && lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* r = realpath(path.c_str(), nullptr)) {
            real = r;
            std::free(r);
        }
    }
    target_ = real;
    const std::size_t slash = real.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : real.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? real : real.substr(slash + 1);
    const std::string temp = dir + "." + base + ".XXXXXX";
    slot_ = take_slot();
    if (slot_ < 0 || temp.size() >= PATH_MAX) {
        errno = slot_ < 0 ? EMFILE : ENAMETOOLONG;
        error = error_text(path);
        slot_ = -1;
        return false;
    }
    char* buf = g_temp_paths[slot_];
    std::memcpy(buf, temp.c_str(), temp.size() + 1);
    g_temp_used[slot_] = 1;
    const int fd = mkstemp(buf);
    if (fd < 0) {
        g_temp_used[slot_] = 0;
        slot_ = -1;
        // The file itself may be writable: say where the trouble is.
        error = "cannot write " + path + ": no file can be made beside it, in " +
                (dir.empty() ? std::string(".") : dir) + ": " + std::strerror(errno);
        return false;
    }
    temp_ = buf;
    // The mode the file has, or the one a new file gets.
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    f_ = fdopen(fd, "w");
    if (!f_) {
        error = error_text(path);
        ::close(fd);
        abandon();
        return false;
    }
    return true;
}

bool OutputFile::finish(std::string& error) {
    if (!f_) {
        return true;
    }
    std::FILE* f = f_;
    f_ = nullptr;
    int why = 0; // the first failure's
    if (std::fflush(f) != 0 || (!temp_.empty() && fsync(fileno(f)) != 0)) {
        why = errno;
    }
    if (std::fclose(f) != 0 && why == 0) {
        why = errno;
    }
    if (why != 0) {
        errno = why;
        error = error_text(target_);
        abandon();
    }
    return why == 0;
}

bool OutputFile::commit(std::string& error) {
    if (!finish(error)) {
        return false;
    }
    if (!temp_.empty() && std::rename(temp_.c_str(), target_.c_str()) != 0) {
        error = error_text(target_);
        abandon();
        return false;
    }
    temp_.clear();
    if (slot_ >= 0) {
        g_temp_used[slot_] = 0;
        slot_ = -1;
    }
    return true;
}

void OutputFile::abandon() {
    if (f_) {
        std::fclose(f_);
        f_ = nullptr;
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
    if (slot_ >= 0) {
        g_temp_used[slot_] = 0;
        slot_ = -1;
    }
}

void remove_temporaries_on_signals(bool interrupts_end_input) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGHUP, SIGPIPE, SIGINT, SIGTERM}) {
        if (interrupts_end_input && (sig == SIGINT || sig == SIGTERM)) {
            continue;
        }
        struct sigaction old;
        // A signal ignored by whoever started the program stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(sig, &sa, nullptr);
    }
}

FileId file_id(const std::string& path) {
    FileId id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.regular = S_ISREG(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

FileId file_id(int fd) {
    FileId id;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        id.exists = true;
        id.regular = S_ISREG(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

std::string precious_contents(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return "";
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "";
    }
    // The start of the file is enough: a log opens with the program's lines.
    static char buf[64 << 10];
    std::size_t n = 0;
    for (ssize_t r; n < sizeof buf && (r = ::read(fd, buf + n, sizeof buf - n)) != 0;) {
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        n += static_cast<std::size_t>(r);
    }
    ::close(fd);
    const std::string_view head(buf, n);
    // gzip, xz and zstd: logstat never writes one, a kept log often is one.
    for (std::string_view magic :
         {std::string_view("\x1f\x8b", 2), std::string_view("\xfd\x37\x7a\x58\x5a\x00", 6),
          std::string_view("\x28\xb5\x2f\xfd", 4)}) {
        if (head.substr(0, magic.size()) == magic) {
            return "a compressed file";
        }
    }
    std::size_t at = 0;
    while (at < head.size()) {
        std::size_t end = head.find('\n', at);
        if (end == std::string_view::npos) {
            if (n == sizeof buf) {
                break; // a line cut off by the 64 KiB read
            }
            end = head.size();
        }
        std::string_view line = head.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (classify(line).kind != LineKind::Unknown) {
            return "a log";
        }
        at = end + 1;
    }
    return "";
}

} // namespace logstat
