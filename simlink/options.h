// The command line of k2780-sim-link. Every option is one entry of a table
// (option_table) with its help text: the parser, --help and the manual
// page's OPTIONS are made from it, and a unit test keeps the manual equal.
#ifndef K2780_SIMLINK_OPTIONS_H
#define K2780_SIMLINK_OPTIONS_H

#include <string>
#include <vector>

#include "host/boards.h"
#include "host/options.h"

namespace simlink {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// The ids of the table's options.
enum Opt : int {
    Packets,
    Seconds,
    Ber,
    Loss,
    Burst,
    Seed,
    Receiver,
    Bitrate,
    Log,
    TxLog,
    Capture,
    Json,
    Html,
    Junit,
    Live,
    RealTime,
    Board,
    Verbose,
    Timeout,
    VirtualPi,
    RxProgram,
    TxProgram,
    Help,
    Version,
};

const std::vector<k2780host::OptionSpec>& option_table();

// The whole --help text.
std::string help_text();
// The manual page's OPTIONS entries (k2780host::manual_options of the table).
std::string manual_options();

struct Options {
    unsigned long packets = 0; // 0: run for `seconds`
    double seconds = 0;
    // Channel settings, as given (they go to the scenario as text).
    std::string ber = "0", loss = "0", burst, seed = "1", bitrate = "250000";
    std::string log, tx_log;
    // Several receivers, each its channel as settings ("ber=1e-3,seed=3");
    // empty: one receiver with ber, loss, burst and seed.
    std::vector<std::string> receivers;
    // k2780-logstat's page and JUnit XML of the run; empty: none.
    std::string html, junit;
    // The sides' captures: PREFIX.rx.vcd and PREFIX.tx.vcd; empty: none.
    std::string capture;
    bool json = false, live = false, verbose = false;
    // The Pi whose timing the sides follow; virtual time paced to the wall
    // clock for watching a run live.
    std::string board = k2780host::kDefaultBoard;
    bool real_time = false;
    double timeout = 0;
    // Both sides the real-library programs on virtual Pis; empty: the
    // ones installed (or built) beside the launcher.
    bool virtual_pi = false;
    std::string rx_program, tx_program;
};

enum class Parsed { Run, Help, Version, BadUsage };

// Reads the command line into *o; with BadUsage, *error is one line that
// says what is wrong.
Parsed parse_options(int argc, char** argv, Options* o, std::string* error);

} // namespace simlink

#endif
