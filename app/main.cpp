// K2780 link test: as transmitter, sends the PN9 test packet for ever; as
// receiver, receives, prints and checks every packet. Every SPI frame is
// traced on standard output.
#include "link_test.h"

#include <bcm2835.h>
#include <stdio.h>

// The transmitter build defines K2780_ROLE_TX; nothing at run time chooses.
#ifdef K2780_ROLE_TX
uint8_t Flag_MASTER = 1;
#else
uint8_t Flag_MASTER;
#endif

static const uint8_t kBusyPin = RPI_BPLUS_GPIO_J8_07; // GPIO 4, header pin 7
static const unsigned kStartupPauseMs = 100;
static const unsigned kStrobePauseUs = 10;
static const uint32_t kFifoLength = RF_PACKET_LEN - 1;
static const uint8_t kChannel = 0x50;

struct RoleLines {
    const char* init_done;
    const char* gio_done;
    const char* fifo_channel_done;
};

static const RoleLines kTxLines = {"TX_RF Init Finish", "TX_GIO1,2&CKO Setup Finish",
                                   "TX_FIFO Len & channel Setup Finish"};
static const RoleLines kRxLines = {"RX_RF Init Finish", "RX_GIO1,2&CKO Setup Finish",
                                   "RX_FIFO Len & channel Setup Finish"};

// Bring-up and link set-up, the start of every pass of the outer loop.
static void LinkSetup(const RoleLines* lines) {
    if (RF_Init() != 0) {
        Err_State();
    }
    puts(lines->init_done);
    RF_WriteReg(RF_REG_GIO1, RF_GIO1_SETUP);
    RF_WriteReg(RF_REG_GIO2, RF_GIO2_SETUP);
    RF_WriteReg(RF_REG_CKO, RF_CKO_SETUP);
    puts(lines->gio_done);
    RF_FIFOLength(kFifoLength);
    RF_StrobeCmd(RF_STROBE_STANDBY);
    RF_SetCH(kChannel);
    puts(lines->fifo_channel_done);
}

// The transceiver drives the busy line high until the packet is done. The
// strobe has gone out already, so the one write of this packet's lines falls
// where the transceiver is busy anyway, and the log is complete for as long as
// the program waits here.
static void WaitBusyLow(void) {
    fflush(stdout);
    bcm2835_delayMicroseconds(kStrobePauseUs);
    while (bcm2835_gpio_lev(kBusyPin) != LOW) {
    }
}

[[noreturn]] static void TransmitterLoop(void) {
    for (;;) {
        LinkSetup(&kTxLines);
        for (;;) {
            RF_FIFOWrite(RF_PACKET_LEN);
            puts("write data to TXBuf Finish");
            if (RF_LVR_Check() != 0) {
                break;
            }
            RF_StrobeCmd(RF_STROBE_TX);
            puts("TX Data Sending");
            WaitBusyLow();
            puts("Finish TX 1 Data packet");
        }
    }
}

[[noreturn]] static void ReceiverLoop(void) {
    for (;;) {
        LinkSetup(&kRxLines);
        RxCnt = 0;
        Err_Frame = 0;
        Err_BitCnt = 0;
        for (;;) {
            if (RF_LVR_Check() != 0) {
                break;
            }
            RF_StrobeCmd(RF_STROBE_RX);
            puts("Receiving Rx Data");
            WaitBusyLow();
            RxPacket();
            printf("Finish RX %u Data Packet\n", static_cast<unsigned>(RxCnt));
        }
    }
}

// Room, several times over, for everything printed between two waits: a
// packet is some 1.3 KB, the most (a packet, the reset check that finds a
// reset, and the bring-up after it up to the trim pause) some 11 KB. The
// stream then never writes out part of a line by itself.
static char stdout_buffer[64 * 1024];

int main(void) {
    // Standard output is written out once per wait, not once per line: a
    // received packet is some 70 lines, and a write() for each, between the
    // busy line's fall and the next receive strobe, would keep the receiver
    // deaf to the next packet. The program flushes just before every wait (the
    // busy line, the bring-up polls and pause, the error state), so whenever
    // it waits the log is complete and ends at a whole line.
    setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);

    if (!bcm2835_init()) {
        puts("BCM2835 初始化失敗！");
        return 1;
    }
    bcm2835_gpio_fsel(kBusyPin, BCM2835_GPIO_FSEL_INPT);
    bcm2835_gpio_set_pud(kBusyPin, BCM2835_GPIO_PUD_DOWN);
    if (!bcm2835_spi_begin()) {
        puts("bcm2835_SPI_啟動失敗");
        return 1;
    }
    bcm2835_spi_setBitOrder(BCM2835_SPI_BIT_ORDER_MSBFIRST);
    bcm2835_spi_setDataMode(BCM2835_SPI_MODE0);
    bcm2835_spi_setClockDivider(BCM2835_SPI_CLOCK_DIVIDER_256);
    bcm2835_spi_chipSelect(BCM2835_SPI_CS0);
    bcm2835_spi_setChipSelectPolarity(BCM2835_SPI_CS0, LOW);
    bcm2835_delay(kStartupPauseMs);

    if (Flag_MASTER != 0) {
        TransmitterLoop();
    }
    ReceiverLoop();
}
