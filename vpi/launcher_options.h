// The command line of k2780-virtual-pi: one table (option_table) gives the
// parser, --help and the manual page's OPTIONS, which a test keeps equal.
#ifndef K2780_VPI_LAUNCHER_OPTIONS_H
#define K2780_VPI_LAUNCHER_OPTIONS_H

#include <string>
#include <vector>

#include "host/options.h"

namespace k2780vpi {

struct LauncherOptions {
    // The board whose registers are emulated; empty: the scenario's.
    std::string board;
    bool unprivileged = false;
    std::string program;
    std::vector<std::string> args; // PROGRAM's, however they look
};

enum class Parsed { Run, Help, Version, BadUsage };

// Reads the command line up to PROGRAM; what follows it is PROGRAM's. With
// BadUsage, *error is one line that says what is wrong.
Parsed parse_launcher_options(int argc, const char* const* argv, LauncherOptions* o,
                              std::string* error);

const std::vector<k2780host::OptionSpec>& launcher_option_table();
// The whole --help text.
std::string launcher_help_text();
// The manual page's OPTIONS entries.
std::string launcher_manual_options();

} // namespace k2780vpi

#endif
