#include "board.h"

#include "spi_capture.h"

#include <cstdio>

namespace k2780vpi {

namespace {

// The blocks of the peripheral block the board has models for.
struct BlockName {
    uint32_t base;
    const char* name;
};
constexpr BlockName kBlocks[] = {
    {kTimerBlock, "the system timer"},
    {kGpioBlock, "GPIO"},
    {kSpi0Block, "SPI0"},
};

constexpr unsigned kSpiPins[] = {7, 8, 9, 10, 11}; // CE1, CE0, MISO, MOSI, SCLK
constexpr uint32_t kRequiredDivider = 256;

} // namespace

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
            bytes[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
        }
    }
    return bytes;
}

uint32_t peripheral_base(Board board) {
    return board == Board::kPi3 ? 0x3f000000 : 0xfe000000;
}

const char* board_name(Board board) {
    return board == Board::kPi3 ? "pi3" : "pi4";
}

std::string describe_offset(uint32_t offset) {
    const char* block = "an unmodelled block";
    uint32_t in_block = offset;
    for (const auto& b : kBlocks) {
        if (offset >= b.base && offset < b.base + kBlockSize) {
            block = b.name;
            in_block = offset - b.base;
        }
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "offset 0x%06X (%s +0x%03X)", offset, block, in_block);
    return buf;
}

PiBoard::PiBoard(Board board, const BoardTiming& timing, k2780sim::SpiDevice& device, Clock& clock,
                 Host& host)
    : board_(board), timing_(timing), device_(device), clock_(clock), host_(host),
      gpio_(board == Board::kPi3 ? PullControl::kGppud : PullControl::kPupPdn, clock,
            150 * 1000000000ull / timing.core_clock_min_hz, *this),
      spi0_(clock, timing.core_clock_hz, timing.exact_polls, *this),
      timer_(clock, timing.timer_start_us) {}

Peripheral* PiBoard::block_at(uint32_t offset, uint32_t* in_block) {
    Peripheral* const models[] = {&timer_, &gpio_, &spi0_};
    for (size_t i = 0; i < 3; ++i) {
        if (offset >= kBlocks[i].base && offset < kBlocks[i].base + kBlockSize) {
            *in_block = offset - kBlocks[i].base;
            Peripheral* block = models[i];
            if (block != last_block_) {
                if (last_block_ != nullptr) {
                    last_block_->end_poll();
                }
                last_block_ = block;
            }
            // An access takes its time; the reads of a poll of the counter
            // are the wait itself.
            if (block != &timer_ || !timer_.polling()) {
                clock_.advance_ns(timing_.access_ns);
            }
            return block;
        }
    }
    return nullptr;
}

uint32_t PiBoard::read_word(uint32_t offset) {
    uint32_t in_block = 0;
    uint32_t value = 0;
    Peripheral* block = block_at(offset, &in_block);
    if (block == nullptr || !block->read(in_block, &value)) {
        host_.misuse("read of " + describe_offset(offset) +
                     ", a register the virtual Pi does not model");
        return 0;
    }
    return value;
}

void PiBoard::write_word(uint32_t offset, uint32_t value) {
    uint32_t in_block = 0;
    Peripheral* block = block_at(offset, &in_block);
    if (block == nullptr || !block->write(in_block, value)) {
        host_.misuse("write of " + hex32(value) + " to " + describe_offset(offset) +
                     ", a register the virtual Pi does not model");
    }
}

uint32_t PiBoard::read(uint32_t offset, unsigned width) {
    // A narrow load reads the whole register and takes its bytes.
    const unsigned lane = offset % 4;
    const uint32_t v = read_word(offset - lane) >> (8 * lane);
    return width >= 4 ? v : v & ((1u << (8 * width)) - 1);
}

void PiBoard::write(uint32_t offset, unsigned width, uint32_t value) {
    if (width >= 4) {
        write_word(offset, value);
        return;
    }
    // The peripherals take whole words: what a narrow store does to the
    // other bytes of the register is nothing a program may rely on.
    host_.misuse("a " + std::to_string(width) + "-byte store to " + describe_offset(offset) +
                 ", the peripherals take 32-bit stores");
}

// ---- GPIO's wiring ----

bool PiBoard::input_level(unsigned pin, PinFunction function, Pull pull) {
    // A pin in its SPI function reads the line SPI0 drives: an idle chip
    // select reads 1. MISO and MOSI are left to their pulls.
    const bool spi = function == PinFunction::kAlt0;
    switch (pin) {
    case kBusyPin:
        return host_.busy_line();
    case 7: // CE1
        return spi ? spi0_.chip_select_line(1) : pull == Pull::kUp;
    case 8: // CE0
        return spi ? spi0_.chip_select_line(0) : pull == Pull::kUp;
    case 11: // SCLK
        return spi ? spi0_.clock_line() : pull == Pull::kUp;
    default:
        return pull == Pull::kUp;
    }
}

// GPIO 4 is checked at every read: set up wrong after a first good read is
// as wrong as before it.
void PiBoard::levels_read(unsigned first_pin) {
    if (first_pin != 0) {
        return;
    }
    const PinFunction f = gpio_.function_of(kBusyPin);
    const Pull pull = gpio_.pull_of(kBusyPin);
    if (f != PinFunction::kInput) {
        host_.misuse(std::string("GPIO 4 read while set as ") + pin_function_name(f) +
                     ", not as an input");
    } else if (pull != Pull::kDown) {
        host_.misuse(std::string("GPIO 4 read with pull ") + pull_name(pull) + " (set through " +
                     pull_registers(gpio_.pull_control()) + "), not with its pull-down");
    } else if (!busy_pin_checked_) {
        busy_pin_checked_ = true;
        host_.busy_pin_ready();
    }
}

void PiBoard::function_changed(unsigned pin, PinFunction function) {
    host_.gpio_function(pin, function);
}

void PiBoard::pull_changed(unsigned pin, Pull pull, const char* registers) {
    host_.gpio_pull(pin, pull, registers);
}

void PiBoard::other_chip_pull_write(const char* register_name, uint32_t value) {
    host_.gpio_other_chip_pull_write(register_name, value);
}

// ---- SPI0's wiring ----

void PiBoard::check_frame(uint32_t cs, uint32_t clk) {
    using namespace spi_cs;
    const unsigned mode = kCpol.get(cs) * 2 + kCpha.get(cs);
    if (mode != 0) {
        host_.misuse("a frame clocked with SPI0 in mode " + std::to_string(mode) + " (CS " +
                     hex32(cs) + "), the K2780 needs mode 0");
    } else if (kCs.get(cs) != 0) {
        host_.misuse("a frame clocked on chip select " + std::to_string(kCs.get(cs)) + " (CS " +
                     hex32(cs) + "), the K2780 is on chip select 0");
    } else if (kCspol0.in(cs) || kCspol.in(cs)) {
        host_.misuse("a frame clocked with chip select 0 active high (CS " + hex32(cs) +
                     "), the K2780 needs it active low");
    } else if (spi_clk::kCdiv.get(clk) != kRequiredDivider) {
        host_.misuse("a frame clocked with the SPI0 clock divided by " +
                     std::to_string(spi_clk::kCdiv.get(clk)) + " (CLK), the K2780 needs 256");
    }
    // bcm2835_spi_end gives the pins back to GPIO: checked at every frame.
    for (unsigned pin : kSpiPins) {
        const PinFunction f = gpio_.function_of(pin);
        if (f != PinFunction::kAlt0) {
            host_.misuse("a frame clocked with GPIO " + std::to_string(pin) + " set as " +
                         pin_function_name(f) + ", not in its SPI function (alt0)");
            break;
        }
    }
}

// One clock of SCLK at CLK's divider (0 divides by 65536), for a capture
// on the device's wires.
uint64_t PiBoard::sclk_ns(uint32_t clk) const {
    const unsigned divider = spi_clk::kCdiv.get(clk) == 0 ? 65536u : spi_clk::kCdiv.get(clk);
    return k2780sim::sclk_period_ns(timing_.core_clock_hz, divider);
}

void PiBoard::select(unsigned line) {
    frame_out_.clear();
    frame_in_.clear();
    if (line == 0) {
        device_.wire_time(clock_.now_ns(), 0);
        device_.set_cs(true);
    }
}

// Checked at every byte: a setting changed within a frame is as wrong for
// its later bytes.
uint8_t PiBoard::transfer(uint8_t mosi, uint32_t cs, uint32_t clk, uint64_t start_ns) {
    check_frame(cs, clk);
    uint8_t miso = 0;
    if (spi_cs::kCs.get(cs) == 0) {
        device_.wire_time(start_ns, sclk_ns(clk));
        miso = device_.transfer(mosi);
    }
    frame_out_.push_back(mosi);
    frame_in_.push_back(miso);
    return miso;
}

void PiBoard::release(unsigned line, uint32_t cs, uint32_t clk) {
    if (line == 0) {
        device_.wire_time(clock_.now_ns(), sclk_ns(clk));
        device_.set_cs(false);
    }
    host_.frame(frame_out_, frame_in_, cs, clk);
}

void PiBoard::misuse(const std::string& what) {
    host_.misuse(what);
}

} // namespace k2780vpi
