// The command line of k2780-logstat.
#ifndef LOGSTAT_CLI_H
#define LOGSTAT_CLI_H

#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "host/options.h"

namespace logstat {

struct Options {
    bool json = false;
    bool live = false;
    bool tee = false;
    std::string packets_path;
    std::string output_path;
    std::string html_path;
    std::string tx_path;            // --tx: the transmitter's log paired with the receiver's
    std::vector<std::string> names; // "-": standard input
    bool names_given = false;       // else standard input, unnamed
    Limits limits;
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
