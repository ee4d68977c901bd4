// A logic analyser on the K2780's wires: chip select 0, SCLK, MOSI, MISO and
// the busy line, written as a value change dump (VCD, 1 ns steps of virtual
// time) that PulseView, GTKWave and sigrok-cli show and decode. It sits on the
// SPI device path in front of the K2780: the attachment clocks it as it would
// the device, after telling it when each chip-select edge and byte is on the
// wires (SpiDevice::wire_time). Mode 0: a bit is put out as SCLK falls and
// sampled as it rises, most significant bit first.
#ifndef K2780_SPI_CAPTURE_H
#define K2780_SPI_CAPTURE_H

#include "spi_device.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace k2780sim {

// What the capture holds: the frames that begin within a window of virtual
// time, up to a number of them; the busy line over the same time.
struct CaptureBounds {
    uint64_t from_ns = 0;        // the window opens here
    uint64_t length_ns = 0;      // and lasts this long (0: to the end of the run)
    unsigned long frames = 1000; // at most this many frames (0: no limit)
};

// One clock of SCLK, in nanoseconds, at a divider of the core clock.
constexpr uint64_t sclk_period_ns(uint64_t core_clock_hz, uint64_t divider) {
    return (divider * 1000000000ull + core_clock_hz / 2) / core_clock_hz;
}

class SpiCapture final : public SpiDevice {
  public:
    // Writes to out, which it closes at finish(); what: a line for the
    // file's comment (the board, the bounds).
    SpiCapture(SpiDevice& device, FILE* out, const CaptureBounds& bounds, const std::string& what);
    ~SpiCapture() override;

    void wire_time(uint64_t at_ns, uint64_t sclk_ns) override;
    void set_cs(bool selected) override;
    uint8_t transfer(uint8_t mosi) override;

    // The busy line as the program read it at virtual time ns: an edge is
    // drawn at the first read that found the new level.
    void busy_line(uint64_t ns, bool high);
    // The end of the run at ns: a frame cut short is released there, the
    // file ends and is closed.
    void finish(uint64_t ns);

    unsigned long frames() const {
        return frames_;
    }

  private:
    enum Signal { kCs, kSclk, kMosi, kMiso, kBusy, kSignals };
    uint64_t window_end() const;
    bool live(uint64_t ns);
    void open_at(uint64_t ns);
    void close_at(uint64_t ns);
    void at(uint64_t ns);
    void set(Signal s, bool level);

    SpiDevice& device_;
    FILE* out_;
    CaptureBounds bounds_;
    uint64_t next_ns_ = 0; // the master's time of the next edge or byte
    uint64_t sclk_ns_ = 1; // its clock
    uint64_t written_ns_ = 0;
    bool opened_ = false, closed_ = false, drawing_ = false, stamped_ = false;
    unsigned long frames_ = 0;
    bool level_[kSignals] = {true, false, false, false, false};
    bool busy_ = false; // as last read, also outside the window
};

} // namespace k2780sim

#endif
