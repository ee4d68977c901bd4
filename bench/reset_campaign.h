// The reset campaign: for every frame of the first bring-up (and the link
// set-up and the first packet), a run in which the transceiver resets right
// after that frame; each run must end in the packet loop, in Err_State or in
// one of the program's endless waits, with every output line in one of the
// program's line formats.
#ifndef K2780_BENCH_RESET_CAMPAIGN_H
#define K2780_BENCH_RESET_CAMPAIGN_H

#include "campaign_run.h"

namespace campaign {

// Prints its table; 0 when every run passed, 1 when one did not.
int reset_campaign(const Options& o);

} // namespace campaign

#endif
