// Bring-up of the K2780: reset, identity check, configuration, factory trim
// and calibration. Every step is a frame of the bus trace; failures travel
// back as 1 to the caller.
#include "k2780.h"

#include <stdio.h>
#include <string.h>

// Any 8-byte code will do; both roles carry the same one.
const uint8_t ID_Tab[RF_ID_LEN] = {0x54, 0x75, 0xC5, 0x2A, 0xC7, 0x33, 0x45, 0xEA};

// The result registers of each calibration, read in this order. The fail
// bit of the main or group result register tells a failure; the others are
// read all the same, for their values to show in the trace.
static const uint8_t kCalResultRegs[] = {RF_REG_CAL_RESULT, 0x24, 0x1B, 0x1C};
static const uint8_t kGroupResultRegs[] = {0x25, RF_REG_GROUP_RESULT, 0x28, 0x29};

// Calibration starts on page 0.
static const uint8_t kPageSelect0 = 0u << RF_PAGE_SHIFT;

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
    return (result & RF_CAL_FAIL_BIT) ? 1 : 0;
}

void RF_Reset(void) {
    RF_WriteReg(RF_REG_RESET, RF_RESET_VALUE);
}

uint8_t RF_Cal_CHGroup(uint8_t channel) {
    RF_WriteReg(RF_REG_CHANNEL, channel);
    RF_WriteReg(RF_REG_CAL_CTRL, RF_CAL_START_GROUP);
    RF_WaitCalDone(RF_CAL_START_GROUP);
    return RF_CalFailed(kGroupResultRegs, sizeof kGroupResultRegs, RF_REG_GROUP_RESULT);
}

uint8_t RF_Cal(void) {
    RF_StrobeCmd(RF_STROBE_STANDBY);
    RF_WriteReg(RF_REG_PAGE_SELECT, kPageSelect0);
    RF_WriteReg(RF_REG_CAL_CTRL, RF_CAL_START_MAIN);
    RF_WaitCalDone(RF_CAL_START_MAIN);
    for (uint8_t channel : RF_CAL_GROUP_CHANNELS) {
        if (RF_Cal_CHGroup(channel) != 0) {
            return 1;
        }
    }
    RF_StrobeCmd(RF_STROBE_CAL_DONE);
    return RF_CalFailed(kCalResultRegs, sizeof kCalResultRegs, RF_REG_CAL_RESULT);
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
