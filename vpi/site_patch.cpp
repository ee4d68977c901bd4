#include "site_patch.h"

#include <cstring>

#if defined(__aarch64__)
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace k2780vpi {

namespace {

constexpr int64_t kBranchReach = int64_t{128} << 20; // B and BL: ±128 MB

// str x30, [sp, #-16]!; ldr x30, <the entry's address>; blr x30;
// ldr x30, [sp], #16
constexpr uint32_t kPushX30 = 0xF81F0FFE;
constexpr uint32_t kLoadEntry = 0x58000000 | (((kStubEntryOffset - 4) / 4) << 5) | 30;
constexpr uint32_t kCallX30 = 0xD63F03C0;
constexpr uint32_t kPopX30 = 0xF84107FE;
constexpr uint32_t kUdf = 0x00000000;

} // namespace

std::optional<uint32_t> a64_branch(uint64_t from, uint64_t to, bool link) {
    const int64_t offset = static_cast<int64_t>(to - from);
    if (offset % 4 != 0 || offset < -kBranchReach || offset >= kBranchReach) {
        return std::nullopt;
    }
    const uint32_t imm26 = static_cast<uint32_t>(offset / 4) & 0x03FFFFFF;
    return (link ? 0x94000000u : 0x14000000u) | imm26;
}

bool a64_site_stub(uint64_t stub, uint64_t pc, uint32_t (&words)[kStubWords]) {
    const auto back = a64_branch(stub + 16, pc + 4, false);
    if (!back) {
        return false;
    }
    const uint32_t code[kStubWords] = {kPushX30, kLoadEntry, kCallX30, kPopX30, *back, kUdf};
    std::memcpy(words, code, sizeof code);
    return true;
}

} // namespace k2780vpi

#if defined(__aarch64__)

// The common part of every stub: it saves what the site's stub did not (x0 to
// x29 beside the x30 the stub pushed, so that they lie as one array x0..x30;
// the vector registers, NZCV and FPSR, which the handler's code may change),
// calls k2780_vpi_site_entry(x, return address) and restores them all.
// The stack pointer is 16-byte aligned at every access site, as the
// procedure call standard keeps it; nothing here changes its alignment.
extern "C" __attribute__((visibility("hidden"))) void k2780_vpi_site_common();
extern "C" __attribute__((visibility("hidden"))) void k2780_vpi_site_entry(uint64_t* x,
                                                                           uint64_t ret);

asm(R"(
    .text
    .p2align 4
    .globl k2780_vpi_site_common
    .hidden k2780_vpi_site_common
    .type k2780_vpi_site_common, %function
k2780_vpi_site_common:
    sub sp, sp, #240
    stp x0, x1, [sp, #0]
    stp x2, x3, [sp, #16]
    stp x4, x5, [sp, #32]
    stp x6, x7, [sp, #48]
    stp x8, x9, [sp, #64]
    stp x10, x11, [sp, #80]
    stp x12, x13, [sp, #96]
    stp x14, x15, [sp, #112]
    stp x16, x17, [sp, #128]
    stp x18, x19, [sp, #144]
    stp x20, x21, [sp, #160]
    stp x22, x23, [sp, #176]
    stp x24, x25, [sp, #192]
    stp x26, x27, [sp, #208]
    stp x28, x29, [sp, #224]
    mov x0, sp
    mov x1, x30
    sub sp, sp, #544
    stp q0, q1, [sp, #32]
    stp q2, q3, [sp, #64]
    stp q4, q5, [sp, #96]
    stp q6, q7, [sp, #128]
    stp q8, q9, [sp, #160]
    stp q10, q11, [sp, #192]
    stp q12, q13, [sp, #224]
    stp q14, q15, [sp, #256]
    stp q16, q17, [sp, #288]
    stp q18, q19, [sp, #320]
    stp q20, q21, [sp, #352]
    stp q22, q23, [sp, #384]
    stp q24, q25, [sp, #416]
    stp q26, q27, [sp, #448]
    stp q28, q29, [sp, #480]
    stp q30, q31, [sp, #512]
    mrs x2, nzcv
    mrs x3, fpsr
    stp x2, x3, [sp, #0]
    str x30, [sp, #16]
    bl k2780_vpi_site_entry
    ldp x2, x3, [sp, #0]
    msr nzcv, x2
    msr fpsr, x3
    ldr x30, [sp, #16]
    ldp q0, q1, [sp, #32]
    ldp q2, q3, [sp, #64]
    ldp q4, q5, [sp, #96]
    ldp q6, q7, [sp, #128]
    ldp q8, q9, [sp, #160]
    ldp q10, q11, [sp, #192]
    ldp q12, q13, [sp, #224]
    ldp q14, q15, [sp, #256]
    ldp q16, q17, [sp, #288]
    ldp q18, q19, [sp, #320]
    ldp q20, q21, [sp, #352]
    ldp q22, q23, [sp, #384]
    ldp q24, q25, [sp, #416]
    ldp q26, q27, [sp, #448]
    ldp q28, q29, [sp, #480]
    ldp q30, q31, [sp, #512]
    add sp, sp, #544
    ldp x2, x3, [sp, #16]
    ldp x4, x5, [sp, #32]
    ldp x6, x7, [sp, #48]
    ldp x8, x9, [sp, #64]
    ldp x10, x11, [sp, #80]
    ldp x12, x13, [sp, #96]
    ldp x14, x15, [sp, #112]
    ldp x16, x17, [sp, #128]
    ldp x18, x19, [sp, #144]
    ldp x20, x21, [sp, #160]
    ldp x22, x23, [sp, #176]
    ldp x24, x25, [sp, #192]
    ldp x26, x27, [sp, #208]
    ldp x28, x29, [sp, #224]
    ldp x0, x1, [sp, #0]
    add sp, sp, #240
    ret
    .size k2780_vpi_site_common, .-k2780_vpi_site_common
)");

namespace k2780vpi {

namespace {

// A stub: its code, the common part's address, the site.
struct Stub {
    uint32_t code[kStubWords];
    uint64_t entry;
    PatchedSite site;
    SiteHandler handler;
};
static_assert(offsetof(Stub, entry) == kStubEntryOffset, "the stub's load of its entry");

constexpr size_t kAreaSize = 64 * 1024;
constexpr size_t kAreaStubs = kAreaSize / sizeof(Stub);
constexpr size_t kMaxAreas = 16;
constexpr int64_t kAreaStep = 1 << 20;
constexpr int kAreaTries = 96; // 1 MB steps, both ways: well within a branch's reach

struct Area {
    Stub* stubs = nullptr;
    size_t used = 0;
};

struct Patcher {
    std::mutex lock;
    Area areas[kMaxAreas];
    size_t area_count = 0;
    bool areas_exhausted = false;
    unsigned patched = 0;
    // Sites found unpatchable (not plain code): not looked at again.
    uint64_t refused[64] = {};
    size_t refused_count = 0;
};

Patcher& patcher() {
    static Patcher p;
    return p;
}

bool in_reach(uint64_t pc, const Area& a) {
    const auto start = reinterpret_cast<uint64_t>(a.stubs);
    return a64_branch(pc, start, false) && a64_branch(pc, start + kAreaSize - sizeof(Stub), false);
}

// An area within reach of pc: below the code first (above it lie the data
// and the heap, which grows upwards). A hint alone is not enough (qemu-user
// places a hinted mapping where it likes): MAP_FIXED_NOREPLACE, which a
// kernel without it takes as a hint, so the address is checked.
Area* area_near(uint64_t pc) {
    Patcher& p = patcher();
    for (size_t i = 0; i < p.area_count; ++i) {
        if (p.areas[i].used < kAreaStubs && in_reach(pc, p.areas[i])) {
            return &p.areas[i];
        }
    }
    if (p.area_count == kMaxAreas || p.areas_exhausted) {
        return nullptr;
    }
    const uint64_t around = pc & ~static_cast<uint64_t>(kAreaStep - 1);
    for (int k = 1; k <= 2 * kAreaTries; ++k) {
        const int64_t step = (k <= kAreaTries ? -k : k - kAreaTries) * kAreaStep;
        const uint64_t at = around + static_cast<uint64_t>(step);
        void* got = mmap(reinterpret_cast<void*>(at), kAreaSize, PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == MAP_FAILED) {
            if (errno == EEXIST) {
                continue;
            }
            break;
        }
        Area a;
        a.stubs = static_cast<Stub*>(got);
        if (!in_reach(pc, a)) {
            munmap(got, kAreaSize); // a kernel that took the address as a hint
            continue;
        }
        p.areas[p.area_count] = a;
        return &p.areas[p.area_count++];
    }
    p.areas_exhausted = true;
    return nullptr;
}

// Whether the page of pc is plain code, mapped readable and executable, not
// writable: what /proc/self/maps says of its mapping.
bool plain_code(uint64_t pc) {
    const int fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        return false;
    }
    bool plain = false, found = false;
    char buf[8192];
    std::string text;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t at = 0;
    while (!found && at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(text.c_str() + at, "%lx-%lx %4s", &lo, &hi, perms) == 3 && pc >= lo &&
            pc < hi) {
            found = true;
            plain = std::strcmp(perms, "r-xp") == 0;
        }
        at = end + 1;
    }
    return plain;
}

bool write_branch(uint64_t pc, uint32_t insn) {
    const long page_size = sysconf(_SC_PAGESIZE);
    void* page = reinterpret_cast<void*>(pc & ~static_cast<uint64_t>(page_size - 1));
    if (mprotect(page, static_cast<size_t>(page_size), PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        return false;
    }
    // One aligned word: another thread runs either the old instruction or
    // the branch.
    __atomic_store_n(reinterpret_cast<uint32_t*>(pc), insn, __ATOMIC_RELEASE);
    mprotect(page, static_cast<size_t>(page_size), PROT_READ | PROT_EXEC);
    __builtin___clear_cache(reinterpret_cast<char*>(pc), reinterpret_cast<char*>(pc + 4));
    return true;
}

} // namespace

bool site_patching_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("K2780_VPI_PATCH");
        return v == nullptr || std::strcmp(v, "off") != 0;
    }();
    return enabled;
}

bool patch_site(uint64_t pc, const A64Access& access, SiteHandler handler) {
    if (!site_patching_enabled() || pc % 4 != 0) {
        return false;
    }
    Patcher& p = patcher();
    std::lock_guard<std::mutex> hold(p.lock);
    for (size_t i = 0; i < p.refused_count; ++i) {
        if (p.refused[i] == pc) {
            return false;
        }
    }
    uint32_t now;
    std::memcpy(&now, reinterpret_cast<const void*>(pc), 4);
    if ((now & 0xFC000000u) == 0x14000000u) {
        return true; // patched already (by another thread meanwhile)
    }
    auto refuse = [&] {
        if (p.refused_count < sizeof p.refused / sizeof p.refused[0]) {
            p.refused[p.refused_count++] = pc;
        }
        return false;
    };
    if (!plain_code(pc)) {
        return refuse();
    }
    Area* area = area_near(pc);
    if (area == nullptr) {
        return false;
    }
    Stub* stub = &area->stubs[area->used];
    const auto at = reinterpret_cast<uint64_t>(stub);
    uint32_t code[kStubWords];
    const auto branch = a64_branch(pc, at, false);
    if (!branch || !a64_site_stub(at, pc, code)) {
        return refuse();
    }
    std::memcpy(stub->code, code, sizeof code);
    stub->entry = reinterpret_cast<uint64_t>(&k2780_vpi_site_common);
    stub->site.access = access;
    stub->site.pc = pc;
    stub->handler = handler;
    __builtin___clear_cache(reinterpret_cast<char*>(stub), reinterpret_cast<char*>(stub + 1));
    if (!write_branch(pc, *branch)) {
        return refuse();
    }
    ++area->used;
    ++p.patched;
    return true;
}

unsigned patched_sites() {
    return patcher().patched;
}

} // namespace k2780vpi

extern "C" void k2780_vpi_site_entry(uint64_t* x, uint64_t ret) {
    const auto* stub = reinterpret_cast<const k2780vpi::Stub*>(ret - k2780vpi::kStubReturnOffset);
    stub->handler(stub->site, x);
}

#endif
