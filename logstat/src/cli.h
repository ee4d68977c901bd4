// The command line of k2780-logstat.
#ifndef LOGSTAT_CLI_H
#define LOGSTAT_CLI_H

#include <string>
#include <vector>

namespace logstat {

struct Options {
    bool json = false;
    bool live = false;
    bool tee = false;
    std::string packets_path;
    std::string output_path;
    std::vector<std::string> names; // "-": standard input
};

enum class Parsed { Run, Help, BadUsage };

// Reads argv into o; on BadUsage, error says what is wrong.
Parsed parse_options(int argc, char** argv, Options& o, std::string& error);

extern const char* const kUsage;

} // namespace logstat

#endif
