// The floor of the receiver's work per packet: the same lines as the
// program prints for one received packet, with the same calls and formats
// and the same fully buffered standard output, written out once per packet
// where the program waits for the busy line, and nothing else. The
// benchmark sets the program's instructions per packet against these.
//
// k2780-bench-floor N   (prints N packets)
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "k2780.h"

int main(int argc, char** argv) {
    static char stdout_buffer[64 * 1024];
    setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    const unsigned long n = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1000;
    // Read through volatile, as the program reads them off the bus.
    volatile uint8_t lvr = 0x80;
    uint16_t count = 0;
    for (unsigned long p = 0; p < n; p++) {
        printf("Read Address:0x%02X", 0x67);
        printf(",Value:0x%02X\n", lvr);
        printf("Send CMD:0x%02X\n", 0xC0);
        puts("Receiving Rx Data");
        fflush(stdout);
        printf("Send CMD:0x%02X\n", 0xF0);
        for (unsigned k = 0; k < RF_PACKET_LEN; k++) {
            const volatile uint8_t* b = &PN9_Tab[k];
            printf("Received Data:0x%02X\n", *b);
        }
        count++;
        printf("Finish RX %u Data Packet\n", static_cast<unsigned>(count));
    }
    return 0;
}
