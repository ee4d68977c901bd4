// The command line of k2780-sim-link.
#ifndef K2780_SIMLINK_OPTIONS_H
#define K2780_SIMLINK_OPTIONS_H

#include <string>

namespace simlink {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

extern const char* const kUsage;

struct Options {
    unsigned long packets = 0; // 0: run for `seconds`
    double seconds = 0;
    // Channel settings, as given (they go to the scenario as text).
    std::string ber = "0", loss = "0", burst, seed = "1", bitrate = "250000";
    std::string log, tx_log;
    bool json = false, live = false;
    double timeout = 0;
    // Both sides the real-library programs on virtual Pis; empty: the
    // ones built beside the launcher.
    bool virtual_pi = false;
    std::string rx_program, tx_program;
};

// Exits with kExitUsage on bad usage, with kExitOk after --help.
Options parse_options(int argc, char** argv);

} // namespace simlink

#endif
