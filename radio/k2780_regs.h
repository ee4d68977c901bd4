// The K2780's facts, once: its command bytes, register addresses, the named
// fields of the registers the link test looks into, its strobes, and the
// shape of the register configuration the driver loads. The driver, the line
// formats of its log, the log tool and the simulated transceiver all take
// them from here. Plain constants and one constant table; no code but a
// count.
#ifndef K2780_REGS_H
#define K2780_REGS_H

#include <stdint.h>

// A frame's first byte: a register write (the address, 0x00 to 0x3F), a
// register read (the address with RF_READ_BIT) or a strobe (bit 7 set).
#define RF_REG_MASK 0x3Fu
#define RF_READ_BIT 0x40u
#define RF_STROBE_BIT 0x80u

// Registers.
#define RF_REG_RESET 0x00u // a write resets the transceiver
#define RF_REG_CAL_CTRL 0x02u
#define RF_REG_FIFO_LEN 0x03u // two bytes: the length, low byte first
#define RF_REG_FIFO 0x05u     // the transmit FIFO written, the receive FIFO read
#define RF_REG_ID 0x06u       // the identity code, RF_ID_LEN bytes
#define RF_REG_CKO 0x0Au
#define RF_REG_GIO1 0x0Bu
#define RF_REG_GIO2 0x0Cu
#define RF_REG_CHANNEL 0x0Eu
#define RF_REG_CAL_RESULT 0x23u   // the main calibration's result
#define RF_REG_GROUP_RESULT 0x26u // a channel group calibration's result
#define RF_REG_LVR 0x27u          // the reset detector
#define RF_REG_PAGE_SELECT 0x35u
#define RF_REG_TRIM_PAGES 0x38u // paged; page 9 opens the trim block
#define RF_REG_TRIM_BLOCK 0x3Fu // the factory trim block, RF_TRIM_LEN bytes

// The software reset writes this to RF_REG_RESET.
#define RF_RESET_VALUE 0x00u

// RF_REG_CAL_CTRL: writing a start field starts that calibration; the
// transceiver clears the field's bits when it has finished.
#define RF_CAL_START_MAIN 0x23u
#define RF_CAL_START_GROUP 0x1Cu
// RF_REG_CAL_RESULT and RF_REG_GROUP_RESULT: set when the calibration failed.
#define RF_CAL_FAIL_BIT 0x10u
// The channel group calibration runs once per group, on one channel of each,
// in this order.
inline constexpr uint8_t RF_CAL_GROUP_CHANNELS[3] = {0x14, 0x3C, 0x64};

// RF_REG_PAGE_SELECT: the page of the paged registers in the upper nibble;
// the lower nibble holds settings of its own.
#define RF_PAGE_SHIFT 4u
#define RF_PAGE_MASK 0xF0u
#define RF_PAGE_SELECT_KEEP 0x0Fu

// Page RF_TRIM_PAGE_READ of RF_REG_TRIM_PAGES opens the trim block for
// reading while it holds the bits of RF_TRIM_READ_ENABLE.
#define RF_TRIM_PAGE_READ 9u
#define RF_TRIM_READ_ENABLE 0xA0u
// The trim values go into pages 0, 1, 2 and 4 of RF_REG_TRIM_PAGES; each
// page keeps these bits of its own. Page 0 takes bits 5 to 0 of its trim
// byte in its bits 7 to 2.
#define RF_TRIM_KEEP_PAGE0 0x03u
#define RF_TRIM_KEEP_PAGE1 0xE0u
#define RF_TRIM_KEEP_PAGE2 0xC0u
#define RF_TRIM_KEEP_PAGE4 0x40u
#define RF_TRIM_PAGE0_BITS 0x3Fu
#define RF_TRIM_PAGE0_SHIFT 2u

// RF_REG_LVR reads this from a reset until the configuration writes it: the
// transceiver has reset.
#define RF_LVR_RESET_VALUE 0xFFu

// Strobes: one-byte frames.
#define RF_STROBE_CAL_DONE 0xA0u // to idle, after calibration
#define RF_STROBE_STANDBY 0xB0u
#define RF_STROBE_RX 0xC0u
#define RF_STROBE_TX 0xD0u
#define RF_STROBE_TX_FIFO 0xE0u // before the transmit FIFO is written
#define RF_STROBE_RX_FIFO 0xF0u // before the receive FIFO is read

#define RF_ID_LEN 8u
#define RF_TRIM_LEN 8u
#define RF_PACKET_LEN 64u

// The register configuration, in the order the driver sends it: runs of
// registers from the main table (pages 0: first to last), and paged
// registers, each page a write of RF_REG_PAGE_SELECT and one of the register.
// Registers 0x00 (the reset), 0x05, 0x06 (FIFO and identity), 0x36, 0x3D and
// 0x3F are not written.
struct RF_ConfigStep {
    uint8_t first;
    uint8_t last;
    uint8_t pages; // 0: a run of registers; otherwise the pages of register first
};

inline constexpr RF_ConfigStep RF_CONFIG_STEPS[] = {
    {0x01, 0x04, 0}, {0x07, 0x1F, 0},  {0x20, 0x20, 13}, {0x21, 0x21, 13},
    {0x22, 0x22, 6}, {0x23, 0x29, 0},  {0x2A, 0x2A, 13}, {0x2B, 0x35, 0},
    {0x37, 0x37, 0}, {0x38, 0x38, 12}, {0x39, 0x3C, 0},  {0x3E, 0x3E, 0},
};

// The register writes of one configuration load.
constexpr unsigned RF_ConfigWriteCount(void) {
    unsigned writes = 0;
    for (const RF_ConfigStep& step : RF_CONFIG_STEPS) {
        writes += step.pages != 0 ? 2u * step.pages : step.last - step.first + 1u;
    }
    return writes;
}
inline constexpr unsigned RF_CONFIG_WRITES = RF_ConfigWriteCount();

// The pages of a paged register in the configuration, 0 for any other.
constexpr unsigned RF_ConfigPages(uint8_t reg) {
    for (const RF_ConfigStep& step : RF_CONFIG_STEPS) {
        if (step.pages != 0 && step.first == reg) {
            return step.pages;
        }
    }
    return 0;
}

#endif
