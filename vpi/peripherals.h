// The Pi's peripheral registers as the virtual Pi models them: GPIO, SPI0
// and the system timer of a Pi 3 or a Pi 4, with a device on SPI0 chip
// select 0 and its busy line on GPIO 4. Every 32-bit load or store the
// bcm2835 library makes into the peripheral block comes here as an offset
// into the block.
//
// The model also checks what the K2780 and its wiring need, where real
// hardware would silently misbehave: SPI0 in mode 0, chip select 0 active
// low and the clock divided by 256 whenever a frame is clocked; GPIO 7 to 11
// in their SPI function at the first frame; GPIO 4 an input with its
// pull-down (set the way the board sets pulls) at its first read.
#ifndef K2780_VPI_PERIPHERALS_H
#define K2780_VPI_PERIPHERALS_H

#include "spi_device.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace k2780vpi {

enum class Board { kPi3, kPi4 };

// What /proc/device-tree/soc/ranges holds on the board: the bus address of
// the peripherals, their physical base and size, as the library reads them
// (16 bytes, big-endian words).
std::array<uint8_t, 16> soc_ranges(Board board);
uint32_t peripheral_base(Board board);
uint32_t peripheral_size(Board board);
const char* board_name(Board board);

// Offsets of the modelled blocks within the peripheral block.
constexpr uint32_t kTimerBlock = 0x003000;
constexpr uint32_t kGpioBlock = 0x200000;
constexpr uint32_t kSpi0Block = 0x204000;
constexpr uint32_t kBlockSize = 0x1000;

constexpr unsigned kBusyPin = 4;
constexpr unsigned kGpioPins = 54;

enum class Pull { kUnset, kNone, kDown, kUp };

class Peripherals {
  public:
    struct Hooks {
        // A setting the K2780 or its wiring does not allow; the run ends
        // there (tests record it and let the model go on).
        std::function<void(const std::string&)> misuse;
        // The level the device drives on GPIO 4.
        std::function<bool()> busy_line;
        // A GPIO set-up change, in words, for the bus log.
        std::function<void(const std::string&)> log;
        // A chip-select period is over: its bytes both ways and the CS and
        // CLK values in force while they were clocked.
        std::function<void(const std::vector<uint8_t>& out, const std::vector<uint8_t>& in,
                           uint32_t cs, uint32_t clk)>
            frame;
        // A read of the system timer's counter: the virtual clock in
        // microseconds (each read takes one). Null: the model's own clock.
        std::function<uint64_t()> timer;
    };

    Peripherals(Board board, k2780sim::SpiDevice& device, Hooks hooks);

    // offset: from the start of the peripheral block (the /dev/mem mapping).
    uint32_t read(uint32_t offset);
    void write(uint32_t offset, uint32_t value);
    // Loads and stores of 1, 2 or 4 bytes.
    uint32_t read(uint32_t offset, unsigned width);
    void write(uint32_t offset, unsigned width, uint32_t value);

    // The virtual clock the system timer shows, in microseconds.
    uint64_t now_us() const {
        return clock_us_;
    }
    void advance_us(uint64_t us) {
        clock_us_ += us;
    }
    // When the program last touched GPIO or SPI0, on the virtual clock.
    uint64_t last_activity_us() const {
        return last_activity_us_;
    }
    // Reads and writes of GPIO and SPI0 registers so far.
    unsigned long accesses() const {
        return accesses_;
    }
    unsigned long frames() const {
        return frames_;
    }
    unsigned long gpio_reads() const {
        return gpio_reads_;
    }

    // The state the tests look at.
    unsigned function_of(unsigned pin) const;
    Pull pull_of(unsigned pin) const {
        return pull_[pin];
    }
    bool selected() const {
        return (cs_ & kTa) != 0;
    }

    // A register the model does not know: where and which way.
    static std::string describe(uint32_t offset);

    static constexpr uint32_t kTa = 0x80;

  private:
    uint32_t gpio_read(uint32_t reg);
    void gpio_write(uint32_t reg, uint32_t value);
    uint32_t spi_read(uint32_t reg);
    void spi_write(uint32_t reg, uint32_t value);
    uint32_t timer_read(uint32_t reg);
    uint32_t spi_status() const;
    void clock_bytes();
    void check_frame_settings();
    void begin_frame();
    void end_frame();
    void set_pull(unsigned pin, Pull pull, const char* how);
    void misuse(const std::string& what);

    Board board_;
    k2780sim::SpiDevice& device_;
    Hooks hooks_;

    std::array<uint32_t, 6> fsel_{};
    uint64_t output_ = 0;
    std::array<Pull, kGpioPins> pull_{};
    uint32_t gppud_ = 0;
    std::array<uint32_t, 4> pup_pdn_{};
    bool busy_pin_checked_ = false;

    uint32_t cs_ = 0x00001000; // REN set at reset
    uint32_t clk_ = 0;
    uint32_t dlen_ = 0, ltoh_ = 1, dc_ = 0x30201020;
    std::deque<uint8_t> tx_, rx_;
    bool frame_checked_ = false;
    uint32_t frame_cs_ = 0; // CS as TA was set
    std::vector<uint8_t> frame_out_, frame_in_;

    uint64_t clock_us_ = 0;
    uint64_t last_activity_us_ = 0;
    unsigned long accesses_ = 0;
    unsigned long frames_ = 0;
    unsigned long gpio_reads_ = 0;
};

} // namespace k2780vpi

#endif
