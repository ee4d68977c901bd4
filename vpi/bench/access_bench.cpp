// The cost of one register access on the virtual Pi against a bare signal
// round trip, measured in the same process kind:
//   k2780-vpi-access-bench bare N   a load from a page without access
//                                   rights, N times, each stepped past by
//                                   a handler that does nothing else
//   k2780-vpi-access-bench vpi N    N reads of GPLEV0 through the real
//                                   bcm2835 library (run on the virtual Pi)
// Prints the nanoseconds per access.
#include <bcm2835.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <ucontext.h>

namespace {

double now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void step_past(int, siginfo_t*, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    uc->uc_mcontext.gregs[REG_RAX] = 0;
    uc->uc_mcontext.gregs[REG_RIP] += 2; // mov (%rdi),%eax
#elif defined(__aarch64__)
    uc->uc_mcontext.regs[0] = 0;
    uc->uc_mcontext.pc += 4; // ldr w0, [x0]
#endif
}

uint32_t load(const volatile uint32_t* p) {
    uint32_t v;
#if defined(__x86_64__)
    asm volatile("mov (%1), %0" : "=a"(v) : "D"(p) : "memory");
#elif defined(__aarch64__)
    register const volatile uint32_t* x0 asm("x0") = p;
    register uint32_t w0 asm("w0");
    asm volatile("ldr w0, [x0]" : "=r"(w0) : "r"(x0) : "memory");
    v = w0;
#endif
    return v;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s bare|vpi N\n", argv[0]);
        return 2;
    }
    const long n = std::atol(argv[2]);
    double begin = 0, end = 0;
    if (std::strcmp(argv[1], "bare") == 0) {
        struct sigaction sa {};
        sa.sa_sigaction = step_past;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &sa, nullptr);
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        const auto* p = static_cast<const volatile uint32_t*>(page);
        begin = now_ns();
        for (long i = 0; i < n; ++i) {
            (void)load(p);
        }
        end = now_ns();
    } else {
        if (!bcm2835_init()) {
            return 1;
        }
        bcm2835_gpio_fsel(4, BCM2835_GPIO_FSEL_INPT);
        bcm2835_gpio_set_pud(4, BCM2835_GPIO_PUD_DOWN);
        volatile uint32_t* lev = bcm2835_regbase(BCM2835_REGBASE_GPIO) + BCM2835_GPLEV0 / 4;
        begin = now_ns();
        for (long i = 0; i < n; ++i) {
            (void)bcm2835_peri_read_nb(lev);
        }
        end = now_ns();
    }
    std::printf("%.0f\n", (end - begin) / static_cast<double>(n));
    return 0;
}
