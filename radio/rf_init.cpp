// Bring-up of the K2780: reset, identity check, configuration, factory trim
// and calibration. Every step is a frame of the bus trace; failures travel
// back as 1 to the caller.
#include "k2780.h"

#include <stdio.h>
#include <string.h>

// Any 8-byte code will do; both roles carry the same one.
const uint8_t ID_Tab[RF_ID_LEN] = {0x54, 0x75, 0xC5, 0x2A, 0xC7, 0x33, 0x45, 0xEA};

// Calibration control bits in register 0x02: the transceiver clears each
// started bit when that calibration has finished.
static const uint8_t kCalStartMain = 0x23;
static const uint8_t kCalStartGroup = 0x1C;

// One channel per channel group, calibrated in this order.
static const uint8_t kCalGroupChannels[] = {0x14, 0x3C, 0x64};

// The result registers of each calibration, read in this order. Bit 4 of
// one of them tells a failure; the others are read all the same, for their
// values to show in the trace.
static const uint8_t kRegCalResult = 0x23;
static const uint8_t kCalResultRegs[] = {kRegCalResult, 0x24, 0x1B, 0x1C};
static const uint8_t kRegGroupResult = 0x26;
static const uint8_t kGroupResultRegs[] = {0x25, kRegGroupResult, 0x28, 0x29};
static const uint8_t kCalFailBit = 0x10;

// The software reset writes this to the reset register; calibration starts
// on page 0.
static const uint8_t kResetValue = 0x00;
static const uint8_t kPageSelect0 = 0x00;

// Polls without pause or limit: the transceiver is trusted to finish, and
// every read shows in the trace, written out before the next read so that the
// log of a calibration that never ends is complete.
static void RF_WaitCalDone(uint8_t started) {
    do {
        fflush(stdout);
    } while ((RF_ReadReg(RF_REG_CAL_CTRL) & started) != 0);
}

// Reads every result register of a calibration and answers 1 when the one
// that tells has its fail bit set.
static uint8_t RF_CalFailed(const uint8_t* regs, unsigned count, uint8_t result_reg) {
    uint8_t result = 0;
    for (unsigned i = 0; i < count; i++) {
        uint8_t value = RF_ReadReg(regs[i]);
        if (regs[i] == result_reg) {
            result = value;
        }
    }
    return (result & kCalFailBit) ? 1 : 0;
}

void RF_Reset(void) {
    RF_WriteReg(RF_REG_RESET, kResetValue);
}

uint8_t RF_Cal_CHGroup(uint8_t channel) {
    RF_WriteReg(RF_REG_CHANNEL, channel);
    RF_WriteReg(RF_REG_CAL_CTRL, kCalStartGroup);
    RF_WaitCalDone(kCalStartGroup);
    return RF_CalFailed(kGroupResultRegs, sizeof kGroupResultRegs, kRegGroupResult);
}

uint8_t RF_Cal(void) {
    RF_StrobeCmd(RF_STROBE_STANDBY);
    RF_WriteReg(RF_REG_PAGE_SELECT, kPageSelect0);
    RF_WriteReg(RF_REG_CAL_CTRL, kCalStartMain);
    RF_WaitCalDone(kCalStartMain);
    for (uint8_t channel : kCalGroupChannels) {
        if (RF_Cal_CHGroup(channel) != 0) {
            return 1;
        }
    }
    RF_StrobeCmd(RF_STROBE_CAL_DONE);
    return RF_CalFailed(kCalResultRegs, sizeof kCalResultRegs, kRegCalResult);
}

uint8_t RF_Init(void) {
    RF_Reset();
    RF_WriteID(ID_Tab);
    RF_WriteReg(RF_REG_GIO1, RF_GIO1_SETUP);

    uint8_t readback[RF_ID_LEN];
    memset(readback, 0, sizeof readback);
    RF_ReadID(readback);
    for (unsigned i = 0; i < RF_ID_LEN; i++) {
        if (readback[i] != ID_Tab[i]) {
            puts("ID Check Fail");
            return 1;
        }
    }

    RF_Config();
    RF_TrimmedValue_Init();
    return RF_Cal() != 0 ? 1 : 0;
}
