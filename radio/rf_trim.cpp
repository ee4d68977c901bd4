// Factory trim loading: the 8-byte trim block of register 0x3F is read with
// page 9 of register 0x38 opened, judged against its three layouts and merged
// into pages 0, 1, 2 and 4 of register 0x38. A block that fits no layout
// stops the program.
#include "k2780.h"

#include <bcm2835.h>
#include <stdio.h>

static const unsigned kTrimReadPauseMs = 5;

static void RF_TrimWritePages(uint8_t page1, uint8_t page2) {
    RF_WritePage(RF_REG_TRIM_PAGES,
                 static_cast<uint8_t>((K2780_RFConfigTab_Addr0x38[1] & RF_TRIM_KEEP_PAGE1) | page1),
                 1);
    RF_WritePage(RF_REG_TRIM_PAGES,
                 static_cast<uint8_t>((K2780_RFConfigTab_Addr0x38[2] & RF_TRIM_KEEP_PAGE2) | page2),
                 2);
}

static void RF_TrimWritePages04(uint8_t t2, uint8_t t3) {
    RF_WritePage(RF_REG_TRIM_PAGES,
                 static_cast<uint8_t>((K2780_RFConfigTab_Addr0x38[0] & RF_TRIM_KEEP_PAGE0) |
                                      ((t2 & RF_TRIM_PAGE0_BITS) << RF_TRIM_PAGE0_SHIFT)),
                 0);
    RF_WritePage(RF_REG_TRIM_PAGES,
                 static_cast<uint8_t>((K2780_RFConfigTab_Addr0x38[4] & RF_TRIM_KEEP_PAGE4) | t3),
                 4);
}

void RF_TrimmedValue_Init(void) {
    const uint8_t page9 = K2780_RFConfigTab_Addr0x38[RF_TRIM_PAGE_READ];
    RF_WritePage(RF_REG_TRIM_PAGES, static_cast<uint8_t>(page9 | RF_TRIM_READ_ENABLE),
                 RF_TRIM_PAGE_READ);
    fflush(stdout); // the log is complete while the program pauses
    bcm2835_delay(kTrimReadPauseMs);

    uint8_t t[RF_TRIM_LEN];
    RF_ReadTrimBlock(t);

    RF_WritePage(RF_REG_TRIM_PAGES, page9, RF_TRIM_PAGE_READ);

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
