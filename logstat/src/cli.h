// The command line of k2780-logstat.
#ifndef LOGSTAT_CLI_H
#define LOGSTAT_CLI_H

#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "host/options.h"

namespace logstat {

// One board: a log on its own, or a transmitter's log with the receiver's.
struct BoardArgs {
    std::string label; // --label; may be empty
    std::string tx;    // --tx: the transmitter's log; empty: none
    std::string log;   // the receiver's log, or the one log ("-": standard input)
};

struct Options {
    bool json = false;
    bool live = false;
    bool tee = false;
    std::string packets_path;
    std::string output_path;
    std::string html_path;
    std::string junit_path;
    std::vector<std::string> names; // the logs named (not --tx's); "-": standard input
    bool names_given = false;       // else standard input, unnamed
    std::vector<BoardArgs> boards;  // in the order of the command line
    Limits limits;
    // Every input: each board's transmitter's log first, then its log.
    std::vector<std::string> inputs() const;
};

enum class Parsed { Run, Help, Version, BadUsage };

// Reads argv into o; on BadUsage, error says what is wrong.
Parsed parse_options(int argc, char** argv, Options& o, std::string& error);

// The --help text.
std::string usage_text();

// The tables of the options and of the checks.
const std::vector<k2780host::OptionSpec>& option_table();
const std::vector<k2780host::OptionSpec>& check_table();

// The entries of the manual page's OPTIONS, or of its CHECKS, which the
// page holds as they are.
std::string manual_entries(bool checks);

} // namespace logstat

#endif
