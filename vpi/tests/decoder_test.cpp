// The access decoders against tables of encodings (as the assembler writes
// them): every form the bcm2835 library uses, and the forms that must be
// refused because the fault handler would carry them out wrongly.
#include "access_decoder.h"

#include <gtest/gtest.h>

#include <vector>

using namespace k2780vpi;

namespace {

struct X86Case {
    const char* text;
    std::vector<uint8_t> bytes;
    bool store;
    bool immediate;
    uint32_t imm;
    unsigned reg;
    unsigned base;
    int index;
    unsigned scale;
    int32_t disp;
};

const X86Case kX86Accepted[] = {
    {"mov (%rdi),%eax", {0x8b, 0x07}, false, false, 0, 0, 7, -1, 1, 0},
    {"mov %esi,(%rdi)", {0x89, 0x37}, true, false, 0, 6, 7, -1, 1, 0},
    {"mov %ecx,0x0(%rbp)", {0x89, 0x4d, 0x00}, true, false, 0, 1, 5, -1, 1, 0},
    {"mov 0x8(%rdx),%r12d", {0x44, 0x8b, 0x62, 0x08}, false, false, 0, 12, 2, -1, 1, 8},
    {"mov %ecx,0x94(%rdx)", {0x89, 0x8a, 0x94, 0, 0, 0}, true, false, 0, 1, 2, -1, 1, 0x94},
    {"movl $0x30,(%rbx)", {0xc7, 0x03, 0x30, 0, 0, 0}, true, true, 0x30, 0, 3, -1, 1, 0},
    {"movl $0x0,0x94(%rdx)",
     {0xc7, 0x82, 0x94, 0, 0, 0, 0, 0, 0, 0},
     true,
     true,
     0,
     0,
     2,
     -1,
     1,
     0x94},
    {"mov %eax,(%r12)", {0x41, 0x89, 0x04, 0x24}, true, false, 0, 0, 12, -1, 1, 0},
    {"mov (%rsp),%eax", {0x8b, 0x04, 0x24}, false, false, 0, 0, 4, -1, 1, 0},
    {"mov -0x4(%r12),%r8d", {0x45, 0x8b, 0x44, 0x24, 0xfc}, false, false, 0, 8, 12, -1, 1, -4},
    {"mov 0x4(%rdx,%rcx,4),%eax", {0x8b, 0x44, 0x8a, 0x04}, false, false, 0, 0, 2, 1, 4, 4},
    {"mov (%rax,%r13,4),%eax", {0x42, 0x8b, 0x04, 0xa8}, false, false, 0, 0, 0, 13, 4, 0},
    {"mov %r9d,0x12345(%r13)",
     {0x45, 0x89, 0x8d, 0x45, 0x23, 0x01, 0x00},
     true,
     false,
     0,
     9,
     13,
     -1,
     1,
     0x12345},
};

TEST(X86Decoder, DecodesEveryFormOfA32BitMove) {
    for (const auto& c : kX86Accepted) {
        SCOPED_TRACE(c.text);
        // Bytes after the instruction must not be taken as part of it.
        std::vector<uint8_t> code = c.bytes;
        code.insert(code.end(), {0x90, 0x90, 0x90});
        const auto a = decode_x86_64(code.data(), code.size());
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->length, c.bytes.size());
        EXPECT_EQ(a->store, c.store);
        EXPECT_EQ(a->immediate, c.immediate);
        EXPECT_EQ(a->imm, c.imm);
        if (!c.immediate) {
            EXPECT_EQ(a->reg, c.reg);
        }
        EXPECT_EQ(a->base, c.base);
        EXPECT_EQ(a->index, c.index);
        if (c.index >= 0) {
            EXPECT_EQ(a->scale, c.scale);
        }
        EXPECT_EQ(a->disp, c.disp);
    }
}

struct Refused {
    const char* text;
    std::vector<uint8_t> bytes;
};

const Refused kX86Refused[] = {
    {"mov (%rdi),%rax: 64 bits", {0x48, 0x8b, 0x07}},
    {"mov %ax,(%rdi): 16 bits", {0x66, 0x89, 0x07}},
    {"mov %al,(%rdi): a byte", {0x88, 0x07}},
    {"movzbl (%rdi),%eax", {0x0f, 0xb6, 0x07}},
    {"mov 0x0(%rip),%eax", {0x8b, 0x05, 0, 0, 0, 0}},
    {"mov 0x1000,%eax: no base register", {0x8b, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00}},
    {"mov %ecx,%eax: no memory", {0x89, 0xc8}},
    {"mov $1,%eax: no memory", {0xc7, 0xc0, 0x01, 0, 0, 0}},
    {"c7 /1: not a move", {0xc7, 0x4f, 0x04, 0x01, 0, 0, 0}},
    {"lock addl $1,(%rdi)", {0xf0, 0x83, 0x07, 0x01}},
    {"orl $0x80,(%rdi): read-modify-write", {0x81, 0x0f, 0x80, 0, 0, 0}},
};

TEST(X86Decoder, RefusesWhatIsNotA32BitMove) {
    for (const auto& c : kX86Refused) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(decode_x86_64(c.bytes.data(), c.bytes.size()).has_value());
    }
}

TEST(X86Decoder, RefusesAnInstructionCutShort) {
    const std::vector<uint8_t> whole = {0xc7, 0x82, 0x94, 0, 0, 0, 0x30, 0, 0, 0};
    for (size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(decode_x86_64(whole.data(), n).has_value());
    }
    EXPECT_TRUE(decode_x86_64(whole.data(), whole.size()).has_value());
}

TEST(X86Decoder, AddressFromBaseIndexAndDisplacement) {
    uint64_t regs[16] = {};
    regs[2] = 0x7f0000204000; // rdx
    regs[1] = 3;              // rcx
    regs[12] = 0x7f0000200010;
    const uint8_t indexed[] = {0x8b, 0x44, 0x8a, 0x04};
    EXPECT_EQ(x86_address(*decode_x86_64(indexed, sizeof indexed), regs), 0x7f0000204010u);
    const uint8_t negative[] = {0x45, 0x8b, 0x44, 0x24, 0xfc};
    EXPECT_EQ(x86_address(*decode_x86_64(negative, sizeof negative), regs), 0x7f000020000cu);
}

struct A64Case {
    const char* text;
    uint32_t insn;
    bool store;
    unsigned rt, rn;
    bool register_offset;
    uint32_t imm;
    unsigned rm, option, shift;
};

const A64Case kA64Accepted[] = {
    {"ldr w0, [x0]", 0xb9400000, false, 0, 0, false, 0, 0, 0, 0},
    {"ldr w1, [x3, #8]", 0xb9400861, false, 1, 3, false, 8, 0, 0, 0},
    {"str wzr, [x0]", 0xb900001f, true, 31, 0, false, 0, 0, 0, 0},
    {"str w1, [x2, #148]", 0xb9009441, true, 1, 2, false, 148, 0, 0, 0},
    {"ldr w0, [sp]", 0xb94003e0, false, 0, 31, false, 0, 0, 0, 0},
    {"ldr w0, [x1, x2, lsl #2]", 0xb8627820, false, 0, 1, true, 0, 2, 3, 2},
    {"str w0, [x1, w2, uxtw #2]", 0xb8225820, true, 0, 1, true, 0, 2, 2, 2},
    {"ldr w0, [x1, w2, sxtw #2]", 0xb862d820, false, 0, 1, true, 0, 2, 6, 2},
    {"ldr w0, [x1, x2]", 0xb8626820, false, 0, 1, true, 0, 2, 3, 0},
    {"str w5, [x6, x7, sxtx #2]", 0xb827f8c5, true, 5, 6, true, 0, 7, 7, 2},
};

TEST(A64Decoder, DecodesLdrAndStrOfAWRegister) {
    for (const auto& c : kA64Accepted) {
        SCOPED_TRACE(c.text);
        const auto a = decode_aarch64(c.insn);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->store, c.store);
        EXPECT_EQ(a->rt, c.rt);
        EXPECT_EQ(a->rn, c.rn);
        EXPECT_EQ(a->register_offset, c.register_offset);
        if (c.register_offset) {
            EXPECT_EQ(a->rm, c.rm);
            EXPECT_EQ(a->option, c.option);
            EXPECT_EQ(a->shift, c.shift);
        } else {
            EXPECT_EQ(a->imm, c.imm);
        }
    }
}

TEST(A64Decoder, RefusesOtherLoadsAndStores) {
    const struct {
        const char* text;
        uint32_t insn;
    } kRefused[] = {
        {"ldr x0, [x0]: 64 bits", 0xf9400000},
        {"ldrb w0, [x0]", 0x39400000},
        {"ldrh w0, [x0]", 0x79400000},
        {"ldur w0, [x0, #4]", 0xb8404000},
        {"ldr w0, [x0], #4: writeback", 0xb8404400},
        {"ldp w0, w1, [x0]", 0x29400400},
        {"ldar w0, [x0]", 0x88dffc00},
        {"register offset with an unallocated extend", 0xb8620820},
        {"nop", 0xd503201f},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(decode_aarch64(c.insn).has_value());
    }
}

TEST(A64Decoder, AddressWithEachExtend) {
    uint64_t x[31] = {};
    x[1] = 0x7f0000200000;
    x[2] = 0xFFFFFFFFFFFFFFFFull; // -1 as SXTW/SXTX, 0xFFFFFFFF as UXTW
    const uint64_t sp = 0x7ffff000;
    EXPECT_EQ(a64_address(*decode_aarch64(0xb862d820), x, sp), 0x7f0000200000u - 4);
    EXPECT_EQ(a64_address(*decode_aarch64(0xb8225820), x, sp),
              0x7f0000200000u + (0xFFFFFFFFull << 2));
    EXPECT_EQ(a64_address(*decode_aarch64(0xb94003e0), x, sp), sp);
    // Rm = 31 is the zero register: ldr w0, [x1, xzr, lsl #2].
    EXPECT_EQ(a64_address(*decode_aarch64(0xb87f7820), x, sp), 0x7f0000200000u);
}

} // namespace
