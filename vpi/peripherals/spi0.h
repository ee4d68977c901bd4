// SPI0 of the BCM2835 family (the same block on a Pi 3 and a Pi 4), polled
// as the bcm2835 library drives it: CS, FIFO, CLK, DLEN, LTOH, DC.
//
// Bytes take their time: a byte written into the transmit FIFO while TA is
// set is clocked out in 9 SCLK periods (SCLK = core clock / CDIV: 8 bits and
// the idle clock after them, spi_byte_time.h), and only then is the byte
// clocked in at the same time in the receive FIFO. Both
// FIFOs are 64 bytes; clocking stops while the receive FIFO is full. The
// model runs lazily: every access first catches up with the virtual clock.
//
// Polling stays cheap: a read of CS that follows a read of CS and would show
// the same status moves the clock on to the next change of status (the
// program could only have kept reading), so a wait for a byte is one read.
// With exact polls each read costs its access time alone, and a program's
// poll loop turns as often as on a Pi.
//
// What the chip does not allow is misuse: a write to a full transmit FIFO,
// a read of an empty receive FIFO (also before its byte has come in), TA
// cleared while bytes are still to go, the CS field changed within a frame.
#ifndef K2780_VPI_PERIPHERALS_SPI0_H
#define K2780_VPI_PERIPHERALS_SPI0_H

#include "clock.h"
#include "register.h"

#include <array>
#include <cstdint>
#include <string>

namespace k2780vpi {

// The fields of CS and CLK.
namespace spi_cs {
constexpr Field kCs{"CS", 0, 2};
constexpr Field kCpha{"CPHA", 2, 1};
constexpr Field kCpol{"CPOL", 3, 1};
constexpr Field kClearTx{"CLEAR_TX", 4, 1};
constexpr Field kClearRx{"CLEAR_RX", 5, 1};
constexpr Field kCspol{"CSPOL", 6, 1};
constexpr Field kTa{"TA", 7, 1};
constexpr Field kRen{"REN", 12, 1};
constexpr Field kDone{"DONE", 16, 1};
constexpr Field kRxd{"RXD", 17, 1};
constexpr Field kTxd{"TXD", 18, 1};
constexpr Field kRxr{"RXR", 19, 1};
constexpr Field kRxf{"RXF", 20, 1};
constexpr Field kCspol0{"CSPOL0", 21, 1};
constexpr Field kCspol1{"CSPOL1", 22, 1};
// The bits a read shows from the FIFOs' state, not from what was written.
constexpr uint32_t kStatus = kDone.mask() | kRxd.mask() | kTxd.mask() | kRxr.mask() | kRxf.mask();
} // namespace spi_cs
namespace spi_clk {
constexpr Field kCdiv{"CDIV", 0, 16};
}

class Spi0 : public Peripheral {
  public:
    static constexpr unsigned kFifoDepth = 64;
    static constexpr unsigned kRxrLevel = 48; // RXR: three quarters full

    // What SPI0's lines are wired to.
    class Wiring {
      public:
        virtual ~Wiring() = default;
        // TA set: chip select `line` (the CS field) goes active.
        virtual void select(unsigned line) = 0;
        // One byte clocked out and one in, with CS and CLK as they are; its
        // clocking began at start_ns (it is handed over once it is over).
        virtual uint8_t transfer(uint8_t mosi, uint32_t cs, uint32_t clk, uint64_t start_ns) = 0;
        // TA cleared: `line` is released; cs (with TA) and clk as the frame ran.
        virtual void release(unsigned line, uint32_t cs, uint32_t clk) = 0;
        virtual void misuse(const std::string& what) = 0;
    };

    Spi0(Clock& clock, uint64_t core_clock_hz, bool exact_polls, Wiring& wiring);

    bool read(uint32_t offset, uint32_t* value) override;
    bool write(uint32_t offset, uint32_t value) override;
    void end_poll() override {
        polling_ = false;
    }

    bool active() const {
        return spi_cs::kTa.in(cs_);
    }
    // The levels SPI0 drives on its pins in their SPI function: chip select
    // `line` (0 or 1) and SCLK, as they rest between bytes.
    bool chip_select_line(unsigned line) const;
    bool clock_line() const;
    // The time one byte takes with the divider in CLK.
    uint64_t byte_ns() const;

  private:
    // A FIFO of bytes, at most kFifoDepth.
    struct Fifo {
        std::array<uint8_t, kFifoDepth> bytes{};
        unsigned head = 0, size = 0;
        bool full() const {
            return size == kFifoDepth;
        }
        void push(uint8_t b) {
            bytes[(head + size++) % kFifoDepth] = b;
        }
        uint8_t pop() {
            const uint8_t b = bytes[head];
            head = (head + 1) % kFifoDepth;
            --size;
            return b;
        }
    };

    void catch_up();
    void start_byte(uint64_t at_ns);
    uint32_t status() const;
    uint32_t read_cs();
    void write_cs(uint32_t value);

    Clock& clock_;
    uint64_t core_clock_hz_;
    bool exact_polls_;
    Wiring& wiring_;

    uint32_t cs_ = spi_cs::kRen.mask(); // CS as written, without its status bits
    uint32_t clk_ = 0, dlen_ = 0, ltoh_ = 1, dc_ = 0x30201020;
    Fifo tx_, rx_;
    bool shifting_ = false; // a byte on the wires
    uint8_t shift_byte_ = 0;
    uint64_t shift_end_ns_ = 0;
    uint32_t frame_cs_ = 0;    // CS as TA was set
    bool polling_ = false;     // the last access was a read of CS...
    uint32_t last_status_ = 0; // ... which showed this
};

} // namespace k2780vpi

#endif
