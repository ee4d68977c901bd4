/*
 * Turns loads and stores of GPIO registers into pin state and calls on the Wiring. One table
 * serves both chips, and control_ then decides in the switches which of the two ways of setting
 * pulls is live. Both ways end in set_pull, so pull_ holds the pull in force however it was set,
 * and a level read passes it to the Wiring for pins that are not outputs. On the GPPUD side the
 * order of stores matters: the times at which GPPUD was written and a clock bit was set are kept,
 * and the next step is measured against them.
 */
#include "gpio.h"

namespace k2780vpi {

namespace {

enum class Reg { kGpfsel, kGpset, kGpclr, kGplev, kGppud, kGppudclk, kPupPdn };

// The write-only entries still allow kRead, so that a load finds them and gets 0 instead of being
// refused. A count covers consecutive words: offset 0x2c is GPCLR with index 1, as (0x2c - 0x28) /
// 4 = 1.
const Register<Reg> kRegisters[] = {
    {Reg::kGpfsel, "GPFSEL", 0x00, kReadWrite, 6},
    {Reg::kGpset, "GPSET", 0x1c, kReadWrite, 2}, // write-only: reads as 0
    {Reg::kGpclr, "GPCLR", 0x28, kReadWrite, 2}, // write-only: reads as 0
    {Reg::kGplev, "GPLEV", 0x34, kRead, 2},
    {Reg::kGppud, "GPPUD", 0x94, kReadWrite},
    {Reg::kGppudclk, "GPPUDCLK", 0x98, kReadWrite, 2}, // write-only: reads as 0
    {Reg::kPupPdn, "GPIO_PUP_PDN_CNTRL_REG", 0xe4, kReadWrite, 4},
};

// GPPUD: the pull latched by GPPUDCLK; GPIO_PUP_PDN_CNTRL_REGn: two bits a
// pin, 16 pins a register.
constexpr Field kGppudPud{"PUD", 0, 2};
constexpr unsigned kPupPdnPinsPerRegister = 16;
constexpr unsigned kFselPinsPerRegister = 10;

// The chips number the pulls differently: 1 is down in GPPUD but up in GPIO_PUP_PDN_CNTRL_REGn,
// and 2 the reverse, so one table cannot serve both. The index is a two-bit field, which keeps it
// within 0 to 3.
constexpr Pull kFromGppud[4] = {Pull::kNone, Pull::kDown, Pull::kUp, Pull::kUnset};
constexpr Pull kFromPupPdn[4] = {Pull::kNone, Pull::kUp, Pull::kDown, Pull::kUnset};

// GPIO 24 is in fsel_[2], where 24 % 10 = 4 puts its field at bit 12; the caller picks the
// register.
Field fsel_field(unsigned pin) {
    return Field{"FSEL", (pin % kFselPinsPerRegister) * 3, 3};
}

Field pup_pdn_field(unsigned pin) {
    return Field{"PUP_PDN", (pin % kPupPdnPinsPerRegister) * 2, 2};
}

} // namespace

const char* pin_function_name(PinFunction f) {
    static const char* const kNames[8] = {"input", "output", "alt5", "alt4",
                                          "alt0",  "alt1",   "alt2", "alt3"};
    return kNames[static_cast<unsigned>(f) & 7];
}

const char* pull_name(Pull p) {
    switch (p) {
    case Pull::kNone:
        return "none";
    case Pull::kDown:
        return "down";
    case Pull::kUp:
        return "up";
    default:
        return "unset";
    }
}

const char* pull_registers(PullControl control) {
    return control == PullControl::kGppud ? "GPPUD and GPPUDCLK0" : "GPIO_PUP_PDN_CNTRL_REG0";
}

Gpio::Gpio(PullControl control, Clock& clock, uint64_t pull_setup_ns, Wiring& wiring)
    : control_(control), clock_(clock), pull_setup_ns_(pull_setup_ns), wiring_(wiring) {
    // GPIO 28 and up stay unset, with their bits in pup_pdn_ at 0. The loop leaves pup_pdn_[0] at
    // 0xAAA95555: 01 for GPIO 0 to 8, 10 for 9 to 15.
    pull_.fill(Pull::kUnset);
    for (unsigned pin = 0; pin < 28; ++pin) {
        pull_[pin] = pin < 9 ? Pull::kUp : Pull::kDown;
        // GPIO_PUP_PDN_CNTRL_REGn reads what the pins have: 1 up, 2 down.
        pup_pdn_[pin / kPupPdnPinsPerRegister] =
            pup_pdn_field(pin).set(pup_pdn_[pin / kPupPdnPinsPerRegister], pin < 9 ? 1 : 2);
    }
}

void Gpio::check_pull_wait(const char* step, uint64_t since_ns, const char* after) {
    const uint64_t waited = clock_.now_ns() - since_ns;
    // A wait of exactly pull_setup_ns_ is enough: if that is 600, 599 is misuse and 600 is not.
    // Should misuse return, the caller carries on and the step still takes effect.
    if (waited < pull_setup_ns_) {
        wiring_.misuse(std::string(step) + " " + std::to_string(waited) + " ns after " + after +
                       ", the chip needs 150 cycles (" + std::to_string(pull_setup_ns_) +
                       " ns) between the steps of setting a pull");
    }
}

PinFunction Gpio::function_of(unsigned pin) const {
    return static_cast<PinFunction>(fsel_field(pin).get(fsel_[pin / kFselPinsPerRegister]));
}

void Gpio::set_pull(unsigned pin, Pull pull, bool tell) {
    if (pull_[pin] == pull) {
        return;
    }
    pull_[pin] = pull;
    if (tell) {
        wiring_.pull_changed(pin, pull,
                             control_ == PullControl::kGppud ? "GPPUD, GPPUDCLK"
                                                             : "GPIO_PUP_PDN_CNTRL_REG");
    }
}

bool Gpio::read(uint32_t offset, uint32_t* value) {
    unsigned n = 0;
    const Register<Reg>* r = find_register(kRegisters, offset, kRead, &n);
    if (r == nullptr) {
        return false;
    }
    switch (r->id) {
    case Reg::kGpfsel:
        *value = fsel_[n];
        return true;
    case Reg::kGplev: {
        const unsigned first = n * 32;
        wiring_.levels_read(first);
        uint32_t level = 0;
        // GPLEV1 covers only GPIO 32 to 53, so its bits 22 to 31 read as 0.
        for (unsigned bit = 0; bit < 32 && first + bit < kGpioPins; ++bit) {
            const unsigned pin = first + bit;
            const PinFunction f = function_of(pin);
            const bool high = f == PinFunction::kOutput ? (output_ >> pin) & 1
                                                        : wiring_.input_level(pin, f, pull_[pin]);
            level |= static_cast<uint32_t>(high) << bit;
        }
        *value = level;
        return true;
    }
    case Reg::kGppud:
        // A load of GPPUD on the chip without it is refused as no register, while a store is
        // accepted and passed on.
        if (control_ != PullControl::kGppud) {
            return false;
        }
        *value = gppud_;
        return true;
    case Reg::kPupPdn:
        if (control_ != PullControl::kPupPdn) {
            return false;
        }
        *value = pup_pdn_[n];
        return true;
    default: // write-only
        *value = 0;
        return true;
    }
}

bool Gpio::write(uint32_t offset, uint32_t value) {
    unsigned n = 0;
    const Register<Reg>* r = find_register(kRegisters, offset, kWrite, &n);
    if (r == nullptr) {
        return false;
    }
    switch (r->id) {
    case Reg::kGpfsel: {
        const uint32_t before = fsel_[n];
        // Stored before the Wiring is told, so that function_of already gives the new functions
        // inside function_changed.
        fsel_[n] = value;
        for (unsigned i = 0; i < kFselPinsPerRegister; ++i) {
            const unsigned pin = n * kFselPinsPerRegister + i;
            const Field f = fsel_field(pin);
            if (pin < kGpioPins && f.get(before) != f.get(value)) {
                wiring_.function_changed(pin, static_cast<PinFunction>(f.get(value)));
            }
        }
        return true;
    }
    case Reg::kGpset:
        // Widened before the shift, since shifting a 32-bit value by 32 for GPSET1 would be
        // undefined. The latch changes whatever the pin's function, so a level set on an input
        // shows once the pin becomes an output.
        output_ |= static_cast<uint64_t>(value) << (32 * n);
        return true;
    case Reg::kGpclr:
        output_ &= ~(static_cast<uint64_t>(value) << (32 * n));
        return true;
    case Reg::kGppud:
        if (control_ != PullControl::kGppud) {
            wiring_.other_chip_pull_write("GPPUD", value);
            return true;
        }
        // While the clock is set, a store here is the next step of the sequence and must wait from
        // the clock's setting. Pins keep what they latched; the new value reaches them only at a
        // later GPPUDCLK store with their bits set.
        if (pull_clock_on_) {
            check_pull_wait("GPPUD written", pull_clock_ns_, "the pull clock was set");
        }
        gppud_ = kGppudPud.get(value);
        gppud_written_ns_ = clock_.now_ns();
        return true;
    case Reg::kGppudclk:
        if (control_ != PullControl::kGppud) {
            wiring_.other_chip_pull_write(n == 0 ? "GPPUDCLK0" : "GPPUDCLK1", value);
            return true;
        }
        if (value == 0) {
            if (pull_clock_on_) {
                check_pull_wait("GPPUDCLK cleared", pull_clock_ns_, "it was set");
            }
            pull_clock_on_ = false;
            return true;
        }
        check_pull_wait(n == 0 ? "GPPUDCLK0 set" : "GPPUDCLK1 set", gppud_written_ns_,
                        "GPPUD was written");
        pull_clock_on_ = true;
        pull_clock_ns_ = clock_.now_ns();
        // The pull in GPPUD is latched into every pin whose clock bit is set.
        for (unsigned bit = 0; bit < 32 && n * 32 + bit < kGpioPins; ++bit) {
            if (value & (1u << bit)) {
                set_pull(n * 32 + bit, kFromGppud[gppud_], true);
            }
        }
        return true;
    case Reg::kPupPdn: {
        if (control_ != PullControl::kPupPdn) {
            static const char* const kNames[4] = {
                "GPIO_PUP_PDN_CNTRL_REG0", "GPIO_PUP_PDN_CNTRL_REG1", "GPIO_PUP_PDN_CNTRL_REG2",
                "GPIO_PUP_PDN_CNTRL_REG3"};
            wiring_.other_chip_pull_write(kNames[n], value);
            return true;
        }
        const uint32_t before = pup_pdn_[n];
        pup_pdn_[n] = value;
        for (unsigned i = 0; i < kPupPdnPinsPerRegister; ++i) {
            const unsigned pin = n * kPupPdnPinsPerRegister + i;
            if (pin >= kGpioPins) {
                break;
            }
            // GPIO 28 to 53 start unset with bits 0, so the first store that leaves those bits 0
            // turns their pull to none without a report.
            const Field f = pup_pdn_field(pin);
            // A read-modify-write rewrites every pin: only the pins whose
            // bits changed are told of.
            set_pull(pin, kFromPupPdn[f.get(value)], f.get(before) != f.get(value));
        }
        return true;
    }
    default:
        return false;
    }
}

} // namespace k2780vpi
