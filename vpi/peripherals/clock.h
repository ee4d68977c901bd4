// The virtual clock the peripheral models run on: the run's clock, which the
// program's accesses, the bytes SPI0 clocks and the program's waits move on.
#ifndef K2780_VPI_PERIPHERALS_CLOCK_H
#define K2780_VPI_PERIPHERALS_CLOCK_H

#include <cstdint>

namespace k2780vpi {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual uint64_t now_ns() = 0;
    // Time the program spends: an access, a poll that waits for SPI0.
    virtual void advance_ns(uint64_t ns) = 0;
    // A wait the program asked for by polling the system timer: counted as
    // a delay, as a sleep is.
    virtual void delay_us(uint64_t us) = 0;
};

} // namespace k2780vpi

#endif
