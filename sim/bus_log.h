// The bus log of a run: one line per call ("NUMBER TIME NAME ARGS out=.. in=..
// -> RESULT TEXT", TIME the virtual time in microseconds with three decimals
// at which the call returned: for a frame, when its chip select was
// released) and the simulation's notes ("# ..."). The writer is run
// control's; the reader gives the frames back to tools that study a run.
#ifndef K2780_BUS_LOG_H
#define K2780_BUS_LOG_H

#include "run_control.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace k2780sim {

// Opens the bus log of a scenario (nullptr when it has none): the
// descriptor a launcher opened, or the path. A log that cannot be written
// ends the process with kExitScenario.
FILE* open_bus_log(const std::string& path, int fd);
// One call as its line, at virtual time ns.
void bus_log_write(FILE* log, const Call& call, uint64_t ns);

// One SPI frame read back from a bus log.
struct LoggedFrame {
    std::string call; // spi_writenb, spi_transfern, spi_transfer, spi_frame
    uint64_t ns = 0;  // when its chip select was released, as the line says (us)
    std::vector<unsigned> out, in;
};
// Every SPI frame in the bus log text, in order.
std::vector<LoggedFrame> read_bus_log_frames(const std::string& text);

} // namespace k2780sim

#endif
