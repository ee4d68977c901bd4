// The virtual Pi's preloaded library. It answers the few C library calls the
// bcm2835 library makes to find and map the Pi's peripherals: the device
// tree's ranges, /dev/mem or /dev/gpiomem, mmap, the effective user id and
// nanosleep. The peripheral block is mapped without access rights, so every
// register access faults; the SIGSEGV handler decodes the faulting load or
// store, carries it out on the register model and steps past it.
//
// k2780-virtual-pi starts the program through the loader with this library
// preloaded; its constructor reports through an inherited descriptor before
// the program's main, so the launcher knows the program is not running
// without it. The program's children inherit it through LD_PRELOAD but find
// no report to make: there it stays inactive, answering nothing, and only
// refuses opens of the Pi's real devices (/dev/mem, /dev/gpiomem, SPI and
// GPIO character devices), so that nothing under the virtual Pi reaches real
// hardware. It never writes to the program's standard output; its lines go
// to standard error, beginning "sim: ".
#include "access_decoder.h"
#include "peripherals/board.h"
#include "run_control.h"
#include "site_patch.h"
#include "vpi_host.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

using namespace k2780vpi;

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using FopenFn = FILE* (*)(const char*, const char*);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);
using CloseFn = int (*)(int);
using GeteuidFn = uid_t (*)();
using NanosleepFn = int (*)(const timespec*, timespec*);

template <typename Fn> Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

enum class Device { kNone, kMem, kGpiomem };

struct Region {
    uintptr_t start = 0;
    size_t size = 0;
    Device device = Device::kNone;
};

constexpr char kRangesPath[] = "/proc/device-tree/soc/ranges";

struct Preload {
    bool active = false; // the launcher set us up
    bool unprivileged = false;
    Board board = Board::kPi3;
    std::array<uint8_t, 16> ranges{};
    int mem_fd = -1, gpiomem_fd = -1;
    Region region;
    int report_fd = -1;  // the launcher's socket
    bool looked = false; // the program looked for the peripherals
    bool started = false;
    unsigned long traps = 0, patched_accesses = 0;
};

Preload g;

bool in_region(uintptr_t address) {
    return g.region.size != 0 && address >= g.region.start &&
           address < g.region.start + g.region.size;
}

// The run starts at the program's first call the library answers, not at
// the constructor: handlers registered with on_exit from then on run before
// the loader's destructors of this library, so the summary at the
// program's own exit still finds the run.
Host& run() {
    if (!g.started) {
        g.started = true;
        host().start(g.board);
    }
    return host();
}

[[noreturn]] void fail_start(const std::string& what) {
    std::fprintf(stderr, "sim: virtual Pi: %s\n", what.c_str());
    _exit(6);
}

Board board_from_env() {
    const char* b = std::getenv("K2780_VPI_BOARD");
    // The launcher always names one; pi3 is every tool's default.
    if (b == nullptr || std::strcmp(b, "pi3") == 0) {
        return Board::kPi3;
    }
    if (std::strcmp(b, "pi4") == 0) {
        return Board::kPi4;
    }
    fail_start(std::string("unknown board '") + b + "'");
}

std::string hex_bytes(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

[[noreturn]] void refuse_access(const uint8_t* pc, size_t n, uintptr_t address) {
    char where[96];
    std::snprintf(where, sizeof where, " at pc %p, address 0x%lx", static_cast<const void*>(pc),
                  static_cast<unsigned long>(address));
    run().misuse("an access to the peripherals the virtual Pi cannot decode: instruction bytes " +
                 hex_bytes(pc, n) + where);
    _exit(5); // misuse() does not return
}

// Carries out one decoded access of `width` bytes at `address` within the
// mapped block; a load returns the value, zero-extended.
uint32_t carry_out(uintptr_t address, unsigned width, bool store, uint32_t value) {
    const uint32_t offset = static_cast<uint32_t>(address - g.region.start);
    // /dev/gpiomem maps the GPIO block alone, at offset 0.
    const uint32_t block_offset =
        g.region.device == Device::kGpiomem ? kGpioBlock + offset : offset;
    if (g.region.device == Device::kGpiomem && offset >= kBlockSize) {
        run().misuse("an access beyond the GPIO block through /dev/gpiomem, " +
                     describe_offset(offset));
    }
    PiBoard& board = run().board();
    run().before_access();
    uint32_t v = 0;
    if (store) {
        board.write(block_offset, width, value);
    } else {
        v = board.read(block_offset, width);
    }
    run().after_access();
    return v;
}

// An access of up to 8 bytes: a doubleword is two word accesses, the lower
// address first (the peripherals take 32 bits at a time).
uint64_t carry_out_wide(uintptr_t address, unsigned width, bool store, uint64_t value) {
    if (width <= 4) {
        return carry_out(address, width, store, static_cast<uint32_t>(value));
    }
    const uint64_t low = carry_out(address, 4, store, static_cast<uint32_t>(value));
    const uint64_t high = carry_out(address + 4, 4, store, static_cast<uint32_t>(value >> 32));
    return low | high << 32;
}

// One access at a time: the model is one Pi's, and a second thread's
// access waits for the first's to be carried out.
std::mutex g_access_lock;

#if defined(__x86_64__)
// The general registers in encoding order, as gregs indexes.
constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

void on_segv_x86_64(ucontext_t* uc, uintptr_t address) {
    uint8_t* pc = reinterpret_cast<uint8_t*>(uc->uc_mcontext.gregs[REG_RIP]);
    const long page = sysconf(_SC_PAGESIZE);
    const size_t to_page_end = page - (reinterpret_cast<uintptr_t>(pc) % page);
    auto decoded = decode_x86_64(pc, to_page_end < 15 ? to_page_end : 15);
    if (!decoded && to_page_end < 15) {
        decoded = decode_x86_64(pc, 15); // an instruction across the page end
    }
    if (!decoded) {
        refuse_access(pc, to_page_end < 8 ? to_page_end : 8, address);
    }
    const X86Access& a = *decoded;
    uint64_t regs[16];
    for (int i = 0; i < 16; ++i) {
        regs[i] = static_cast<uint64_t>(uc->uc_mcontext.gregs[kGreg[i]]);
    }
    if (x86_address(a, regs) != address || address % a.width != 0) {
        refuse_access(pc, a.length, address);
    }
    std::lock_guard<std::mutex> hold(g_access_lock);
    greg_t& reg = uc->uc_mcontext.gregs[kGreg[a.reg]];
    auto set_reg = [&](uint64_t v) {
        reg = static_cast<greg_t>(x86_register_result(a, static_cast<uint64_t>(reg), v));
    };
    uint64_t other = x86_register_operand(a, regs);
    if (a.immediate) {
        // A 64-bit store's imm32 is sign-extended.
        other = a.width == 8
                    ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a.imm)))
                    : a.imm;
    }
    uint64_t eflags = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_EFL]);
    switch (a.op) {
    case X86Op::kLoad: {
        const uint64_t m = carry_out_wide(address, a.width, false, 0);
        set_reg(a.sign_extend ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(m)))
                              : m);
        break;
    }
    case X86Op::kStore:
        carry_out_wide(address, a.width, true, other);
        break;
    case X86Op::kXchg: {
        const uint64_t m = carry_out_wide(address, a.width, false, 0);
        carry_out_wide(address, a.width, true, other);
        set_reg(m);
        break;
    }
    case X86Op::kXadd: {
        const uint32_t m = carry_out(address, a.width, false, 0);
        carry_out(address, a.width, true, x86_alu(a, m, static_cast<uint32_t>(other), &eflags));
        set_reg(m);
        break;
    }
    case X86Op::kCmpxchg: {
        // Against eax: equal, m takes the register; else eax takes m.
        const uint32_t eax = static_cast<uint32_t>(regs[0]);
        const uint32_t m = carry_out(address, a.width, false, 0);
        x86_alu(a, m, eax, &eflags);
        if (m == eax) {
            carry_out(address, a.width, true, static_cast<uint32_t>(other));
        } else {
            uc->uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(m);
        }
        break;
    }
    default: {
        // or, and, xor, add, sub: a read and a write of the register (or a
        // read into the program's register); test, cmp: a read, for the flags.
        const uint32_t m = carry_out(address, a.width, false, 0);
        const uint32_t result = x86_alu(a, m, static_cast<uint32_t>(other), &eflags);
        if (a.op != X86Op::kTest && a.op != X86Op::kCmp) {
            if (a.to_register) {
                set_reg(result);
            } else {
                carry_out(address, a.width, true, result);
            }
        }
        break;
    }
    }
    uc->uc_mcontext.gregs[REG_EFL] = static_cast<greg_t>(eflags);
    uc->uc_mcontext.gregs[REG_RIP] += a.length;
}
#elif defined(__aarch64__)
// The value of register r (31: the zero register) as an access of `width`
// bytes stores it.
uint64_t a64_store_value(const uint64_t* x, unsigned r, unsigned width) {
    const uint64_t v = r == 31 ? 0 : x[r];
    return width >= 8 ? v : v & ((uint64_t{1} << (8 * width)) - 1);
}

void a64_set(uint64_t* x, unsigned r, const A64Access& a, uint64_t value) {
    if (r != 31) {
        x[r] = a64_load_result(a, value);
    }
}

// Carries out a decoded access to `address` on the registers x0 to x30 and
// the stack pointer: a load's registers, a base written back. `access`
// does one register's access, in the block or for real.
template <typename Access>
void a64_execute(const A64Access& a, uint64_t* x, uint64_t* sp, uintptr_t address, Access access) {
    const unsigned regs[2] = {a.rt, a.rt2};
    for (unsigned i = 0; i < (a.pair ? 2u : 1u); ++i) {
        const uintptr_t at = address + i * a.width;
        if (a.store) {
            access(at, a.width, true, a64_store_value(x, regs[i], a.width));
        } else {
            a64_set(x, regs[i], a, access(at, a.width, false, 0));
        }
    }
    if (a.writeback()) {
        const uint64_t base = a64_writeback_value(a, x, *sp);
        if (a.rn == 31) {
            *sp = base;
        } else {
            x[a.rn] = base;
        }
    }
}

void a64_carry_out(const A64Access& a, uint64_t* x, uint64_t* sp, uintptr_t address) {
    std::lock_guard<std::mutex> hold(g_access_lock);
    a64_execute(a, x, sp, address, carry_out_wide);
}

// A patched site reached with an address outside the block: the access it
// stands for, done for real (a bad address faults here as it would have
// there).
uint64_t real_access(uintptr_t address, unsigned width, bool store, uint64_t value) {
    switch (width) {
    case 1:
        if (!store) {
            return *reinterpret_cast<const volatile uint8_t*>(address);
        }
        *reinterpret_cast<volatile uint8_t*>(address) = static_cast<uint8_t>(value);
        return 0;
    case 2:
        if (!store) {
            return *reinterpret_cast<const volatile uint16_t*>(address);
        }
        *reinterpret_cast<volatile uint16_t*>(address) = static_cast<uint16_t>(value);
        return 0;
    case 4:
        if (!store) {
            return *reinterpret_cast<const volatile uint32_t*>(address);
        }
        *reinterpret_cast<volatile uint32_t*>(address) = static_cast<uint32_t>(value);
        return 0;
    default:
        if (!store) {
            return *reinterpret_cast<const volatile uint64_t*>(address);
        }
        *reinterpret_cast<volatile uint64_t*>(address) = value;
        return 0;
    }
}

// A patched site's stub: the same access as the trap carries out. Its base
// is never the stack pointer (such sites stay on the trap path).
void on_patched_access(const PatchedSite& site, uint64_t* x) {
    ++g.patched_accesses;
    const A64Access& a = site.access;
    uint64_t sp = 0;
    const uintptr_t address = a64_address(a, x, sp);
    if (!in_region(address)) {
        // Acquire and release as the instruction has them.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        a64_execute(a, x, &sp, address, real_access);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        return;
    }
    if (address % a.width != 0) {
        refuse_access(reinterpret_cast<const uint8_t*>(site.pc), 4, address);
    }
    a64_carry_out(a, x, &sp, address);
}

void on_segv_aarch64(ucontext_t* uc, uintptr_t address) {
    auto* pc = reinterpret_cast<uint8_t*>(uc->uc_mcontext.pc);
    uint32_t insn;
    std::memcpy(&insn, pc, 4);
    auto decoded = decode_aarch64(insn);
    if (!decoded) {
        refuse_access(pc, 4, address);
    }
    const A64Access& a = *decoded;
    uint64_t x[31];
    for (int i = 0; i < 31; ++i) {
        x[i] = uc->uc_mcontext.regs[i];
    }
    uint64_t sp = uc->uc_mcontext.sp;
    if (a64_address(a, x, sp) != address || address % a.width != 0) {
        refuse_access(pc, 4, address);
    }
    a64_carry_out(a, x, &sp, address);
    for (int i = 0; i < 31; ++i) {
        uc->uc_mcontext.regs[i] = x[i];
    }
    uc->uc_mcontext.sp = sp;
    uc->uc_mcontext.pc += 4;
    // From now on this site is a call, unless it is addressed through the
    // stack pointer (the stub itself lives on the stack).
    if (a.rn != 31) {
        patch_site(reinterpret_cast<uint64_t>(pc), a, on_patched_access);
    }
}
#else
#error "the virtual Pi decodes x86-64 and aarch64 only"
#endif

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);

int real_sigaction(int signum, const struct sigaction* act, struct sigaction* old) {
    static const SigactionFn real = next<SigactionFn>("sigaction");
    return real(signum, act, old);
}

// The SIGSEGV action the program asked for: the virtual Pi's handler stays,
// and hands it every fault outside the peripherals.
struct sigaction g_program_segv = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    return sa;
}();

void on_segv(int signum, siginfo_t* info, void* context) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (!in_region(address)) {
        // Not ours: the program's own fault, for its handler or with the
        // default action (an ignored fault would only come back).
        const struct sigaction program = g_program_segv;
        if (program.sa_handler == SIG_DFL || program.sa_handler == SIG_IGN) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            real_sigaction(SIGSEGV, &dfl, nullptr);
            return;
        }
        if (program.sa_flags & SA_RESETHAND) {
            g_program_segv = {};
            g_program_segv.sa_handler = SIG_DFL;
        }
        if (program.sa_flags & SA_SIGINFO) {
            program.sa_sigaction(signum, info, context);
        } else {
            program.sa_handler(signum);
        }
        return;
    }
    ++g.traps;
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    on_segv_x86_64(uc, address);
#else
    on_segv_aarch64(uc, address);
#endif
}

// The devices of a console program, by their fixed numbers: null, zero,
// full, random, urandom; tty, console, ptmx; the pseudo-terminals.
bool is_console_device(unsigned maj, unsigned min) {
    return (maj == 1 && (min == 3 || min == 5 || min == 7 || min == 8 || min == 9)) ||
           (maj == 5 && min <= 2) || (maj >= 136 && maj <= 143);
}

// The Pi's real devices: /dev/mem, /dev/kmem and /dev/port by their numbers,
// the others by the kernel's name for them. A character device whose name
// cannot be found (no /sys/dev/char) is taken for one, but a console's.
bool is_pi_hardware(const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) {
        return false;
    }
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    if (maj == 1 && (min == 1 || min == 2 || min == 4)) {
        return true;
    }
    if (is_console_device(maj, min)) {
        return false;
    }
    char uevent[64];
    std::snprintf(uevent, sizeof uevent, "/sys/dev/char/%u:%u/uevent", maj, min);
    static const OpenFn real_open = next<OpenFn>("open");
    const int fd = real_open(uevent, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    char text[512];
    const ssize_t n = read(fd, text, sizeof text - 1);
    next<CloseFn>("close")(fd);
    text[n > 0 ? n : 0] = '\0';
    const char* name = std::strstr(text, "DEVNAME=");
    if (name == nullptr) {
        return true;
    }
    name += 8;
    for (const char* prefix : {"gpiomem", "spidev", "gpiochip", "mem\n"}) {
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

// True (with errno set) when the open must not happen: the path names one
// of the Pi's real devices. It is said once on standard error, since the
// program's own message may only say "Permission denied".
bool refuse_real_device(int dirfd, const char* path) {
    struct stat st;
    if (path == nullptr || fstatat(dirfd, path, &st, 0) != 0 || !is_pi_hardware(st)) {
        return false;
    }
    static bool said = false;
    if (!said) {
        said = true;
        std::fprintf(stderr,
                     "sim: virtual Pi: an open of %s refused: nothing under the virtual Pi "
                     "opens the Pi's real devices\n",
                     path);
    }
    errno = EACCES;
    return true;
}

// The same for what an open did reach (the path may have changed since).
int refuse_opened_device(int fd, const char* path) {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && is_pi_hardware(st)) {
        next<CloseFn>("close")(fd);
        refuse_real_device(AT_FDCWD, path);
        errno = EACCES;
        return -1;
    }
    return fd;
}

mode_t mode_argument(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// The program's first look for the peripherals (the device tree's ranges,
// /dev/mem or /dev/gpiomem) tells the launcher it is a program for the Pi:
// one that never looks (a -sim program, /bin/ls) gets a warning at its end,
// however it ends.
void report_looked() {
    if (g.looked) {
        return;
    }
    g.looked = true;
    static const char kLine[] = "k2780-vpi peripherals\n";
    send(g.report_fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL);
}

__attribute__((constructor)) void preload_start() {
    const char* handshake = std::getenv("K2780_VPI_HANDSHAKE");
    if (handshake == nullptr) {
        return; // loaded by something else than the launcher: stay out of the way
    }
    g.active = true;
    g.board = board_from_env();
    g.unprivileged = std::getenv("K2780_VPI_UNPRIVILEGED") != nullptr;
    g.ranges = soc_ranges(g.board);

    struct sigaction sa {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (real_sigaction(SIGSEGV, &sa, nullptr) != 0) {
        fail_start(std::string("cannot handle SIGSEGV: ") + std::strerror(errno));
    }
    // The run starts at the first call, but a signal that ends it may come
    // before: it is caught from here on.
    k2780sim::take_end_signals();
    // Tell the launcher we are in (and for which architecture), then let go
    // of the descriptor so the program never sees it.
    // The socket stays open for report_looked(), out of the program's
    // children's way.
    g.report_fd = std::atoi(handshake);
    fcntl(g.report_fd, F_SETFD, FD_CLOEXEC);
    char line[64];
    const int n = std::snprintf(line, sizeof line, "k2780-vpi loaded %s\n", kVpiArch);
    if (send(g.report_fd, line, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        // The launcher is gone: the program does not run on its own.
        _exit(6);
    }
    unsetenv("K2780_VPI_HANDSHAKE");
}

} // namespace

void k2780vpi::say_access_counts() {
    if (std::getenv("K2780_VPI_STATS") == nullptr) {
        return;
    }
#if defined(__aarch64__)
    const unsigned sites = patched_sites();
#else
    const unsigned sites = 0;
#endif
    std::fprintf(stderr, "sim: virtual Pi: traps=%lu patched_sites=%u patched_accesses=%lu\n",
                 g.traps, sites, g.patched_accesses);
}

// ---- The C library calls the bcm2835 library makes ----

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    static const OpenFn real = next<OpenFn>("open");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    if (g.active &&
        (std::strcmp(path, "/dev/mem") == 0 || std::strcmp(path, "/dev/gpiomem") == 0)) {
        const bool mem = path[5] == 'm';
        report_looked();
        if (run().init_fails()) {
            errno = ENOENT; // not a Pi at all
            return -1;
        }
        if (mem && (g.unprivileged || run().spi_begin_fails())) {
            errno = EACCES; // as for a user without root
            return -1;
        }
        // A real descriptor, so its number is never handed out twice.
        const int fd = real("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            (mem ? g.mem_fd : g.gpiomem_fd) = fd;
            run().log(std::string("open ") + path);
        }
        return fd;
    }
    if (refuse_real_device(AT_FDCWD, path)) {
        return -1;
    }
    return refuse_opened_device(real(path, flags, mode), path);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return open(path, flags, mode);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags, ...) {
    static const OpenatFn real = next<OpenatFn>("openat");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    if (refuse_real_device(dirfd, path)) {
        return -1;
    }
    return refuse_opened_device(real(dirfd, path, flags, mode), path);
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return openat(dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode) {
    static const FopenFn real = next<FopenFn>("fopen");
    if (g.active && std::strcmp(path, kRangesPath) == 0) {
        report_looked();
        // fread and fclose work on it as on the device tree's file.
        return fmemopen(g.ranges.data(), g.ranges.size(), "r");
    }
    if (refuse_real_device(AT_FDCWD, path)) {
        return nullptr;
    }
    FILE* f = real(path, mode);
    struct stat st;
    if (f != nullptr && fstat(fileno(f), &st) == 0 && is_pi_hardware(st)) {
        fclose(f);
        refuse_real_device(AT_FDCWD, path);
        errno = EACCES;
        return nullptr;
    }
    return f;
}

// What a program built with 64-bit file offsets calls for fopen.
__attribute__((visibility("default"))) FILE* fopen64(const char* path, const char* mode) {
    return fopen(path, mode);
}

__attribute__((visibility("default"))) void* mmap(void* addr, size_t length, int prot, int flags,
                                                  int fd, off_t offset) {
    static const MmapFn real = next<MmapFn>("mmap");
    if (!g.active || fd < 0 || (fd != g.mem_fd && fd != g.gpiomem_fd)) {
        return real(addr, length, prot, flags, fd, offset);
    }
    const bool mem = fd == g.mem_fd;
    if (g.region.size != 0) {
        run().misuse("the peripherals mapped a second time");
    }
    if (mem && static_cast<uint64_t>(offset) != peripheral_base(g.board)) {
        char what[128];
        std::snprintf(
            what, sizeof what, "/dev/mem mapped at 0x%llx, the %s's peripherals are at 0x%x",
            static_cast<unsigned long long>(offset), board_name(g.board), peripheral_base(g.board));
        run().misuse(what);
    }
    void* block =
        real(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) {
        return block;
    }
    g.region.start = reinterpret_cast<uintptr_t>(block);
    g.region.size = length;
    g.region.device = mem ? Device::kMem : Device::kGpiomem;
    char note[96];
    std::snprintf(note, sizeof note, "mmap %s offset 0x%llx length 0x%zx",
                  mem ? "/dev/mem" : "/dev/gpiomem", static_cast<unsigned long long>(offset),
                  length);
    run().log(note);
    return block;
}

__attribute__((visibility("default"))) int munmap(void* addr, size_t length) {
    static const MunmapFn real = next<MunmapFn>("munmap");
    if (g.active && g.region.size != 0 && reinterpret_cast<uintptr_t>(addr) == g.region.start) {
        g.region = Region{};
    }
    return real(addr, length);
}

__attribute__((visibility("default"))) int close(int fd) {
    static const CloseFn real = next<CloseFn>("close");
    if (g.active && fd >= 0) {
        if (fd == g.mem_fd) {
            g.mem_fd = -1;
        } else if (fd == g.gpiomem_fd) {
            g.gpiomem_fd = -1;
        }
    }
    return real(fd);
}

// The program's own SIGSEGV handler would take every register access for a
// crash: it is kept aside, told of the faults that are not register
// accesses, and said once.
__attribute__((visibility("default"))) int sigaction(int signum, const struct sigaction* act,
                                                     struct sigaction* old) {
    if (!g.active || signum != SIGSEGV) {
        return real_sigaction(signum, act, old);
    }
    if (old != nullptr) {
        *old = g_program_segv;
    }
    if (act != nullptr) {
        if (act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN) {
            static bool said = false;
            if (!said) {
                said = true;
                std::fprintf(stderr,
                             "sim: virtual Pi: the program sets its own SIGSEGV handler; the "
                             "virtual Pi keeps its own for the register accesses and hands the "
                             "program's handler every other fault\n");
            }
        }
        g_program_segv = *act;
    }
    return 0;
}

__attribute__((visibility("default"))) sighandler_t signal(int signum, sighandler_t handler) {
    using SignalFn = sighandler_t (*)(int, sighandler_t);
    static const SignalFn real = next<SignalFn>("signal");
    if (!g.active || signum != SIGSEGV) {
        return real(signum, handler);
    }
    struct sigaction act {
    }, old{};
    act.sa_handler = handler;
    act.sa_flags = SA_RESTART; // signal(2)'s BSD semantics, as glibc gives them
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, signum);
    if (sigaction(signum, &act, &old) != 0) {
        return SIG_ERR;
    }
    return old.sa_handler;
}

__attribute__((visibility("default"))) uid_t geteuid() {
    static const GeteuidFn real = next<GeteuidFn>("geteuid");
    if (!g.active) {
        return real();
    }
    if (g.unprivileged || run().spi_begin_fails()) {
        const uid_t uid = real();
        return uid == 0 ? 65534 : uid;
    }
    return 0; // the appearance of root: the program itself never is
}

__attribute__((visibility("default"))) int nanosleep(const timespec* request, timespec* remain) {
    static const NanosleepFn real = next<NanosleepFn>("nanosleep");
    // The program's own sleeps only: not those of the run's threads, nor
    // the real sleep of a delay the run makes.
    static thread_local bool in_sleep = false;
    if (!g.active || request == nullptr || in_sleep || gettid() != getpid()) {
        return real(request, remain);
    }
    if (request->tv_nsec < 0 || request->tv_nsec >= 1000000000 || request->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    const uint64_t us = static_cast<uint64_t>(request->tv_sec) * 1000000 +
                        (static_cast<uint64_t>(request->tv_nsec) + 999) / 1000;
    in_sleep = true;
    run().sleep_us(us);
    in_sleep = false;
    if (remain != nullptr) {
        *remain = timespec{};
    }
    return 0;
}

} // extern "C"
