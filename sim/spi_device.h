// A peripheral on one SPI chip select, seen the way peripheral simulators
// see it: chip-select edges, and one byte each way for every byte clocked.
// The K2780 model is one; the attachments (the link-time bcm2835 stand-in
// and the register-level virtual Pi) drive it through this and nothing else.
#ifndef K2780_SPI_DEVICE_H
#define K2780_SPI_DEVICE_H

#include <cstdint>

namespace k2780sim {

class SpiDevice {
  public:
    virtual ~SpiDevice() = default;
    // Chip select asserted (true: the line is at its active level) or released.
    // A frame is every byte clocked between an assertion and its release.
    virtual void set_cs(bool selected) = 0;
    // One byte clocked while selected: the byte on MOSI in, the byte the
    // device drives on MISO out.
    virtual uint8_t transfer(uint8_t mosi) = 0;
    // The master's time on the wires, for a device that watches it (the
    // capture in front of the K2780): the next chip-select edge is at at_ns,
    // or the next byte is clocked from at_ns, one SCLK clock every sclk_ns.
    // A device that only answers bytes ignores it.
    virtual void wire_time(uint64_t at_ns, uint64_t sclk_ns) {
        (void)at_ns;
        (void)sclk_ns;
    }
};

} // namespace k2780sim

#endif
