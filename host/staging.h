// Copies of files for a child that runs as user 65534: the originals may sit
// where only root can go (a clone in /root, a build tree in it).
//
// Staging copies them into a fresh directory in /tmp that every user can
// enter and read; a copy keeps its original's name unless another copy has
// it already. A memory copy is a sealed memory file that the child inherits
// and opens as /proc/self/fd/N: nothing on disk, nothing to remove, however
// the parent ends.
#ifndef K2780_HOST_STAGING_H
#define K2780_HOST_STAGING_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/temp_dir.h"

namespace k2780host {

class Staging {
  public:
    Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // False when the directory could not be made or opened; error() says why.
    bool ok() const {
        return error_.empty();
    }
    const std::string& error() const {
        return error_;
    }
    const std::string& path() const {
        return dir_.path();
    }
    // Copies a file in (0755 when executable, else 0644) and returns the
    // copy's path; empty on failure. A file added twice has one copy.
    std::string add(const std::string& from, bool executable);
    // The copy of a file, or the text as it is when it names none.
    std::string map(const std::string& text) const;
    // Removes the copies and the directory now: a child that has them open
    // keeps them, and nothing stays behind however this process ends later.
    void release();

  private:
    TempDir dir_;
    std::string error_;
    std::vector<std::pair<std::string, std::string>> copies_;
};

// A sealed memory copy of the text, or of what the descriptor reads from its
// start, inherited across exec; -1 on failure, with errno set.
int memory_copy(std::string_view text, const char* name);
int memory_copy_of(int fd, const char* name);
// The path by which a process that inherited the descriptor opens it.
std::string inherited_path(int fd);

} // namespace k2780host

#endif
