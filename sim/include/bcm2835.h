// The bcm2835 calls that the link test makes, with the signatures and
// constants of the library's release 1.71, implemented by the simulated Pi.
#ifndef BCM2835_H
#define BCM2835_H

#include <stdint.h>

// Lets the program compile as if against the real library, while C linkage binds its calls to the
// simulation's definitions. bcm2835_init comes first, then bcm2835_spi_begin, then all five SPI
// settings in whatever order, before the first transfer; a transfer made too early ends the run as
// misuse.
#define BCM2835_VERSION 10071

#define HIGH 0x1
#define LOW 0x0

enum bcm2835FunctionSelect { BCM2835_GPIO_FSEL_INPT = 0x00, BCM2835_GPIO_FSEL_OUTP = 0x01 };
enum bcm2835PUDControl {
    BCM2835_GPIO_PUD_OFF = 0x00,
    BCM2835_GPIO_PUD_DOWN = 0x01,
    BCM2835_GPIO_PUD_UP = 0x02
};
enum RPiGPIOPin { RPI_BPLUS_GPIO_J8_07 = 4 };
// Of the bit orders, modes and chip selects declared here, the simulation accepts only MSBFIRST,
// MODE0 and CS0.
enum bcm2835SPIBitOrder { BCM2835_SPI_BIT_ORDER_LSBFIRST = 0, BCM2835_SPI_BIT_ORDER_MSBFIRST = 1 };
enum bcm2835SPIMode {
    BCM2835_SPI_MODE0 = 0,
    BCM2835_SPI_MODE1 = 1,
    BCM2835_SPI_MODE2 = 2,
    BCM2835_SPI_MODE3 = 3
};
enum bcm2835SPIChipSelect {
    BCM2835_SPI_CS0 = 0,
    BCM2835_SPI_CS1 = 1,
    BCM2835_SPI_CS2 = 2,
    BCM2835_SPI_CS_NONE = 3
};
enum bcm2835SPIClockDivider {
    BCM2835_SPI_CLOCK_DIVIDER_256 = 256,
};

#ifdef __cplusplus
extern "C" {
#endif

extern int bcm2835_init(void);
extern void bcm2835_gpio_fsel(uint8_t pin, uint8_t mode);
extern void bcm2835_gpio_set_pud(uint8_t pin, uint8_t pud);
// Needs bcm2835_gpio_fsel to have made the pin an input first.
extern uint8_t bcm2835_gpio_lev(uint8_t pin);
extern int bcm2835_spi_begin(void);
extern void bcm2835_spi_setBitOrder(uint8_t order);
extern void bcm2835_spi_setClockDivider(uint16_t divider);
extern void bcm2835_spi_setDataMode(uint8_t mode);
extern void bcm2835_spi_chipSelect(uint8_t cs);
extern void bcm2835_spi_setChipSelectPolarity(uint8_t cs, uint8_t active);
extern uint8_t bcm2835_spi_transfer(uint8_t value);
// The received bytes overwrite buf, whereas bcm2835_spi_writenb discards them.
extern void bcm2835_spi_transfern(char* buf, uint32_t len);
extern void bcm2835_spi_writenb(const char* buf, uint32_t len);
extern void bcm2835_delay(unsigned int millis);
extern void bcm2835_delayMicroseconds(uint64_t micros);

#ifdef __cplusplus
}
#endif

#endif
