// The files k2780-logstat writes, written whole or not at all: each goes to a
// temporary file beside its target and is renamed over it once complete, so
// that a run that fails or is interrupted leaves the old file as it was.
#ifndef LOGSTAT_OUTPUT_FILE_H
#define LOGSTAT_OUTPUT_FILE_H

#include <cstdio>
#include <string>
#include <vector>

namespace logstat {

class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile(); // abandons an output not committed

    // Opens the temporary file beside path. A target that exists and is no
    // regular file (a terminal, a pipe, /dev/null) is written directly.
    bool open(const std::string& path, std::string& error);
    std::FILE* file() const {
        return f_;
    }
    // Flushes the output to disk and closes it; the target stays as it was.
    bool finish(std::string& error);
    // Renames a finished output over its target.
    bool commit(std::string& error);
    // Removes the temporary file; the target stays as it was.
    void abandon();

  private:
    std::string target_;
    std::string temp_; // empty when the target is written directly
    std::FILE* f_ = nullptr;
    int slot_ = -1; // in the list the signal handler removes
};

// On a signal that ends the program (SIGHUP, SIGPIPE; SIGINT and SIGTERM
// too unless interrupts_end_input), removes the temporary files still open,
// then dies of the signal as it would have.
void remove_temporaries_on_signals(bool interrupts_end_input);

// What the path names, when it exists: for the checks made before anything
// is read or written.
struct FileId {
    bool exists = false;
    bool regular = false;
    unsigned long long dev = 0, ino = 0;
    bool same(const FileId& o) const {
        return exists && o.exists && dev == o.dev && ino == o.ino;
    }
};
FileId file_id(const std::string& path);
FileId file_id(int fd);

// What the start of an existing file holds, when it is something an output
// must not replace: "a log", "a compressed file", or "" when it holds none.
std::string precious_contents(const std::string& path);

} // namespace logstat

#endif
