// Reading the inputs: files or standard input, passed through with --tee, a
// live status line on a terminal, and Ctrl-C to end a live run.
#ifndef LOGSTAT_READER_H
#define LOGSTAT_READER_H

#include <string>
#include <vector>

#include "log_parser.h"
#include "timeline.h"

namespace logstat {

struct Input {
    std::string name; // "-": standard input
    int fd = -1;
    std::string shown_as; // the name standard input is shown by, when it has one
    long long mtime = -1; // a regular file's modification time; -1: none
    // Set as it is read.
    std::string compression;          // "gzip", "xz", "zstd"; empty: plain text
    long long started = 0, ended = 0; // wall clock, seconds since 1970
    std::string shown() const {
        return name != "-" ? name : !shown_as.empty() ? shown_as : "(standard input)";
    }
};

// Opens every input before any is read, so that a wrong name fails at once.
// Returns false with error set when one cannot be read.
bool open_inputs(const std::vector<std::string>& names, std::vector<Input>& inputs,
                 std::string& error);

struct ReadOptions {
    bool tee = false;    // copy every byte read to standard output
    bool status = false; // a status line on standard error
    // Stamps the packets with their time of arrival, from the start of reading.
    Timeline* clock = nullptr;
};

enum class ReadEnd { Done, Interrupted, Failed };

// Ends Ctrl-C and SIGTERM a read in progress, for a live run.
void catch_interrupts();

// Feeds the input to the parser up to its end (end_of_file() included),
// decompressed when its first bytes are those of gzip, xz or zstd.
ReadEnd read_input(Input& in, Parser& parser, const ReadOptions& o, std::string& error);

// Clears the status line.
void clear_status();

} // namespace logstat

#endif
