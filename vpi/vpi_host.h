// The run inside the program's process: the board's register models, the
// device on chip select 0, the scenario, the virtual clock, the bus log and
// the end of the run. The preloaded library's calls and fault handler reach
// it through host().
#ifndef K2780_VPI_HOST_H
#define K2780_VPI_HOST_H

#include "peripherals/board.h"

#include <cstdint>
#include <string>

namespace k2780vpi {

// The architecture this build of the library runs on ("x86_64", "aarch64").
extern const char* const kVpiArch;

class Host {
  public:
    virtual ~Host() = default;
    // Loads the scenario and attaches the device; at the library's constructor.
    virtual void start(Board board) = 0;
    virtual PiBoard& board() = 0;
    // The scenario's failing start-up calls: bcm2835_init finds no
    // peripherals; bcm2835_spi_begin finds GPIO alone, as for a user.
    virtual bool init_fails() const = 0;
    virtual bool spi_begin_fails() const = 0;
    // Around every register access.
    virtual void before_access() = 0;
    virtual void after_access() = 0;
    // The program asked to sleep: the virtual clock moves on (and with
    // `delays = real` run control sleeps for real as well).
    virtual void sleep_us(uint64_t us) = 0;
    // Ends the run with the misuse status.
    [[noreturn]] virtual void misuse(const std::string& what) = 0;
    // A note for the bus log.
    virtual void log(const std::string& line) = 0;
};

Host& host();

// With K2780_VPI_STATS set, the preload's line of how the accesses were
// carried out (traps, patched sites, calls through them), said on standard
// error at the summary; nothing otherwise.
void say_access_counts();

} // namespace k2780vpi

#endif
