// A fresh private directory for a test or a tool, removed with everything in
// it when it goes out of scope.
#ifndef K2780_HOST_TEMP_DIR_H
#define K2780_HOST_TEMP_DIR_H

#include <string>
#include <string_view>

namespace k2780host {

class TempDir {
  public:
    // A directory named "<name>.XXXXXX" in $TMPDIR (or /tmp when it is unset,
    // empty, or too long for the path of a Unix socket inside it).
    explicit TempDir(std::string_view name = "k2780");
    // The same in the given base directory.
    TempDir(std::string_view base, std::string_view name);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made; error() says why.
    const std::string& path() const {
        return path_;
    }
    bool ok() const {
        return !path_.empty();
    }
    const std::string& error() const {
        return error_;
    }
    // The path of a file in the directory.
    std::string file(std::string_view name) const;
    // Writes a file in the directory and returns its path; empty on failure.
    std::string write(std::string_view name, std::string_view text) const;
    // Leaves the directory in place at the end (to look at after a failure).
    void keep() {
        keep_ = true;
    }

  private:
    void make(const std::string& base, std::string_view name);
    std::string path_;
    std::string error_;
    bool keep_ = false;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes a file; false on failure.
bool write_file(const std::string& path, std::string_view text);

} // namespace k2780host

#endif
