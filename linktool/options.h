// The command line of k2780-link.
#ifndef K2780_LINKTOOL_OPTIONS_H
#define K2780_LINKTOOL_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

#include "host/boards.h"
#include "host/options.h"

namespace linktool {

// Exit statuses: the verdict of the run.
inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitTrouble = 2;

// One transmitter and its receivers, which run together.
struct Pair {
    std::vector<std::string> rx; // sides (linkrun::parse_side): ssh destinations, sim, virtual
    std::string tx;
};

// "A" or "A, B and C".
std::string receivers_text(const Pair& p);

struct Options {
    std::vector<Pair> pairs;
    double seconds = 600;
    // The check, handed to k2780-logstat as given; empty: not given.
    std::string max_per, max_ber, min_packets;
    std::string label;
    std::string out;
    // The board of the sides on this PC.
    std::string board = k2780host::kDefaultBoard;
    // The remote programs (run through sudo -n).
    std::string rx_command = "k2780-rx", tx_command = "k2780-tx";
    std::string ssh = "ssh";
    std::vector<std::string> ssh_options;
    // Where the run directories go on the Pis (relative: to the home directory).
    std::string remote_dir = "k2780-link";
    // Present when SPI0 is enabled.
    std::string spi_device = "/dev/spidev0.0";
    double bringup_seconds = 30;
    double interval = 1;
    // Remove the run directories from the Pis once their logs are fetched.
    bool clean_remote = false;
    // --finish DIR: stop and fetch a run that lost its connection.
    std::string finish;
};

enum class Parsed { Run, Help, Version, BadUsage };

// Reads the command line into *o; with BadUsage, *error is one line that
// says what is wrong.
Parsed parse_options(int argc, const char* const* argv, Options* o, std::string* error);

// Parses the command line; prints --help's text or the version and exits
// (status 0), or prints the usage error and exits (status 2).
Options parse_options(int argc, char** argv);

// The table of the options (host/options.h): the parser, --help and the
// manual page's OPTIONS, which a test keeps equal.
const std::vector<k2780host::OptionSpec>& option_table();
std::string help_text();
std::string manual_options();

// The limits as k2780-logstat's options.
std::vector<std::string> limit_args(const Options& o);

} // namespace linktool

#endif
