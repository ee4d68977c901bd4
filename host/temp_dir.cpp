/*
 * Makes a uniquely named directory, deletes its tree on destruction, and reads or writes whole
 * files. Both constructors go through make(), which sets path_ or error_; an empty path_ is what
 * marks failure for ok() and the destructor.
 */
#include "host/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace k2780host {

namespace {

// A Unix socket path holds 107 bytes; leave room for the names below it.
constexpr std::size_t kMaxBase = 60;

std::string default_base() {
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR of 59 characters is used, one of 60 gives /tmp.
    if (tmp != nullptr && *tmp != '\0' && std::strlen(tmp) < kMaxBase) {
        return tmp;
    }
    return "/tmp";
}

} // namespace

TempDir::TempDir(std::string_view name) {
    make(default_base(), name);
}

TempDir::TempDir(std::string_view base, std::string_view name) {
    make(std::string(base), name);
}

void TempDir::make(const std::string& base, std::string_view name) {
    std::string pattern = base + "/" + std::string(name) + ".XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable, terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        error_ = "cannot make a directory in " + base + ": " + std::strerror(errno);
        return;
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    if (!path_.empty() && !keep_) {
        // The error_code form reports a failed removal without throwing, which a destructor must
        // not do; the error is ignored.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::string TempDir::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

std::string TempDir::write(std::string_view name, std::string_view text) const {
    const std::string path = file(name);
    return write_file(path, text) ? path : std::string();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a write that fails only then still turns the result false.
    out.close();
    return static_cast<bool>(out);
}

} // namespace k2780host
