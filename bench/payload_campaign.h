// The payload and busy-line campaign: seeded random received payloads and
// busy-line timings; the program's tallies (read by the sim from its memory)
// and its printed bytes must equal what the payloads hold against PN9.
#ifndef K2780_BENCH_PAYLOAD_CAMPAIGN_H
#define K2780_BENCH_PAYLOAD_CAMPAIGN_H

#include "campaign_run.h"

namespace campaign {

// Prints its table; 0 when every run passed, 1 when one did not.
int payload_campaign(const Options& o);

} // namespace campaign

#endif
