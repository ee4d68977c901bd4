// K2780 transceiver driver: SPI command frames with their bus trace,
// bring-up with identity check and calibration, the register configuration
// and the factory trim loading.
#ifndef K2780_H
#define K2780_H

#include <stdint.h>

// Command bytes and registers that more than one operation names.
#define RF_READ_BIT 0x40u
#define RF_REG_RESET 0x00u
#define RF_REG_CAL_CTRL 0x02u
#define RF_REG_FIFO_LEN 0x03u
#define RF_REG_FIFO 0x05u
#define RF_REG_ID 0x06u
#define RF_REG_CKO 0x0Au
#define RF_REG_GIO1 0x0Bu
#define RF_REG_GIO2 0x0Cu
#define RF_REG_CHANNEL 0x0Eu
#define RF_REG_LVR 0x27u
#define RF_REG_PAGE_SELECT 0x35u
#define RF_REG_TRIM_PAGES 0x38u
#define RF_REG_TRIM_BLOCK 0x3Fu

#define RF_STROBE_CAL_DONE 0xA0u
#define RF_STROBE_STANDBY 0xB0u
#define RF_STROBE_RX 0xC0u
#define RF_STROBE_TX 0xD0u
#define RF_STROBE_TX_FIFO 0xE0u
#define RF_STROBE_RX_FIFO 0xF0u

// What the link set-up gives the transceiver's GIO1, GIO2 and CKO pins;
// bring-up gives GIO1 its value already, before the identity read-back.
#define RF_GIO1_SETUP 0x19u
#define RF_GIO2_SETUP 0x01u
#define RF_CKO_SETUP 0x02u

#define RF_LVR_RESET_VALUE 0xFFu
#define RF_ID_LEN 8u
#define RF_TRIM_LEN 8u
#define RF_PACKET_LEN 64u

// Test pattern carried by every packet: one period of PN9 plus a 0 bit.
extern const uint8_t PN9_Tab[RF_PACKET_LEN];

// Identity code written at bring-up and expected back.
extern const uint8_t ID_Tab[RF_ID_LEN];

// Register configuration: main table by register address, page tables by page.
extern const uint8_t K2780_RFConfigTab_Main[64];
extern const uint8_t K2780_RFConfigTab_Addr0x20[13];
extern const uint8_t K2780_RFConfigTab_Addr0x21[13];
extern const uint8_t K2780_RFConfigTab_Addr0x22[6];
extern const uint8_t K2780_RFConfigTab_Addr0x2A[13];
extern const uint8_t K2780_RFConfigTab_Addr0x38[12];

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
