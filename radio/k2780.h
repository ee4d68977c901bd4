// K2780 transceiver driver: SPI command frames with their bus trace,
// bring-up with identity check and calibration, the register configuration
// and the factory trim loading. The chip's own facts are in k2780_regs.h.
#ifndef K2780_H
#define K2780_H

#include <stdint.h>

#include "k2780_regs.h"

// What the link set-up gives the transceiver's GIO1, GIO2 and CKO pins;
// bring-up gives GIO1 its value already, before the identity read-back.
#define RF_GIO1_SETUP 0x19u
#define RF_GIO2_SETUP 0x01u
#define RF_CKO_SETUP 0x02u

// Test pattern carried by every packet: one period of PN9 plus a 0 bit.
extern const uint8_t PN9_Tab[RF_PACKET_LEN];

// Identity code written at bring-up and expected back.
extern const uint8_t ID_Tab[RF_ID_LEN];

// Register configuration: main table by register address, page tables by
// page, as many pages as RF_CONFIG_STEPS sends.
extern const uint8_t K2780_RFConfigTab_Main[RF_REG_MASK + 1];
extern const uint8_t K2780_RFConfigTab_Addr0x20[RF_ConfigPages(0x20)];
extern const uint8_t K2780_RFConfigTab_Addr0x21[RF_ConfigPages(0x21)];
extern const uint8_t K2780_RFConfigTab_Addr0x22[RF_ConfigPages(0x22)];
extern const uint8_t K2780_RFConfigTab_Addr0x2A[RF_ConfigPages(0x2A)];
extern const uint8_t K2780_RFConfigTab_Addr0x38[RF_ConfigPages(RF_REG_TRIM_PAGES)];

// Frame operations.
void RF_WriteReg(uint8_t reg, uint8_t value);
uint8_t RF_ReadReg(uint8_t reg);
void RF_StrobeCmd(uint8_t cmd);
void RF_WriteID(const uint8_t* id);
void RF_ReadID(uint8_t* id);
void RF_WritePage(uint8_t reg, uint8_t value, uint8_t page);
void RF_FIFOLength(uint32_t length);
void RF_SetCH(uint8_t channel);
void RF_FIFOWrite(uint8_t count);
void RF_FIFORead(uint8_t* payload);
void RF_ReadTrimBlock(uint8_t* block);
uint8_t RF_LVR_Check(void);

// Bring-up: 0 when the transceiver is up, 1 on failure.
uint8_t RF_Init(void);
void RF_Reset(void);
uint8_t RF_Cal(void);
uint8_t RF_Cal_CHGroup(uint8_t channel);

void RF_Config(void);
void RF_TrimmedValue_Init(void);

// Terminal error state, provided by the application: never returns.
[[noreturn]] void Err_State(void);

#endif
