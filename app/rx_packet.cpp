// Check of one received packet: read the FIFO in one frame, print every byte,
// keep the payload and tally wrong packets and wrong bits against PN9.
#include "link_test.h"

#include <stdio.h>

uint16_t RxCnt;
uint16_t Err_Frame;
uint32_t Err_BitCnt;
uint8_t tmpbuf[RF_PACKET_LEN];

const uint8_t BitCount_Tab[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

void RxPacket(void) {
    uint8_t packet_error = 0;
    RxCnt++;

    uint8_t payload[RF_PACKET_LEN];
    RF_FIFORead(payload);

    for (unsigned k = 0; k < RF_PACKET_LEN; k++) {
        uint8_t b = payload[k];
        tmpbuf[k] = b;
        printf("Received Data:0x%02X\n", tmpbuf[k]);
        if (b != PN9_Tab[k]) {
            uint8_t d = b ^ PN9_Tab[k];
            Err_BitCnt += BitCount_Tab[d >> 4] + BitCount_Tab[d & 0x0F];
            packet_error = 1;
        }
    }
    if (packet_error) {
        Err_Frame++;
    }
}
