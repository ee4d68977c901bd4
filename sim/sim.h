// The simulated Pi as the tests see it: the scenario, run control, the K2780
// model and the in-process harness of the link-time bcm2835 stand-in.
//
// The link test program only sees the bcm2835 calls (include/bcm2835.h).
// Everything here is for the simulation itself and for the tests, which may
// set a scenario in-process and watch every call.
#ifndef K2780_SIM_H
#define K2780_SIM_H

#include "air.h"
#include "k2780_model.h"
#include "run_control.h"
#include "scenario.h"

#include <functional>

namespace k2780sim {

// Tests: run the program's code in this process with a given scenario, the
// library already initialised and SPI0 set up as the program does it (or,
// with bus_ready false, nothing set up yet).
void start_in_process(const Scenario& scenario, bool bus_ready = true);
// Tests: the transceiver's registers, pages and FIFOs.
inline const Transceiver& transceiver() {
    return device().state();
}

} // namespace k2780sim

#endif
