// The time one byte takes on SPI0, shared by the simulated Pi (the bcm2835
// stand-in's frames) and the virtual Pi (its SPI0 register model).
//
// The SPI block clocks a byte's 8 bits and then holds SCLK idle for one
// clock before it takes the next byte from the FIFO (the Linux driver for
// the block counts 9 clocks a byte for the same reason), so a byte takes 9
// periods of SCLK, which is the core clock over the divider: 5.76 us at the
// divider 256 on a Pi 3's 400 MHz, 4.608 us on a Pi 4's 500 MHz.
#ifndef K2780_SPI_BYTE_TIME_H
#define K2780_SPI_BYTE_TIME_H

#include <cstdint>

namespace k2780sim {

constexpr uint64_t kSpiClocksPerByte = 9; // 8 bits and the idle clock after them
// The divider the K2780's link runs at (any other is refused as misuse).
constexpr uint64_t kLinkDivider = 256;

// Nanoseconds of one byte at core_clock_hz over divider, to the nearest.
constexpr uint64_t spi_byte_ns(uint64_t core_clock_hz, uint64_t divider) {
    return (kSpiClocksPerByte * divider * 1000000000ull + core_clock_hz / 2) / core_clock_hz;
}

} // namespace k2780sim

#endif
