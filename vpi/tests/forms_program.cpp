// A program of the tests' own, built with gcc and with clang at -O0 to -O3:
// plain C++ accesses to SPI0's CLK and DLEN (volatile, atomic, wider and
// narrower than a register, read-modify-write), whose instructions the
// compiler chooses. Each check runs twice, the first time on the trap path,
// then where the site is patched. Prints "forms ok", or what came out wrong.
#include <bcm2835.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

char g_wrong[512];

void expect(const char* what, unsigned long long got, unsigned long long want) {
    if (got != want) {
        const size_t n = std::strlen(g_wrong);
        std::snprintf(g_wrong + n, sizeof g_wrong - n, " %s=%llx", what, got);
    }
}

struct Pair {
    uint32_t a, b;
};

// The register pair CLK, DLEN: CLK holds 256, DLEN 5 on entry and on return.
__attribute__((noinline)) void check(volatile uint32_t* clk, volatile uint32_t* dlen) {
    // Sign-extending (movslq, ldrsw) and 64-bit (mov, ldr x) loads.
    const int64_t wide = *reinterpret_cast<volatile int32_t*>(clk);
    expect("sign-extended", static_cast<unsigned long long>(wide), 256);
    const uint64_t both = *reinterpret_cast<volatile uint64_t*>(clk);
    expect("64-bit", both, 256 | uint64_t{5} << 32);
    *reinterpret_cast<volatile uint64_t*>(clk) = 256 | uint64_t{7} << 32;
    expect("64-bit store", *dlen, 7);
    const Pair pair = {clk[0], clk[1]};
    expect("pair", pair.a | uint64_t{pair.b} << 32, 256 | uint64_t{7} << 32);
    // A byte of CLK (movzbl, mov to a byte register, ldrb).
    expect("byte", reinterpret_cast<volatile uint8_t*>(clk)[1], 1);
    // Atomic accesses: a sequentially consistent store (xchg, stlr), an
    // acquire load (mov, ldar).
    __atomic_store_n(const_cast<uint32_t*>(dlen), 5u, __ATOMIC_SEQ_CST);
    expect("acquire", __atomic_load_n(const_cast<uint32_t*>(dlen), __ATOMIC_ACQUIRE), 5);
    __atomic_store_n(const_cast<uint32_t*>(dlen), 6u, __ATOMIC_RELEASE);
    // Read-modify-write of a volatile register (the ALU forms with a memory
    // operand, where the compiler takes them).
    *dlen ^= 3;
    expect("xor", *dlen, 5);
    *dlen += 3;
    expect("add", *dlen, 8);
    *dlen |= 0x100;
    expect("or", *dlen, 0x108);
    *dlen &= 0xff;
    expect("and", *dlen, 8);
    *dlen -= 3;
    expect("sub", *dlen, 5);
#if defined(__x86_64__)
    // Atomic read-modify-writes (lock or, lock xadd, lock cmpxchg). On
    // aarch64 these are exclusive loads and stores, which device memory
    // does not promise to honour: not used there.
    uint32_t* d = const_cast<uint32_t*>(dlen);
    __atomic_fetch_or(d, 0x10u, __ATOMIC_RELAXED);
    expect("lock or", *dlen, 0x15);
    expect("lock xadd", __atomic_fetch_add(d, 1u, __ATOMIC_SEQ_CST), 0x15);
    uint32_t want = 0x16;
    expect("lock cmpxchg",
           __atomic_compare_exchange_n(d, &want, 5u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST), 1);
    expect("cmpxchg result", *dlen, 5);
#endif
}

} // namespace

int main() {
    if (!bcm2835_init() || !bcm2835_spi_begin()) {
        std::puts("no SPI");
        return 1;
    }
    bcm2835_spi_setClockDivider(BCM2835_SPI_CLOCK_DIVIDER_256);
    volatile uint32_t* clk = bcm2835_spi0 + BCM2835_SPI0_CLK / 4;
    volatile uint32_t* dlen = bcm2835_spi0 + BCM2835_SPI0_DLEN / 4;
    bcm2835_peri_write(dlen, 5);
    check(clk, dlen);
    check(clk, dlen);
    std::printf("forms %s\n", g_wrong[0] ? g_wrong : "ok");
    return 0;
}
