// The GPIO block of a Pi 3 or a Pi 4: function select, set, clear, level,
// and the pulls, set the way each chip sets them (a Pi 3 through GPPUD and
// GPPUDCLK0/1, a Pi 4 through GPIO_PUP_PDN_CNTRL_REG0 to 3; the other chip's
// pull registers take writes without effect). It knows nothing of what is
// wired to the pins: the levels of inputs come from its Wiring, and what
// changes is told to it.
//
// The pulls start as the chips' reset state has them: GPIO 0 to 8 pulled
// up, 9 to 27 down (both chips' datasheets); the others are left unset.
// On a Pi 3 the datasheet's sequence sets a pull: write GPPUD, wait 150
// cycles, write GPPUDCLKn, wait 150 cycles, then remove both; the chip does
// not promise a pull clocked in with shorter waits, so they are misuse. The
// cycles are the core clock's at its slowest, where the board may run.
#ifndef K2780_VPI_PERIPHERALS_GPIO_H
#define K2780_VPI_PERIPHERALS_GPIO_H

#include "clock.h"
#include "register.h"

#include <array>
#include <cstdint>
#include <string>

namespace k2780vpi {

constexpr unsigned kGpioPins = 54;

enum class PinFunction : unsigned {
    kInput = 0,
    kOutput = 1,
    kAlt5 = 2,
    kAlt4 = 3,
    kAlt0 = 4,
    kAlt1 = 5,
    kAlt2 = 6,
    kAlt3 = 7
};
enum class Pull { kUnset, kNone, kDown, kUp };
// How the chip sets pulls.
enum class PullControl { kGppud, kPupPdn };

const char* pin_function_name(PinFunction f);
const char* pull_name(Pull p);
// The registers through which `control` sets pulls, in words.
const char* pull_registers(PullControl control);

class Gpio : public Peripheral {
  public:
    // What the pins are wired to, and who hears of the block's changes.
    class Wiring {
      public:
        virtual ~Wiring() = default;
        // The level a pin not set as an output reads (its pull when nothing
        // drives it).
        virtual bool input_level(unsigned pin, PinFunction function, Pull pull) = 0;
        // A read of GPLEV0 (first_pin 0) or GPLEV1 (32), before its levels.
        virtual void levels_read(unsigned first_pin) = 0;
        virtual void function_changed(unsigned pin, PinFunction function) = 0;
        // `registers`: through which registers, in words.
        virtual void pull_changed(unsigned pin, Pull pull, const char* registers) = 0;
        // A write to the other chip's pull registers, which has no effect.
        virtual void other_chip_pull_write(const char* register_name, uint32_t value) = 0;
        virtual void misuse(const std::string& what) = 0;
    };

    // pull_setup_ns: the wait GPPUD's sequence needs between its steps.
    Gpio(PullControl control, Clock& clock, uint64_t pull_setup_ns, Wiring& wiring);

    bool read(uint32_t offset, uint32_t* value) override;
    bool write(uint32_t offset, uint32_t value) override;

    PinFunction function_of(unsigned pin) const;
    Pull pull_of(unsigned pin) const {
        return pull_[pin];
    }
    PullControl pull_control() const {
        return control_;
    }

  private:
    void set_pull(unsigned pin, Pull pull, bool tell);
    void check_pull_wait(const char* step, uint64_t since_ns, const char* after);

    PullControl control_;
    Clock& clock_;
    uint64_t pull_setup_ns_;
    Wiring& wiring_;
    std::array<uint32_t, 6> fsel_{};
    uint64_t output_ = 0;
    std::array<Pull, kGpioPins> pull_{};
    uint32_t gppud_ = 0;
    uint64_t gppud_written_ns_ = 0;
    bool pull_clock_on_ = false; // a GPPUDCLKn bit set, not yet removed
    uint64_t pull_clock_ns_ = 0;
    std::array<uint32_t, 4> pup_pdn_{};
};

} // namespace k2780vpi

#endif
