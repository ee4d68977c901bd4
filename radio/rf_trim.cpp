// Factory trim loading: the 8-byte trim block of register 0x3F is read with
// page 9 of register 0x38 opened, judged against its three layouts and merged
// into pages 0, 1, 2 and 4 of register 0x38. A block that fits no layout
// stops the program.
#include "k2780.h"

#include <bcm2835.h>
#include <stdio.h>

// Page 9 of register 0x38 opens the trim block for reading while it holds
// these bits.
static const uint8_t kTrimPageRead = 9;
static const uint8_t kTrimReadEnable = 0xA0;
static const unsigned kTrimReadPauseMs = 5;

// Each trim page keeps these bits of its configured value, and takes the trim
// value over them; page 0 takes bits 5 to 0 of its trim byte, moved up by 2.
static const uint8_t kKeepPage0 = 0x03;
static const uint8_t kKeepPage1 = 0xE0;
static const uint8_t kKeepPage2 = 0xC0;
static const uint8_t kKeepPage4 = 0x40;
static const uint8_t kPage0TrimBits = 0x3F;

static void RF_TrimWritePages(uint8_t page1, uint8_t page2) {
    RF_WritePage(RF_REG_TRIM_PAGES,
                 static_cast<uint8_t>((K2780_RFConfigTab_Addr0x38[1] & kKeepPage1) | page1), 1);
    RF_WritePage(RF_REG_TRIM_PAGES,
                 static_cast<uint8_t>((K2780_RFConfigTab_Addr0x38[2] & kKeepPage2) | page2), 2);
}

static void RF_TrimWritePages04(uint8_t t2, uint8_t t3) {
    RF_WritePage(RF_REG_TRIM_PAGES,
                 static_cast<uint8_t>((K2780_RFConfigTab_Addr0x38[0] & kKeepPage0) |
                                      ((t2 & kPage0TrimBits) << 2)),
                 0);
    RF_WritePage(RF_REG_TRIM_PAGES,
                 static_cast<uint8_t>((K2780_RFConfigTab_Addr0x38[4] & kKeepPage4) | t3), 4);
}

void RF_TrimmedValue_Init(void) {
    const uint8_t page9 = K2780_RFConfigTab_Addr0x38[kTrimPageRead];
    RF_WritePage(RF_REG_TRIM_PAGES, static_cast<uint8_t>(page9 | kTrimReadEnable), kTrimPageRead);
    fflush(stdout); // the log is complete while the program pauses
    bcm2835_delay(kTrimReadPauseMs);

    uint8_t t[RF_TRIM_LEN];
    RF_ReadTrimBlock(t);

    RF_WritePage(RF_REG_TRIM_PAGES, page9, kTrimPageRead);

    // Exact sums: a block whose bytes add up past 255 never matches t4.
    const unsigned sum2 = t[0] + t[1];
    const unsigned sum4 = sum2 + t[2] + t[3];
    if (sum2 == t[4]) {
        if (t[0] != 0 && t[1] != 0) {
            RF_TrimWritePages(t[0], t[1]);
            return;
        }
    } else if (sum4 == t[4]) {
        if (t[0] != 0 && t[1] != 0 && t[2] != 0 && t[3] != 0) {
            RF_TrimWritePages(t[0], t[1]);
            RF_TrimWritePages04(t[2], t[3]);
            return;
        }
    } else if (t[0] == 0 && t[4] == 0) {
        if (t[1] != 0 && t[2] != 0 && t[3] != 0 && t[6] != 0) {
            RF_TrimWritePages(t[6], t[1]);
            RF_TrimWritePages04(t[2], t[3]);
            return;
        }
    }
    Err_State();
}
