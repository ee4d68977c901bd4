// A program of the tests' own, linked with the real bcm2835 library: it sets
// up GPIO 4 and SPI0 as the link test does, with one setting wrong (named by
// its argument), and clocks one frame. "right" gets everything right;
// "narrow_access" too, reading SPI0's CS a byte and a halfword at a time;
// "compiled_forms" too, touching CLK and DLEN with the instruction forms
// compilers emit for plain register code (read-modify-write and flags on
// x86-64, pre- and post-index and unscaled offsets on aarch64), each twice:
// the first time on the trap path, then where it is patched, as a call;
// "patched_elsewhere" too, with sites that reach ordinary memory once patched;
// "own_segv_handler" too, with a SIGSEGV handler of its own that catches
// its own fault afterwards; "two_threads" too, with two threads reading and
// writing registers at once.
#include <bcm2835.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// CLK holds 256 here. Returns what went wrong, or nothing.
__attribute__((noinline)) std::string compiled_forms(volatile uint32_t* spi0) {
    std::string wrong;
    auto expect = [&](const char* what, unsigned long got, unsigned long want) {
        if (got != want) {
            wrong += std::string(" ") + what + "=" + std::to_string(got);
        }
    };
#if defined(__x86_64__)
    volatile uint32_t* clk = spi0 + 2;
    unsigned char nz = 0, eq = 0, below = 0;
    uint32_t zx = 0, orred = 1;
    asm volatile("orl $0x100, (%0)" : : "r"(clk) : "cc", "memory");
    asm volatile("andl $0xffff, (%0)" : : "r"(clk) : "cc", "memory");
    asm volatile("testl $0x100, (%1); setnz %0" : "=q"(nz) : "r"(clk) : "cc", "memory");
    asm volatile("cmpl $256, (%1); sete %0" : "=q"(eq) : "r"(clk) : "cc", "memory");
    asm volatile("cmpl $257, (%1); setb %0" : "=q"(below) : "r"(clk) : "cc", "memory");
    asm volatile("movzwl (%1), %0" : "=r"(zx) : "r"(clk) : "memory");
    asm volatile("orl (%1), %0" : "+r"(orred) : "r"(clk) : "cc", "memory");
    expect("clk", *clk, 256);
    expect("testl", nz, 1);
    expect("cmpl-equal", eq, 1);
    expect("cmpl-below", below, 1);
    expect("movzwl", zx, 256);
    expect("or-into-register", orred, 257);
#elif defined(__aarch64__)
    volatile uint32_t* clk = spi0 + 2;
    uint64_t p = reinterpret_cast<uint64_t>(clk);
    uint32_t post = 0, pre = 0, unscaled = 0, half = 0, byte = 0, back = 0;
    asm volatile("ldr %w0, [%1], #4" : "=&r"(post), "+r"(p) : : "memory");   // CLK, to DLEN
    asm volatile("ldr %w0, [%1, #-4]!" : "=&r"(pre), "+r"(p) : : "memory");  // CLK, back
    asm volatile("ldur %w0, [%1, #4]" : "=r"(unscaled) : "r"(p) : "memory"); // DLEN
    asm volatile("str %w1, [%0, #4]!" : "+r"(p) : "r"(pre) : "memory");      // DLEN = 256
    asm volatile("ldr %w0, [%1], #-4" : "=&r"(back), "+r"(p) : : "memory");  // DLEN, to CLK
    asm volatile("stur %w1, [%0, #4]" : : "r"(p), "r"(unscaled) : "memory"); // DLEN as it was
    asm volatile("ldrh %w0, [%1]" : "=r"(half) : "r"(p) : "memory");
    asm volatile("ldrb %w0, [%1, #1]" : "=r"(byte) : "r"(p) : "memory");
    expect("post-index", post, 256);
    expect("pre-index", pre, 256);
    expect("writeback", p, reinterpret_cast<uint64_t>(clk));
    expect("str-pre-index", back, 256);
    expect("dlen", spi0[3], unscaled);
    expect("ldrh", half, 256);
    expect("ldrb", byte, 1);
#endif
    return wrong;
}

// One load and one store site, reached with a register's address and then
// with ordinary memory's: a patched site does the access for real there.
__attribute__((noinline)) uint32_t load_word(const volatile uint32_t* p) {
    return *p;
}
__attribute__((noinline)) void store_word(volatile uint32_t* p, uint32_t v) {
    *p = v;
}

volatile uint32_t g_plain_word = 0x12345678;

std::string patched_elsewhere(volatile uint32_t* spi0) {
    std::string wrong;
    for (int i = 0; i < 2; ++i) {
        store_word(spi0 + 3, 7); // DLEN
        if (load_word(spi0 + 3) != 7) {
            wrong += " dlen";
        }
    }
    store_word(&g_plain_word, 0xCAFE0000u | load_word(&g_plain_word) >> 16);
    if (g_plain_word != 0xCAFE1234u || load_word(&g_plain_word) != 0xCAFE1234u) {
        wrong += " plain";
    }
    return wrong;
}

// The program's own SIGSEGV handler: it must still see its own faults,
// and the register accesses must still work.
sigjmp_buf g_fault;
void on_own_fault(int) {
    siglongjmp(g_fault, 1);
}

// Two threads, each writing DLEN and reading it back, at once: each sees
// what the model holds, one access at a time.
std::string two_threads(volatile uint32_t* spi0) {
    std::atomic<int> wrong{0};
    auto work = [&](uint32_t mark) {
        for (uint32_t i = 0; i < 2000; ++i) {
            bcm2835_peri_write(spi0 + 3, mark | (i & 0xff));
            if ((bcm2835_peri_read(spi0 + 3) & 0xff00) == 0) {
                ++wrong;
            }
            if (bcm2835_peri_read(spi0 + 2) != 256) { // CLK
                ++wrong;
            }
        }
    };
    std::thread other(work, 0x100);
    work(0x200);
    other.join();
    return wrong == 0 ? "" : " " + std::to_string(wrong.load()) + " wrong";
}

} // namespace

int main(int argc, char** argv) {
    const char* wrong = argc > 1 ? argv[1] : "right";
    auto is = [&](const char* name) { return std::strcmp(wrong, name) == 0; };
    if (is("own_segv_handler")) {
        struct sigaction sa {};
        sa.sa_handler = on_own_fault;
        sigaction(SIGSEGV, &sa, nullptr);
    }
    if (!bcm2835_init()) {
        std::puts("init failed");
        return 1;
    }
    bcm2835_gpio_fsel(4, is("busy_output") ? BCM2835_GPIO_FSEL_OUTP : BCM2835_GPIO_FSEL_INPT);
    if (is("busy_pull_up")) {
        bcm2835_gpio_set_pud(4, BCM2835_GPIO_PUD_UP);
    } else if (is("busy_other_board_pull")) {
        // The pull registers of the board this is not.
        volatile uint32_t* gpio = bcm2835_regbase(BCM2835_REGBASE_GPIO);
        if (bcm2835_peripherals_base == 0xfe000000) {
            bcm2835_peri_write(gpio + BCM2835_GPPUD / 4, BCM2835_GPIO_PUD_DOWN);
            bcm2835_peri_write(gpio + BCM2835_GPPUDCLK0 / 4, 1u << 4);
        } else {
            bcm2835_peri_write(gpio + BCM2835_GPPUPPDN0 / 4, 2u << 8);
        }
    } else if (is("pull_no_waits")) {
        // A Pi 3's sequence, without its waits.
        volatile uint32_t* gpio = bcm2835_regbase(BCM2835_REGBASE_GPIO);
        bcm2835_peri_write(gpio + BCM2835_GPPUD / 4, BCM2835_GPIO_PUD_DOWN);
        bcm2835_peri_write(gpio + BCM2835_GPPUDCLK0 / 4, 1u << 4);
        bcm2835_peri_write(gpio + BCM2835_GPPUD / 4, 0);
        bcm2835_peri_write(gpio + BCM2835_GPPUDCLK0 / 4, 0);
    } else if (!is("busy_no_pull")) {
        bcm2835_gpio_set_pud(4, BCM2835_GPIO_PUD_DOWN);
    }
    std::printf("busy line %u\n", static_cast<unsigned>(bcm2835_gpio_lev(4)));
    if (!bcm2835_spi_begin()) {
        std::puts("spi_begin failed");
        return 1;
    }
    unsigned pin = 0;
    if (std::sscanf(wrong, "gpio%u_input", &pin) == 1) {
        bcm2835_gpio_fsel(static_cast<uint8_t>(pin), BCM2835_GPIO_FSEL_INPT);
    }
    bcm2835_spi_setBitOrder(BCM2835_SPI_BIT_ORDER_MSBFIRST);
    bcm2835_spi_setDataMode(is("mode1")   ? BCM2835_SPI_MODE1
                            : is("mode2") ? BCM2835_SPI_MODE2
                                          : BCM2835_SPI_MODE0);
    bcm2835_spi_setClockDivider(is("divider128")   ? BCM2835_SPI_CLOCK_DIVIDER_128
                                : is("divider512") ? BCM2835_SPI_CLOCK_DIVIDER_512
                                                   : BCM2835_SPI_CLOCK_DIVIDER_256);
    bcm2835_spi_chipSelect(is("cs1") ? BCM2835_SPI_CS1 : BCM2835_SPI_CS0);
    bcm2835_spi_setChipSelectPolarity(BCM2835_SPI_CS0, is("cs_high") ? HIGH : LOW);
    bcm2835_spi_setChipSelectPolarity(BCM2835_SPI_CS1, LOW);
    if (is("narrow_access")) {
        volatile uint8_t* cs = reinterpret_cast<volatile uint8_t*>(bcm2835_spi0);
        volatile uint16_t* status = reinterpret_cast<volatile uint16_t*>(bcm2835_spi0) + 1;
        std::printf("cs %02X %04X\n", static_cast<unsigned>(cs[1]), static_cast<unsigned>(*status));
    } else if (is("compiled_forms")) {
        std::string wrong = compiled_forms(bcm2835_spi0);
        wrong += compiled_forms(bcm2835_spi0);
        std::printf("forms %s\n", wrong.empty() ? "ok" : wrong.c_str());
    } else if (is("patched_elsewhere")) {
        const std::string wrong = patched_elsewhere(bcm2835_spi0);
        std::printf("elsewhere %s\n", wrong.empty() ? "ok" : wrong.c_str());
    } else if (is("two_threads")) {
        const std::string wrong = two_threads(bcm2835_spi0);
        std::printf("threads %s\n", wrong.empty() ? "ok" : wrong.c_str());
    } else if (is("narrow_store")) {
        reinterpret_cast<volatile uint8_t*>(bcm2835_spi0 + BCM2835_SPI0_CLK / 4)[0] = 1;
    } else if (is("wide_access")) {
        volatile uint64_t* cs = reinterpret_cast<volatile uint64_t*>(bcm2835_spi0);
        std::printf("%llu\n", static_cast<unsigned long long>(*cs));
    }
    if (is("spi_end")) {
        uint8_t first[2] = {0x46, 0x00};
        bcm2835_spi_transfern(reinterpret_cast<char*>(first), sizeof first);
        bcm2835_spi_end();
    }
    uint8_t frame[3] = {0x46, 0x00, 0x00};
    bcm2835_spi_transfern(reinterpret_cast<char*>(frame), sizeof frame);
    std::printf("frame %02X %02X %02X\n", frame[0], frame[1], frame[2]);
    if (is("own_segv_handler")) {
        if (sigsetjmp(g_fault, 1) == 0) {
            *static_cast<volatile int*>(nullptr) = 1;
        }
        std::puts("own fault caught");
    }
    return 0;
}
