// The frames of a run, read from the simulated Pi's bus log.
#ifndef K2780_BENCH_BUS_LOG_H
#define K2780_BENCH_BUS_LOG_H

#include "sim/bus_log.h"

#include <string>
#include <vector>

namespace campaign {

// call: spi_writenb, spi_transfern or spi_transfer.
using Frame = k2780sim::LoggedFrame;

// Every SPI frame in the bus log file, in order.
std::vector<Frame> read_frames(const std::string& bus_log_path);

// What the frame does, in a few words ("strobe 0xC0", "0x0E <- 0x50", ...).
std::string describe(const Frame& f);

} // namespace campaign

#endif
