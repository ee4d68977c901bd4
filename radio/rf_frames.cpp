// SPI command frames of the K2780 and their bus trace. Each operation sends
// exactly one frame per register access, through one bcm2835 call, so that a
// frame goes out within one chip-select period. The trace text printed before
// a frame is left open and closed after it, so a line that is cut short shows
// which frame was on the bus. "Vaule" in the write lines is the program's
// own spelling, kept as it is: logs and the tools that read them rely on it.
#include "k2780.h"

#include <bcm2835.h>
#include <stdio.h>
#include <string.h>

void RF_WriteReg(uint8_t reg, uint8_t value) {
    uint8_t frame[2] = {reg, value};
    printf("Sending data over SPI:Reg=0x%02X,Vaule=0x%02X,", frame[0], frame[1]);
    bcm2835_spi_writenb(reinterpret_cast<const char*>(frame), sizeof frame);
    puts("Send Finish");
}

uint8_t RF_ReadReg(uint8_t reg) {
    uint8_t frame[2] = {static_cast<uint8_t>(reg | RF_READ_BIT), 0x00};
    printf("Read Address:0x%02X", frame[0]);
    bcm2835_spi_transfern(reinterpret_cast<char*>(frame), sizeof frame);
    printf(",Value:0x%02X\n", frame[1]);
    return frame[1];
}

void RF_StrobeCmd(uint8_t cmd) {
    (void)bcm2835_spi_transfer(cmd);
    printf("Send CMD:0x%02X\n", cmd);
}

void RF_WriteID(const uint8_t* id) {
    uint8_t frame[1 + RF_ID_LEN];
    frame[0] = RF_REG_ID;
    memcpy(&frame[1], id, RF_ID_LEN);
    printf("Sending data over SPI:Reg=0x%02X,Vaule=0x%02X,0x%02X,0x%02X,0x%02X,0x%02X,0x%02X,"
           "0x%02X,0x%02X",
           frame[0], frame[1], frame[2], frame[3], frame[4], frame[5], frame[6], frame[7],
           frame[8]);
    bcm2835_spi_writenb(reinterpret_cast<const char*>(frame), sizeof frame);
    puts(",ID Send Finish");
}

void RF_ReadID(uint8_t* id) {
    uint8_t frame[1 + RF_ID_LEN] = {static_cast<uint8_t>(RF_REG_ID | RF_READ_BIT)};
    bcm2835_spi_transfern(reinterpret_cast<char*>(frame), sizeof frame);
    printf("Read ID Code=");
    for (unsigned i = 0; i < RF_ID_LEN; i++) {
        id[i] = frame[1 + i];
        printf("0x%02X ", id[i]);
    }
    putchar('\n');
}

void RF_WritePage(uint8_t reg, uint8_t value, uint8_t page) {
    // The page goes in the upper nibble; the lower nibble keeps the
    // configured bits of the page-select register.
    uint8_t select =
        static_cast<uint8_t>(((page << RF_PAGE_SHIFT) & RF_PAGE_MASK) |
                             (K2780_RFConfigTab_Main[RF_REG_PAGE_SELECT] & RF_PAGE_SELECT_KEEP));
    RF_WriteReg(RF_REG_PAGE_SELECT, select);
    RF_WriteReg(reg, value);
}

void RF_FIFOLength(uint32_t length) {
    uint8_t frame[3] = {RF_REG_FIFO_LEN, static_cast<uint8_t>(length & 0xFFu),
                        static_cast<uint8_t>((length >> 8) & 0xFFu)};
    printf("Sending data over SPI:Reg=0x%02X,Vaule=0x%02X,0x%02X,", frame[0], frame[1], frame[2]);
    bcm2835_spi_writenb(reinterpret_cast<const char*>(frame), sizeof frame);
    puts("Send Finish");
}

void RF_SetCH(uint8_t channel) {
    RF_WriteReg(RF_REG_CHANNEL, channel);
}

void RF_FIFOWrite(uint8_t count) {
    // The FIFO holds one packet: never read past the pattern.
    if (count > RF_PACKET_LEN) {
        count = RF_PACKET_LEN;
    }
    uint8_t frame[1 + RF_PACKET_LEN];
    RF_StrobeCmd(RF_STROBE_TX_FIFO);
    frame[0] = RF_REG_FIFO;
    memcpy(&frame[1], PN9_Tab, count);
    bcm2835_spi_writenb(reinterpret_cast<const char*>(frame), 1u + count);
}

// One packet out of the FIFO, right after strobe 0xF0. The frame leaves no
// line of its own: the caller prints the payload byte by byte.
void RF_FIFORead(uint8_t* payload) {
    RF_StrobeCmd(RF_STROBE_RX_FIFO);
    uint8_t frame[1 + RF_PACKET_LEN] = {static_cast<uint8_t>(RF_REG_FIFO | RF_READ_BIT)};
    bcm2835_spi_transfern(reinterpret_cast<char*>(frame), sizeof frame);
    // Byte 0 was clocked in with the command byte: not payload.
    memcpy(payload, &frame[1], RF_PACKET_LEN);
}

// The 8 bytes of the factory trim block, with no trace line.
void RF_ReadTrimBlock(uint8_t* block) {
    uint8_t frame[1 + RF_TRIM_LEN] = {static_cast<uint8_t>(RF_REG_TRIM_BLOCK | RF_READ_BIT)};
    bcm2835_spi_transfern(reinterpret_cast<char*>(frame), sizeof frame);
    memcpy(block, &frame[1], RF_TRIM_LEN);
}

uint8_t RF_LVR_Check(void) {
    return RF_ReadReg(RF_REG_LVR) == RF_LVR_RESET_VALUE ? 1 : 0;
}
