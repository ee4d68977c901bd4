/*
 * Turns each load or store at an offset in the peripheral block into an effect on register state,
 * split between handlers for GPIO, SPI0 and the system timer. On SPI0 a CS store that raises TA
 * opens a frame, FIFO stores exchange bytes with the device while the receive FIFO has room, and
 * the CS store that drops TA closes the frame. The blocks meet in the pin functions, which a
 * frame's check looks up, and in clock_us_, which stamps GPIO and SPI0 accesses. Unknown registers
 * and wrong settings go to the misuse hook, and the model carries on if that returns.
 */
#include "peripherals.h"

#include <cstdio>

namespace k2780vpi {

namespace {

// GPIO registers (byte offsets in the GPIO block).
constexpr uint32_t kGpfsel0 = 0x00, kGpfsel5 = 0x14;
constexpr uint32_t kGpset0 = 0x1c, kGpset1 = 0x20, kGpclr0 = 0x28, kGpclr1 = 0x2c;
constexpr uint32_t kGplev0 = 0x34, kGplev1 = 0x38;
constexpr uint32_t kGppud = 0x94, kGppudclk0 = 0x98, kGppudclk1 = 0x9c;
constexpr uint32_t kPupPdn0 = 0xe4, kPupPdn3 = 0xf0;

// SPI0 registers and the bits of CS.
constexpr uint32_t kSpiCs = 0x00, kSpiFifo = 0x04, kSpiClk = 0x08, kSpiDlen = 0x0c, kSpiLtoh = 0x10,
                   kSpiDc = 0x14;
constexpr uint32_t kCsSelect = 0x3, kCpha = 0x4, kCpol = 0x8, kClearTx = 0x10, kClearRx = 0x20,
                   kCspol = 0x40, kDone = 1u << 16, kRxd = 1u << 17, kTxd = 1u << 18,
                   kRxr = 1u << 19, kRxf = 1u << 20, kCspol0 = 1u << 21;
// These bits are worked out from the FIFOs at each read of CS, so a store to CS must not leave
// them in cs_.
constexpr uint32_t kCsStatus = kDone | kRxd | kTxd | kRxr | kRxf;
// 64 bytes each way; RXR at three quarters, as the Linux driver has it.
constexpr size_t kFifoDepth = 64;
constexpr size_t kRxrLevel = 48;

// System timer.
constexpr uint32_t kStCs = 0x00, kStClo = 0x04, kStChi = 0x08, kStC3 = 0x18;

constexpr unsigned kFselInput = 0, kFselAlt0 = 4;
constexpr uint32_t kRequiredDivider = 256;

// The index is the raw three-bit function field, whose order is not that of the alt numbers: 4 is
// alt0 but 2 is alt5.
const char* function_name(unsigned f) {
    static const char* const kNames[8] = {"input", "output", "alt5", "alt4",
                                          "alt0",  "alt1",   "alt2", "alt3"};
    return kNames[f & 7];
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

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

} // namespace

// The second word alone tells the boards apart: on a Pi 3 it is the physical base, on a Pi 4 it is
// zero and the base follows in the third. Base and size must agree with peripheral_base and
// peripheral_size.
std::array<uint8_t, 16> soc_ranges(Board board) {
    // Pi 3: <0x7e000000 0x3f000000 0x01000000> then the next range;
    // Pi 4: <0x7e000000 0x0 0xfe000000 0x01800000> (a 64-bit parent address).
    const std::array<uint32_t, 4> words =
        board == Board::kPi3
            ? std::array<uint32_t, 4>{0x7e000000, 0x3f000000, 0x01000000, 0x40000000}
            : std::array<uint32_t, 4>{0x7e000000, 0x00000000, 0xfe000000, 0x01800000};
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < 4; ++i) {
        for (size_t b = 0; b < 4; ++b) {
            // The highest byte goes first whatever the host's byte order: 0x3f000000 as word 1
            // fills bytes 4 to 7 with 3f 00 00 00.
            bytes[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
        }
    }
    return bytes;
}

uint32_t peripheral_base(Board board) {
    return board == Board::kPi3 ? 0x3f000000 : 0xfe000000;
}

uint32_t peripheral_size(Board board) {
    return board == Board::kPi3 ? 0x01000000 : 0x01800000;
}

const char* board_name(Board board) {
    return board == Board::kPi3 ? "pi3" : "pi4";
}

// Pulls start as kUnset, which differs from kNone, so a program that never sets the pull of GPIO 4
// is told "unset" rather than "none".
Peripherals::Peripherals(Board board, k2780sim::SpiDevice& device, Hooks hooks)
    : board_(board), device_(device), hooks_(std::move(hooks)) {
    pull_.fill(Pull::kUnset);
}

// Outside the three blocks in_block stays the whole offset. Inside one it is relative: 0x200034
// gives "offset 0x200034 (GPIO +0x034)".
std::string Peripherals::describe(uint32_t offset) {
    const char* block = "an unmodelled block";
    uint32_t in_block = offset;
    if (offset >= kTimerBlock && offset < kTimerBlock + kBlockSize) {
        block = "the system timer";
        in_block -= kTimerBlock;
    } else if (offset >= kGpioBlock && offset < kGpioBlock + kBlockSize) {
        block = "GPIO";
        in_block -= kGpioBlock;
    } else if (offset >= kSpi0Block && offset < kSpi0Block + kBlockSize) {
        block = "SPI0";
        in_block -= kSpi0Block;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "offset 0x%06X (%s +0x%03X)", offset, block, in_block);
    return buf;
}

// This may return, so each caller still has to leave the model in a usable state: reads then give
// 0 and refused stores are dropped.
void Peripherals::misuse(const std::string& what) {
    if (hooks_.misuse) {
        hooks_.misuse(what);
    }
}

uint32_t Peripherals::read(uint32_t offset) {
    if (offset >= kGpioBlock && offset < kGpioBlock + kBlockSize) {
        ++accesses_;
        last_activity_us_ = clock_us_;
        return gpio_read(offset - kGpioBlock);
    }
    if (offset >= kSpi0Block && offset < kSpi0Block + kBlockSize) {
        ++accesses_;
        last_activity_us_ = clock_us_;
        return spi_read(offset - kSpi0Block);
    }
    // Timer reads count neither as accesses nor as activity, so a program that only polls the time
    // leaves last_activity_us_ where it was.
    if (offset >= kTimerBlock && offset < kTimerBlock + kBlockSize) {
        return timer_read(offset - kTimerBlock);
    }
    misuse("read of " + describe(offset) + ", a register the virtual Pi does not model");
    return 0;
}

// There is no timer case here: a store to the system timer ends in the misuse report like one to
// an unknown block.
void Peripherals::write(uint32_t offset, uint32_t value) {
    if (offset >= kGpioBlock && offset < kGpioBlock + kBlockSize) {
        ++accesses_;
        last_activity_us_ = clock_us_;
        gpio_write(offset - kGpioBlock, value);
        return;
    }
    if (offset >= kSpi0Block && offset < kSpi0Block + kBlockSize) {
        ++accesses_;
        last_activity_us_ = clock_us_;
        spi_write(offset - kSpi0Block, value);
        return;
    }
    misuse("write of " + hex32(value) + " to " + describe(offset) +
           ", a register the virtual Pi does not model");
}

// A one-byte load at 0x200035 has lane 1: it reads the register at 0x200034, shifts it right by 8
// and keeps 0xFF. The side effects are those of the full read, so a narrow load of the SPI0 FIFO
// still takes an entry out. Width 4 skips the mask because shifting a 32-bit 1 by 32 is undefined.
uint32_t Peripherals::read(uint32_t offset, unsigned width) {
    // A narrow load reads the whole register and takes its lanes.
    const unsigned lane = offset % 4;
    const uint32_t v = read(offset - lane) >> (8 * lane);
    return width >= 4 ? v : v & ((1u << (8 * width)) - 1);
}

void Peripherals::write(uint32_t offset, unsigned width, uint32_t value) {
    if (width >= 4) {
        write(offset, value);
        return;
    }
    // The peripherals take whole words: a narrow store at the start of a
    // register writes it with the other lanes zero; inside a register it
    // would clobber lanes the program did not name.
    if (offset % 4 != 0) {
        misuse("a " + std::to_string(width) + "-byte store to " + describe(offset) +
               ", inside a 32-bit register");
        return;
    }
    // Bits above the stored width are dropped: a one-byte store of 0x1B0 writes 0x000000B0.
    write(offset, value & ((1u << (8 * width)) - 1));
}

// ---- GPIO ----

unsigned Peripherals::function_of(unsigned pin) const {
    // Ten pins share a register, three bits each: pin 14 is in fsel_[1] at bits 12 to 14. The pin
    // must be below 60 to stay within the six registers.
    return (fsel_[pin / 10] >> ((pin % 10) * 3)) & 7;
}

// A null how changes the pull without a log line. Setting the pull a pin already has does nothing,
// so repeated set-up is logged once.
void Peripherals::set_pull(unsigned pin, Pull pull, const char* how) {
    if (pull_[pin] == pull) {
        return;
    }
    pull_[pin] = pull;
    if (hooks_.log && how != nullptr) {
        hooks_.log("gpio " + std::to_string(pin) + " pull " + pull_name(pull) + " (" + how + ")");
    }
}

uint32_t Peripherals::gpio_read(uint32_t reg) {
    if (reg <= kGpfsel5 && reg % 4 == 0) {
        return fsel_[reg / 4];
    }
    if (reg == kGplev0 || reg == kGplev1) {
        ++gpio_reads_;
        const unsigned first = reg == kGplev0 ? 0 : 32;
        if (first == 0 && !busy_pin_checked_) {
            // Set before the checks, so a wrong set-up is reported once even when the misuse hook
            // returns and the program goes on polling.
            busy_pin_checked_ = true;
            if (function_of(kBusyPin) != kFselInput) {
                misuse(std::string("GPIO 4 read while set as ") +
                       function_name(function_of(kBusyPin)) + ", not as an input");
            } else if (pull_[kBusyPin] != Pull::kDown) {
                misuse(std::string("GPIO 4 read with pull ") + pull_name(pull_[kBusyPin]) +
                       (board_ == Board::kPi3 ? " (set through GPPUD and GPPUDCLK0)"
                                              : " (set through GPIO_PUP_PDN_CNTRL_REG0)") +
                       ", not with its pull-down");
            } else if (hooks_.log) {
                hooks_.log("gpio 4 first read: input, pull down");
            }
        }
        uint32_t level = 0;
        // The second register stops at bit 21, which is pin 53; its higher bits read 0.
        for (unsigned bit = 0; bit < 32 && first + bit < kGpioPins; ++bit) {
            const unsigned pin = first + bit;
            bool high;
            if (function_of(pin) == 1) { // output: what the pin drives
                high = (output_ >> pin) & 1;
            } else if (pin == kBusyPin) {
                // Without a busy_line hook the line reads low.
                high = hooks_.busy_line ? hooks_.busy_line() : false;
            } else {
                // Nothing drives the other pins in this model, so only a pull-up reads as 1; none,
                // down and unset read as 0.
                high = pull_[pin] == Pull::kUp;
            }
            if (high) {
                level |= 1u << bit;
            }
        }
        return level;
    }
    // Reading GPPUD on a Pi 4, or a GPIO_PUP_PDN register on a Pi 3, falls through to the misuse
    // report, while a store to the other board's pull registers is only logged.
    if (reg == kGppud && board_ == Board::kPi3) {
        return gppud_;
    }
    if (reg >= kPupPdn0 && reg <= kPupPdn3 && board_ == Board::kPi4) {
        return pup_pdn_[(reg - kPupPdn0) / 4];
    }
    if (reg == kGppudclk0 || reg == kGppudclk1 || reg == kGpset0 || reg == kGpset1 ||
        reg == kGpclr0 || reg == kGpclr1) {
        return 0; // write-only
    }
    misuse("read of " + describe(kGpioBlock + reg) + ", a register the virtual Pi does not model");
    return 0;
}

void Peripherals::gpio_write(uint32_t reg, uint32_t value) {
    if (reg <= kGpfsel5 && reg % 4 == 0) {
        const uint32_t before = fsel_[reg / 4];
        fsel_[reg / 4] = value;
        for (unsigned i = 0; i < 10; ++i) {
            const unsigned pin = reg / 4 * 10 + i;
            const unsigned was = (before >> (i * 3)) & 7, now = (value >> (i * 3)) & 7;
            // The last function register has fields for pins 50 to 59, and those from 54 up are
            // stored but not logged.
            if (pin < kGpioPins && was != now && hooks_.log) {
                hooks_.log("gpio " + std::to_string(pin) + " function " + function_name(now));
            }
        }
        return;
    }
    if (reg == kGpset0 || reg == kGpset1) {
        // Only bits that are 1 act, so pins are set without a read-modify-write. The level is kept
        // even while the pin is not an output and shows once it becomes one. The cast comes first
        // because a 32-bit value cannot be shifted by 32.
        output_ |= static_cast<uint64_t>(value) << (reg == kGpset0 ? 0 : 32);
        return;
    }
    if (reg == kGpclr0 || reg == kGpclr1) {
        output_ &= ~(static_cast<uint64_t>(value) << (reg == kGpclr0 ? 0 : 32));
        return;
    }
    if (board_ == Board::kPi3 && reg == kGppud) {
        // Only the two pull bits are kept, which also keeps the index into kFromGppud in range. No
        // pin changes until a clock register is written.
        gppud_ = value & 3;
        return;
    }
    if (board_ == Board::kPi3 && (reg == kGppudclk0 || reg == kGppudclk1)) {
        // The pull in GPPUD is latched into every pin whose clock bit is set.
        static const Pull kFromGppud[4] = {Pull::kNone, Pull::kDown, Pull::kUp, Pull::kUnset};
        const unsigned first = reg == kGppudclk0 ? 0 : 32;
        // With GPPUD at 1, a store of 0x10 to GPPUDCLK0 gives pin 4 its pull-down. A store of 0,
        // which ends the clock, leaves the pulls as they are.
        for (unsigned bit = 0; bit < 32 && first + bit < kGpioPins; ++bit) {
            if (value & (1u << bit)) {
                set_pull(first + bit, kFromGppud[gppud_], "GPPUD, GPPUDCLK");
            }
        }
        return;
    }
    if (board_ == Board::kPi4 && reg >= kPupPdn0 && reg <= kPupPdn3) {
        // Two bits a pin, 16 pins a register: 0 none, 1 up, 2 down.
        static const Pull kFromPupPdn[4] = {Pull::kNone, Pull::kUp, Pull::kDown, Pull::kUnset};
        const unsigned n = (reg - kPupPdn0) / 4;
        const uint32_t before = pup_pdn_[n];
        pup_pdn_[n] = value;
        // For pin 4 the field is bits 8 and 9 of the first register, so 0x200 there selects 2, the
        // pull-down. The bound on the pin stops the last register at pin 53.
        for (unsigned i = 0; i < 16 && n * 16 + i < kGpioPins; ++i) {
            const unsigned pin = n * 16 + i;
            // A read-modify-write rewrites every pin: the log shows what changed.
            const bool changed = ((before ^ value) >> (2 * i)) & 3;
            // Pins whose bits did not change may still go from kUnset to kNone, since the register
            // starts at zero; they do so silently. GPIO 4 is the exception: its first pull is
            // logged even if the bits stay the same.
            set_pull(pin, kFromPupPdn[(value >> (2 * i)) & 3],
                     changed || pin == kBusyPin ? "GPIO_PUP_PDN_CNTRL_REG" : nullptr);
        }
        return;
    }
    // The board's own pull registers have returned above, so what gets here belongs to the other
    // board.
    if (reg == kGppud || reg == kGppudclk0 || reg == kGppudclk1 ||
        (reg >= kPupPdn0 && reg <= kPupPdn3)) {
        // The other board's pull registers: the write has no effect.
        if (hooks_.log) {
            hooks_.log("gpio write of " + hex32(value) + " to " + describe(kGpioBlock + reg) +
                       ", not a pull register on " + board_name(board_));
        }
        return;
    }
    misuse("write of " + hex32(value) + " to " + describe(kGpioBlock + reg) +
           ", a register the virtual Pi does not model");
}

// ---- SPI0 ----

uint32_t Peripherals::spi_status() const {
    // DONE needs TA as well as an empty transmit FIFO. As bytes are clocked within the FIFO store
    // itself, DONE shows straight after it, unless a full receive FIFO holds bytes back.
    uint32_t status = 0;
    if ((cs_ & kTa) && tx_.empty()) {
        status |= kDone;
    }
    if (!rx_.empty()) {
        status |= kRxd;
    }
    if (tx_.size() < kFifoDepth) {
        status |= kTxd;
    }
    if (rx_.size() >= kRxrLevel) {
        status |= kRxr;
    }
    if (rx_.size() >= kFifoDepth) {
        status |= kRxf;
    }
    return status;
}

uint32_t Peripherals::spi_read(uint32_t reg) {
    switch (reg) {
    case kSpiCs:
        return (cs_ & ~kCsStatus) | spi_status();
    case kSpiFifo: {
        if (rx_.empty()) {
            return 0;
        }
        const uint8_t b = rx_.front();
        rx_.pop_front();
        clock_bytes(); // room in the receive FIFO lets waiting bytes go out
        return b;
    }
    case kSpiClk:
        return clk_;
    case kSpiDlen:
        return dlen_;
    case kSpiLtoh:
        return ltoh_;
    case kSpiDc:
        return dc_;
    default:
        misuse("read of " + describe(kSpi0Block + reg) +
               ", a register the virtual Pi does not model");
        return 0;
    }
}

void Peripherals::spi_write(uint32_t reg, uint32_t value) {
    switch (reg) {
    case kSpiCs: {
        // The FIFOs are cleared before the new TA is acted on, so a single store can empty them
        // and open a frame with nothing left from the last one.
        if (value & kClearTx) {
            tx_.clear();
        }
        if (value & kClearRx) {
            rx_.clear();
        }
        const bool was_active = cs_ & kTa;
        // The clear bits act once and are not kept, so they read back as 0.
        cs_ = value & ~(kCsStatus | kClearTx | kClearRx);
        const bool active = cs_ & kTa;
        // Compared with the CS taken when the frame opened, not with the last store, because
        // end_frame releases the device by that value. A field that changes in the store that
        // clears TA is not reported.
        if (was_active && active && ((cs_ ^ frame_cs_) & kCsSelect)) {
            misuse("the CS field changed from chip select " +
                   std::to_string(frame_cs_ & kCsSelect) + " to " +
                   std::to_string(cs_ & kCsSelect) + " with TA set, within a frame");
        }
        // Only a change of TA opens or closes a frame; a store that leaves it set keeps the frame
        // and its recorded bytes.
        if (!was_active && active) {
            begin_frame();
        } else if (was_active && !active) {
            end_frame();
        }
        return;
    }
    case kSpiFifo:
        if (!(cs_ & kTa)) {
            misuse("SPI0 FIFO written with TA clear (" + hex32(value) + ")");
            return;
        }
        // The transmit FIFO fills only once the receive FIFO has. If the program never reads,
        // bytes 1 to 64 are exchanged and fill the receive side, 65 to 128 wait, and the 129th
        // store is refused.
        if (tx_.size() >= kFifoDepth) {
            misuse("SPI0 FIFO written while the transmit FIFO is full (TXD clear)");
            return;
        }
        tx_.push_back(static_cast<uint8_t>(value));
        clock_bytes();
        return;
    case kSpiClk:
        clk_ = value & 0xFFFF;
        return;
    case kSpiDlen:
        dlen_ = value & 0xFFFF;
        return;
    case kSpiLtoh:
        ltoh_ = value & 0xF;
        return;
    case kSpiDc:
        dc_ = value;
        return;
    default:
        misuse("write of " + hex32(value) + " to " + describe(kSpi0Block + reg) +
               ", a register the virtual Pi does not model");
    }
}

// The first chain reports at most one fault of CS or CLK, and the loop at most one pin, so a bad
// set-up gives two messages at most.
void Peripherals::check_frame_settings() {
    // CPOL counts 2 and CPHA 1: a CS of 0x8C has both set, beside TA, and gives mode 3.
    const unsigned mode = ((cs_ & kCpol) ? 2 : 0) | ((cs_ & kCpha) ? 1 : 0);
    if (mode != 0) {
        misuse("a frame clocked with SPI0 in mode " + std::to_string(mode) + " (CS " + hex32(cs_) +
               "), the K2780 needs mode 0");
    } else if ((cs_ & kCsSelect) != 0) {
        misuse("a frame clocked on chip select " + std::to_string(cs_ & kCsSelect) + " (CS " +
               hex32(cs_) + "), the K2780 is on chip select 0");
    } else if (cs_ & (kCspol0 | kCspol)) {
        misuse("a frame clocked with chip select 0 active high (CS " + hex32(cs_) +
               "), the K2780 needs it active low");
    } else if (clk_ != kRequiredDivider) {
        misuse("a frame clocked with the SPI0 clock divided by " + std::to_string(clk_) +
               " (CLK), the K2780 needs 256");
    }
    for (unsigned pin = 7; pin <= 11; ++pin) {
        if (function_of(pin) != kFselAlt0) {
            misuse("a frame clocked with GPIO " + std::to_string(pin) + " set as " +
                   function_name(function_of(pin)) + ", not in its SPI function (alt0)");
            break;
        }
    }
}

void Peripherals::clock_bytes() {
    // A full receive FIFO stops the clock instead of losing bytes; spi_read calls this again once
    // it has taken one out.
    while ((cs_ & kTa) && !tx_.empty() && rx_.size() < kFifoDepth) {
        // Checked at the first byte, not when TA rises, so a program may still set CLK and the
        // pins after it opens the frame. Later bytes of the same frame are not checked again.
        if (!frame_checked_) {
            frame_checked_ = true;
            check_frame_settings();
        }
        const uint8_t out = tx_.front();
        tx_.pop_front();
        const uint8_t in = device_.transfer(out);
        rx_.push_back(in);
        frame_out_.push_back(out);
        frame_in_.push_back(in);
    }
}

// The caller must have stored the new cs_ already, as frame_cs_ is copied from it and decides here
// and in end_frame whether the device is selected.
void Peripherals::begin_frame() {
    frame_checked_ = false;
    frame_out_.clear();
    frame_in_.clear();
    frame_cs_ = cs_;
    if ((frame_cs_ & kCsSelect) == 0) {
        device_.set_cs(true);
    }
}

void Peripherals::end_frame() {
    // Bytes still waiting in the transmit FIFO never go out.
    if (!frame_out_.empty()) {
        ++frames_;
    }
    // The device selected when TA was set is the one released, whatever
    // the store that clears TA writes into the CS field.
    if ((frame_cs_ & kCsSelect) == 0) {
        device_.set_cs(false);
    }
    // The hook is called for a frame without bytes too, though frames_ does not count it.
    if (hooks_.frame) {
        hooks_.frame(frame_out_, frame_in_, frame_cs_ | kTa, clk_);
    }
}

// ---- System timer ----

uint32_t Peripherals::timer_read(uint32_t reg) {
    switch (reg) {
    case kStCs:
        return 0;
    case kStClo:
        // Reading the counter takes time: a poll of the timer always ends.
        if (hooks_.timer) {
            // The low word wraps after 2^32 microseconds, about 71.6 minutes; the high word then
            // goes up by one.
            return static_cast<uint32_t>(hooks_.timer());
        }
        ++clock_us_;
        return static_cast<uint32_t>(clock_us_);
    case kStChi:
        // On the model's own clock this read takes no time, unlike one of the low word.
        return static_cast<uint32_t>((hooks_.timer ? hooks_.timer() : clock_us_) >> 32);
    default:
        if (reg > kStChi && reg <= kStC3 && reg % 4 == 0) {
            return 0; // compare registers: no interrupts in the model
        }
        misuse("read of " + describe(kTimerBlock + reg) +
               ", a register the virtual Pi does not model");
        return 0;
    }
}

} // namespace k2780vpi
