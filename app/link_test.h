// Link test application: the role loops and the check of received packets.
#ifndef LINK_TEST_H
#define LINK_TEST_H

#include <stdint.h>

#include "../radio/k2780.h"

// Role: non-zero runs the transmitter, zero the receiver. Read once by main.
extern uint8_t Flag_MASTER;

// Receiver tallies since the last bring-up. Only RxCnt is ever printed; the
// others are kept for a debugger to read.
extern uint16_t RxCnt;
extern uint16_t Err_Frame;
extern uint32_t Err_BitCnt;

// Payload of the last packet read.
extern uint8_t tmpbuf[RF_PACKET_LEN];

// Number of 1 bits in each 4-bit value.
extern const uint8_t BitCount_Tab[16];

void RxPacket(void);

#endif
