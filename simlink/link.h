// One run of a link on this PC through the link runner: a simulated (or
// virtual) receiver and transmitter on a fresh air, each ending by itself
// in virtual time so that the two logs account for every packet sent.
#ifndef K2780_SIMLINK_LINK_H
#define K2780_SIMLINK_LINK_H

#include <csignal>
#include <string>
#include <vector>

#include "host/sim_summary.h"
#include "linkrun/side.h"
#include "options.h"

namespace simlink {

struct SideResult {
    std::string err;               // the side's standard error
    k2780host::SimSummary summary; // its simulation's summary line
    int status = -1;               // exit status, 128 + signal
};

struct LinkResult {
    SideResult rx, tx;              // rx: the first receiver
    std::vector<SideResult> rxs;    // every receiver
    unsigned long packets_read = 0; // packets in the receiver's log
    std::string failure;            // empty: the run itself worked
};

struct LinkSetup {
    Options options;
    std::string work_dir; // private, for the sides' files (the air has its own)
    std::string rx_log, tx_log;
    std::vector<std::string> rx_logs; // with several receivers, each one's
    linkrun::LocalPrograms programs;
};

// The run's settings from the options.
linkrun::Settings settings_of(const Options& o);

// Runs the link to its end (or until *interrupted is set: the transmitter
// is stopped first).
LinkResult run_link(const LinkSetup& setup, const volatile sig_atomic_t* interrupted);

} // namespace simlink

#endif
