// One run of a simulated link: the receiver first, then the transmitter, on
// a fresh air; stopped so that the two logs account for every packet: the
// transmitter first, then the receiver once the last packet's air time is
// over and it listens again.
#ifndef K2780_SIMLINK_LINK_H
#define K2780_SIMLINK_LINK_H

#include <csignal>
#include <string>

#include "host/sim_summary.h"
#include "options.h"
#include "side.h"

namespace simlink {

struct SideResult {
    std::string err;               // the side's standard error
    k2780host::SimSummary summary; // its simulation's summary line
    int status = -1;               // exit status, 128 + signal
};

struct LinkResult {
    SideResult rx, tx;
    unsigned long packets_read = 0; // packet lines in the receiver's log
    std::string failure;            // empty: the run itself worked
};

struct LinkSetup {
    Options options;
    std::string work_dir; // private, for the air and the sides' files
    std::string rx_log, tx_log;
    std::string logstat; // for the live status line
};

// Runs the link to its end (or until *interrupted is set).
LinkResult run_link(const LinkSetup& setup, const SideStarter& starter,
                    const volatile sig_atomic_t* interrupted);

} // namespace simlink

#endif
