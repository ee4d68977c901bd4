// The Pi the virtual Pi models: a Pi 3 or a Pi 4 with its peripheral block,
// in which GPIO, SPI0 and the system timer are wired as the K2780 link has
// them: the K2780 on SPI0 chip select 0, its busy line on GPIO 4.
//
// Every load or store the program makes into the peripheral block comes
// here as an offset into the block. The board finds the block it falls in,
// charges the access on the virtual clock and hands it on; an offset no
// model has a register for is misuse, said here once.
//
// The board also holds what the K2780 and its wiring need, where real
// hardware would silently misbehave: at every byte, SPI0 in mode 0 on chip
// select 0, active low, the clock divided by 256, and GPIO 7 to 11 in their
// SPI function; GPIO 4 an input with its pull-down at every read.
#ifndef K2780_VPI_PERIPHERALS_BOARD_H
#define K2780_VPI_PERIPHERALS_BOARD_H

#include "clock.h"
#include "gpio.h"
#include "spi0.h"
#include "spi_device.h"
#include "system_timer.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace k2780vpi {

enum class Board { kPi3, kPi4 };

// What /proc/device-tree/soc/ranges holds on the board: the bus address of
// the peripherals, their physical base and size, as the library reads them
// (16 bytes, big-endian words).
std::array<uint8_t, 16> soc_ranges(Board board);
uint32_t peripheral_base(Board board);
const char* board_name(Board board);

// Offsets of the modelled blocks within the peripheral block.
constexpr uint32_t kTimerBlock = 0x003000;
constexpr uint32_t kGpioBlock = 0x200000;
constexpr uint32_t kSpi0Block = 0x204000;
constexpr uint32_t kBlockSize = 0x1000;

constexpr unsigned kBusyPin = 4;

// An offset in the peripheral block in words: "offset 0x204000 (SPI0 +0x000)".
std::string describe_offset(uint32_t offset);

// What the board's figures of time are.
struct BoardTiming {
    uint64_t core_clock_hz = 400000000;     // SPI0's clock is this over CDIV
    uint64_t access_ns = 0;                 // one register access
    uint64_t core_clock_min_hz = 250000000; // the slowest it runs: GPPUD's waits are at this
    uint64_t timer_start_us = 0;            // the system timer's counter at the start
    bool exact_polls = false;               // SPI0's polls never move the clock on
};

class PiBoard : private Gpio::Wiring, private Spi0::Wiring {
  public:
    // The run the board is part of: what it reports, as typed calls.
    class Host {
      public:
        virtual ~Host() = default;
        // A setting the K2780 or its wiring does not allow, or an access the
        // chip does not; the run ends there (tests record it and go on).
        virtual void misuse(const std::string& what) = 0;
        // The level the K2780 drives on GPIO 4.
        virtual bool busy_line() = 0;
        virtual void gpio_function(unsigned pin, PinFunction function) = 0;
        virtual void gpio_pull(unsigned pin, Pull pull, const char* registers) = 0;
        // A write to the other chip's pull registers: no effect.
        virtual void gpio_other_chip_pull_write(const char* register_name, uint32_t value) = 0;
        // GPIO 4 read for the first time, set up right.
        virtual void busy_pin_ready() = 0;
        // A chip-select period is over: its bytes both ways, and the CS
        // (with TA) and CLK values in force while they were clocked.
        virtual void frame(const std::vector<uint8_t>& out, const std::vector<uint8_t>& in,
                           uint32_t cs, uint32_t clk) = 0;
    };

    PiBoard(Board board, const BoardTiming& timing, k2780sim::SpiDevice& device, Clock& clock,
            Host& host);

    // offset: from the start of the peripheral block (the /dev/mem
    // mapping); width: 1, 2 or 4 bytes.
    uint32_t read(uint32_t offset, unsigned width = 4);
    void write(uint32_t offset, unsigned width, uint32_t value);

    Board board() const {
        return board_;
    }
    const Gpio& gpio() const {
        return gpio_;
    }
    const Spi0& spi0() const {
        return spi0_;
    }

  private:
    Peripheral* block_at(uint32_t offset, uint32_t* in_block);
    uint32_t read_word(uint32_t offset);
    void write_word(uint32_t offset, uint32_t value);
    void check_frame(uint32_t cs, uint32_t clk);
    uint64_t sclk_ns(uint32_t clk) const;

    // Gpio::Wiring
    bool input_level(unsigned pin, PinFunction function, Pull pull) override;
    void levels_read(unsigned first_pin) override;
    void function_changed(unsigned pin, PinFunction function) override;
    void pull_changed(unsigned pin, Pull pull, const char* registers) override;
    void other_chip_pull_write(const char* register_name, uint32_t value) override;
    // Spi0::Wiring
    void select(unsigned line) override;
    uint8_t transfer(uint8_t mosi, uint32_t cs, uint32_t clk, uint64_t start_ns) override;
    void release(unsigned line, uint32_t cs, uint32_t clk) override;
    void misuse(const std::string& what) override;

    Board board_;
    BoardTiming timing_;
    k2780sim::SpiDevice& device_;
    Clock& clock_;
    Host& host_;
    Gpio gpio_;
    Spi0 spi0_;
    SystemTimer timer_;
    Peripheral* last_block_ = nullptr;

    bool busy_pin_checked_ = false; // its first good read said
    std::vector<uint8_t> frame_out_, frame_in_;
};

} // namespace k2780vpi

#endif
