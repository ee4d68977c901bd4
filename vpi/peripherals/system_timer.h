// The system timer: a free-running 64-bit microsecond counter (CLO, CHI) on
// the virtual clock, and its compare registers (no interrupts are modelled,
// so they read as zero).
//
// A program that waits by polling the counter (bcm2835_delayMicroseconds)
// would read it many times each microsecond; in a poll, each read of CLO
// after the first waits for the counter's next tick instead, counted as a
// delay the program asked for, and the poll's reads cost nothing of their
// own. So a wait of N microseconds is N reads, and it is counted as N.
#ifndef K2780_VPI_PERIPHERALS_SYSTEM_TIMER_H
#define K2780_VPI_PERIPHERALS_SYSTEM_TIMER_H

#include "clock.h"
#include "register.h"

namespace k2780vpi {

class SystemTimer : public Peripheral {
  public:
    // start_us: the counter at the virtual clock's 0.
    SystemTimer(Clock& clock, uint64_t start_us) : clock_(clock), start_us_(start_us) {}

    bool read(uint32_t offset, uint32_t* value) override;
    bool write(uint32_t, uint32_t) override {
        return false;
    }
    void end_poll() override {
        polling_ = false;
    }
    // Whether the program is polling the counter (it has read CLO, and
    // touched nothing else since).
    bool polling() const {
        return polling_;
    }

  private:
    uint64_t counter() const {
        return start_us_ + clock_.now_ns() / 1000;
    }

    Clock& clock_;
    uint64_t start_us_;
    bool polling_ = false;
};

} // namespace k2780vpi

#endif
