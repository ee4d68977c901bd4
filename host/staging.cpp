/*
 * Gives a child files it can open in two forms: copies on disk, which Staging lists as pairs of
 * original and copy, and sealed memory files. add() fills the list that map() and release() go by,
 * and a failure in it makes later calls fail too. The memory functions write everything first and
 * seal last.
 */
#include "host/staging.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace k2780host {

Staging::Staging() : dir_("/tmp", "k2780-unprivileged") {
    // mkdtemp makes the directory with mode 0700, so other users need this chmod to enter.
    if (!dir_.ok()) {
        error_ = dir_.error();
    } else if (chmod(dir_.path().c_str(), 0755) != 0) {
        error_ = "cannot open " + dir_.path() + " to user 65534: " + std::strerror(errno);
    }
}

std::string Staging::add(const std::string& from, bool executable) {
    if (!ok()) {
        return "";
    }
    for (const auto& [original, copy] : copies_) {
        if (original == from) {
            return copy;
        }
    }
    std::string base = std::filesystem::path(from).filename().string();
    for (const auto& entry : copies_) {
        if (std::filesystem::path(entry.second).filename() == base) {
            // With only /a/x staged, /b/x becomes "1-x", the number being the copies made so far.
            base = std::to_string(copies_.size()) + "-" + base;
            break;
        }
    }
    const std::string to = dir_.file(base);
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec && chmod(to.c_str(), executable ? 0755 : 0644) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
    if (ec) {
        error_ = "cannot copy " + from + " for user 65534: " + ec.message();
        return "";
    }
    copies_.emplace_back(from, to);
    return to;
}

std::string Staging::map(const std::string& text) const {
    // Only a text equal to the whole path is replaced: with /a/x staged, "--in=/a/x" comes back
    // unchanged.
    for (const auto& [original, copy] : copies_) {
        if (original == text) {
            return copy;
        }
    }
    return text;
}

void Staging::release() {
    for (const auto& entry : copies_) {
        unlink(entry.second.c_str());
    }
    if (dir_.ok()) {
        // rmdir takes only an empty directory; anything else left in it goes with TempDir's
        // destructor.
        rmdir(dir_.path().c_str());
    }
}

namespace {

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t done = write(fd, data, n);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        data += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

int sealed(int fd) {
    // F_SEAL_WRITE ends all writing, so the content must be complete by now; F_SEAL_SEAL fixes the
    // set of seals.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

} // namespace

int memory_copy(std::string_view text, const char* name) {
    // Without MFD_CLOEXEC the descriptor stays open across exec, as the child needs.
    const int fd = memfd_create(name, MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    if (!write_all(fd, text.data(), text.size())) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return sealed(fd);
}

int memory_copy_of(int from, const char* name) {
    const int fd = memfd_create(name, MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    char buf[65536];
    off_t at = 0;
    for (;;) {
        // pread starts at offset 0 and leaves the caller's file position as it was.
        const ssize_t n = pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            break;
        }
        if (n < 0 || !write_all(fd, buf, static_cast<size_t>(n))) {
            const int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        at += n;
    }
    return sealed(fd);
}

std::string inherited_path(int fd) {
    // Opening a memory copy through /proc starts at offset 0, though the descriptor itself stands
    // at the end after the writes.
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace k2780host
