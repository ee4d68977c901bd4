// The access decoders against tables of encodings (as the assembler writes
// them): every form the bcm2835 library uses, the forms compilers emit for
// plain register code, and the forms that must be refused because the fault
// handler would carry them out wrongly.
#include "access_decoder.h"

#include <gtest/gtest.h>

#include <vector>

using namespace k2780vpi;

namespace {

// One accepted encoding and what decode_x86_64 must report for it. Registers go by their number in
// the encoding (0 eax, 1 ecx, 2 edx, 3 ebx, 4 esp, 5 ebp, 6 esi, 7 edi, then 8 to 15), so rows can
// be checked against the bytes by hand.
struct X86Case {
    const char* text;
    std::vector<uint8_t> bytes;
    X86Op op;
    // Bytes accessed in memory, not the size of the register: movzbl has width 1 although it fills
    // a 32-bit register.
    unsigned width;
    bool immediate;
    // Tells the two operand orders of one operation apart: "or %ecx,(%rdi)" changes memory and has
    // false, "or (%rdi),%ecx" changes the register and has true. Loads have true, stores and
    // immediate forms false.
    bool to_register;
    // The immediate after sign extension to 32 bits. The short form 83 20 fc carries the single
    // byte 0xfc and must come out as 0xfffffffc. Rows without an immediate hold 0 here.
    uint32_t imm;
    // Three bits from ModRM with REX.R as the fourth. In 44 8b 62 08 the ModRM byte 0x62 gives 4
    // and the 0x44 prefix adds 8, hence 12 for r12d. Immediate rows hold 0, which is not compared.
    unsigned reg;
    // The base comes from ModRM, or from the SIB byte when the ModRM field is 4, with REX.B adding
    // 8. That is why (%rsp) and (%r12) need the extra byte 0x24: 8b 04 24 gives 4, and 41 89 04 24
    // gives 12.
    unsigned base;
    // -1 when there is no index register. A SIB byte alone does not mean there is one: index field
    // 4 without REX.X stands for none, as in 8b 04 24. With REX.X, 42 8b 04 a8 has field 5 plus 8,
    // so r13.
    int index;
    unsigned scale;
    // Signed, and sign-extended from one byte where the short form is used: 0xfc is -4. An offset
    // of 0x94 does not fit a signed byte, so those rows carry four displacement bytes.
    int32_t disp;
};

// Short names to keep the table rows narrow. The operations without one here are written out in
// full where a row needs them.
constexpr X86Op kLoad = X86Op::kLoad, kStore = X86Op::kStore, kOr = X86Op::kOr, kAnd = X86Op::kAnd,
                kTest = X86Op::kTest, kCmp = X86Op::kCmp;

// text, bytes, op, width, immediate, to_register, imm, reg, base, index, scale, disp
const X86Case kX86Accepted[] = {
    {"mov (%rdi),%eax", {0x8b, 0x07}, kLoad, 4, false, true, 0, 0, 7, -1, 1, 0},
    {"mov %esi,(%rdi)", {0x89, 0x37}, kStore, 4, false, false, 0, 6, 7, -1, 1, 0},
    {"mov %ecx,0x0(%rbp)", {0x89, 0x4d, 0x00}, kStore, 4, false, false, 0, 1, 5, -1, 1, 0},
    {"mov 0x8(%rdx),%r12d", {0x44, 0x8b, 0x62, 0x08}, kLoad, 4, false, true, 0, 12, 2, -1, 1, 8},
    {"mov %ecx,0x94(%rdx)",
     {0x89, 0x8a, 0x94, 0, 0, 0},
     kStore,
     4,
     false,
     false,
     0,
     1,
     2,
     -1,
     1,
     0x94},
    {"movl $0x30,(%rbx)",
     {0xc7, 0x03, 0x30, 0, 0, 0},
     kStore,
     4,
     true,
     false,
     0x30,
     0,
     3,
     -1,
     1,
     0},
    {"movl $0x0,0x94(%rdx)",
     {0xc7, 0x82, 0x94, 0, 0, 0, 0, 0, 0, 0},
     kStore,
     4,
     true,
     false,
     0,
     0,
     2,
     -1,
     1,
     0x94},
    {"mov %eax,(%r12)", {0x41, 0x89, 0x04, 0x24}, kStore, 4, false, false, 0, 0, 12, -1, 1, 0},
    {"mov (%rsp),%eax", {0x8b, 0x04, 0x24}, kLoad, 4, false, true, 0, 0, 4, -1, 1, 0},
    {"mov -0x4(%r12),%r8d",
     {0x45, 0x8b, 0x44, 0x24, 0xfc},
     kLoad,
     4,
     false,
     true,
     0,
     8,
     12,
     -1,
     1,
     -4},
    {"mov 0x4(%rdx,%rcx,4),%eax",
     {0x8b, 0x44, 0x8a, 0x04},
     kLoad,
     4,
     false,
     true,
     0,
     0,
     2,
     1,
     4,
     4},
    {"mov (%rax,%r13,4),%eax", {0x42, 0x8b, 0x04, 0xa8}, kLoad, 4, false, true, 0, 0, 0, 13, 4, 0},
    {"mov %r9d,0x12345(%r13)",
     {0x45, 0x89, 0x8d, 0x45, 0x23, 0x01, 0x00},
     kStore,
     4,
     false,
     false,
     0,
     9,
     13,
     -1,
     1,
     0x12345},
    // movzx
    {"movzbl (%rdi),%eax", {0x0f, 0xb6, 0x07}, kLoad, 1, false, true, 0, 0, 7, -1, 1, 0},
    {"movzbl 0x2(%rdi),%r9d",
     {0x44, 0x0f, 0xb6, 0x4f, 0x02},
     kLoad,
     1,
     false,
     true,
     0,
     9,
     7,
     -1,
     1,
     2},
    {"movzwl 0x4(%rbx,%rcx,4),%eax",
     {0x0f, 0xb7, 0x44, 0x8b, 0x04},
     kLoad,
     2,
     false,
     true,
     0,
     0,
     3,
     1,
     4,
     4},
    {"movzbq (%rdi),%rax", {0x48, 0x0f, 0xb6, 0x07}, kLoad, 1, false, true, 0, 0, 7, -1, 1, 0},
    // The ALU group with an immediate
    {"orl $0x80,(%r14)",
     {0x41, 0x81, 0x0e, 0x80, 0, 0, 0},
     kOr,
     4,
     true,
     false,
     0x80,
     0,
     14,
     -1,
     1,
     0},
    {"orl $0x30,(%rdi)", {0x83, 0x0f, 0x30}, kOr, 4, true, false, 0x30, 0, 7, -1, 1, 0},
    {"orl $0x12345,0x8(%rdx)",
     {0x81, 0x4a, 0x08, 0x45, 0x23, 0x01, 0x00},
     kOr,
     4,
     true,
     false,
     0x12345,
     0,
     2,
     -1,
     1,
     8},
    {"andl $0xffffff7f,(%r14)",
     {0x41, 0x81, 0x26, 0x7f, 0xff, 0xff, 0xff},
     kAnd,
     4,
     true,
     false,
     0xffffff7f,
     0,
     14,
     -1,
     1,
     0},
    {"andl $0xfffffffc,(%rax)",
     {0x83, 0x20, 0xfc},
     kAnd,
     4,
     true,
     false,
     0xfffffffc,
     0,
     0,
     -1,
     1,
     0},
    {"cmpl $0x100,0x8(%rsi)",
     {0x81, 0x7e, 0x08, 0x00, 0x01, 0, 0},
     kCmp,
     4,
     true,
     false,
     0x100,
     0,
     6,
     -1,
     1,
     8},
    {"cmpl $0x5,(%rdi)", {0x83, 0x3f, 0x05}, kCmp, 4, true, false, 5, 0, 7, -1, 1, 0},
    {"testl $0x10000,(%rdi)",
     {0xf7, 0x07, 0x00, 0x00, 0x01, 0x00},
     kTest,
     4,
     true,
     false,
     0x10000,
     0,
     7,
     -1,
     1,
     0},
    {"testb $0x4,0x2(%rdi)", {0xf6, 0x47, 0x02, 0x04}, kTest, 1, true, false, 4, 0, 7, -1, 1, 2},
    // ... and with a register
    {"or %ecx,(%rdi)", {0x09, 0x0f}, kOr, 4, false, false, 0, 1, 7, -1, 1, 0},
    {"or (%rdi),%ecx", {0x0b, 0x0f}, kOr, 4, false, true, 0, 1, 7, -1, 1, 0},
    {"and %r8d,0x4(%rax)", {0x44, 0x21, 0x40, 0x04}, kAnd, 4, false, false, 0, 8, 0, -1, 1, 4},
    {"and (%rdi),%eax", {0x23, 0x07}, kAnd, 4, false, true, 0, 0, 7, -1, 1, 0},
    {"test %eax,(%rdi)", {0x85, 0x07}, kTest, 4, false, false, 0, 0, 7, -1, 1, 0},
    {"test %r9d,0x4(%rdx)", {0x44, 0x85, 0x4a, 0x04}, kTest, 4, false, false, 0, 9, 2, -1, 1, 4},
    {"cmp %eax,(%rdi)", {0x39, 0x07}, kCmp, 4, false, false, 0, 0, 7, -1, 1, 0},
    {"cmp (%rdi),%eax", {0x3b, 0x07}, kCmp, 4, false, true, 0, 0, 7, -1, 1, 0},
};

TEST(X86Decoder, DecodesEveryFormTaken) {
    for (const auto& c : kX86Accepted) {
        SCOPED_TRACE(c.text);
        // Bytes after the instruction must not be taken as part of it.
        std::vector<uint8_t> code = c.bytes;
        // The padding makes the length check below mean something: for 8b 07 the buffer is five
        // bytes long, and the decoder must still answer 2 rather than the size it was given.
        code.insert(code.end(), {0x90, 0x90, 0x90});
        const auto a = decode_x86_64(code.data(), code.size());
        // A fatal check, because reading through an empty optional below would be undefined. It
        // leaves the whole test at the first form refused, so later rows are not tried in that
        // run.
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->length, c.bytes.size());
        EXPECT_EQ(a->op, c.op);
        EXPECT_EQ(a->width, c.width);
        EXPECT_EQ(a->immediate, c.immediate);
        EXPECT_EQ(a->to_register, c.to_register);
        // An instruction has either an immediate or a register operand. The table's column for the
        // other one is only a filler, so it is not compared.
        if (c.immediate) {
            EXPECT_EQ(a->imm, c.imm);
        } else {
            EXPECT_EQ(a->reg, c.reg);
        }
        EXPECT_EQ(a->base, c.base);
        EXPECT_EQ(a->index, c.index);
        // The scale has a meaning only with an index register. The 1 in the other rows is a
        // filler.
        if (c.index >= 0) {
            EXPECT_EQ(a->scale, c.scale);
        }
        EXPECT_EQ(a->disp, c.disp);
    }
}

// The forms gcc and clang emit for volatile and atomic 32-bit accesses, and
// for wider and narrower ones: what each writes into its register.
TEST(X86Decoder, DecodesTheWiderNarrowerAndAtomicForms) {
    // These rows leave out the address fields and look at the operand instead: how much of the
    // register takes part, whether the value is sign-extended, and whether a lock prefix was
    // present.
    const struct {
        const char* text;
        std::vector<uint8_t> bytes;
        X86Op op;
        unsigned width;
        // For "movq $-1" the expected value is the 32-bit pattern 0xffffffff as encoded, even
        // though the store is 8 bytes wide.
        unsigned reg; // or the immediate
        // Bytes of the register that take part, which can differ from the memory width. movslq
        // reads 4 and writes 8. movzwq reads 2 and is listed as 4, since writing the low 32 bits
        // of a register clears its upper half anyway.
        unsigned reg_bytes;
        // Without a REX prefix, byte registers 4 to 7 are ah, ch, dh and bh. They are reported as
        // the register that holds them plus high_byte: 8a 7f 01 has field 7, which is bh, so reg
        // 3. Any REX prefix, even a bare 0x40, turns the same fields into spl, bpl, sil and dil,
        // so 40 88 37 is plain register 6.
        bool high_byte, sign_extend, lock;
    } kCases[] = {
        {"movslq (%rdi),%rax", {0x48, 0x63, 0x07}, kLoad, 4, 0, 8, false, true, false},
        {"movslq 0x8(%rdx),%r9", {0x4c, 0x63, 0x4a, 0x08}, kLoad, 4, 9, 8, false, true, false},
        {"mov (%rdi),%rax", {0x48, 0x8b, 0x07}, kLoad, 8, 0, 8, false, false, false},
        {"mov %rcx,0x10(%rdi)", {0x48, 0x89, 0x4f, 0x10}, kStore, 8, 1, 8, false, false, false},
        {"movq $-1,(%rdi)",
         {0x48, 0xc7, 0x07, 0xff, 0xff, 0xff, 0xff},
         kStore,
         8,
         0xffffffff,
         8,
         false,
         false,
         false},
        {"mov %ax,(%rdi)", {0x66, 0x89, 0x07}, kStore, 2, 0, 2, false, false, false},
        {"movw $0x1234,0x8(%rdi)",
         {0x66, 0xc7, 0x47, 0x08, 0x34, 0x12},
         kStore,
         2,
         0x1234,
         2,
         false,
         false,
         false},
        {"mov (%rdi),%cx", {0x66, 0x8b, 0x0f}, kLoad, 2, 1, 2, false, false, false},
        {"mov %al,(%rdi)", {0x88, 0x07}, kStore, 1, 0, 1, false, false, false},
        {"mov %ah,(%rdi)", {0x88, 0x27}, kStore, 1, 0, 1, true, false, false},
        {"mov %sil,(%rdi)", {0x40, 0x88, 0x37}, kStore, 1, 6, 1, false, false, false},
        {"movb $0x7f,0x1(%rdi)", {0xc6, 0x47, 0x01, 0x7f}, kStore, 1, 0x7f, 1, false, false, false},
        {"mov 0x1(%rdi),%al", {0x8a, 0x47, 0x01}, kLoad, 1, 0, 1, false, false, false},
        {"mov 0x1(%rdi),%bh", {0x8a, 0x7f, 0x01}, kLoad, 1, 3, 1, true, false, false},
        {"mov 0x1(%rdi),%r10b", {0x44, 0x8a, 0x57, 0x01}, kLoad, 1, 10, 1, false, false, false},
        {"movzwq (%rdi),%rax", {0x48, 0x0f, 0xb7, 0x07}, kLoad, 2, 0, 4, false, false, false},
        {"xchg %esi,(%rdi)", {0x87, 0x37}, X86Op::kXchg, 4, 6, 4, false, false, false},
        {"xchg %rsi,(%rdi)", {0x48, 0x87, 0x37}, X86Op::kXchg, 8, 6, 8, false, false, false},
        {"lock orl $0x4,(%rdi)", {0xf0, 0x83, 0x0f, 0x04}, kOr, 4, 4, 4, false, false, true},
        {"lock or %esi,(%rdi)", {0xf0, 0x09, 0x37}, kOr, 4, 6, 4, false, false, true},
        {"lock xadd %esi,(%rdi)",
         {0xf0, 0x0f, 0xc1, 0x37},
         X86Op::kXadd,
         4,
         6,
         4,
         false,
         false,
         true},
        {"lock cmpxchg %edx,(%rcx)",
         {0xf0, 0x0f, 0xb1, 0x11},
         X86Op::kCmpxchg,
         4,
         2,
         4,
         false,
         false,
         true},
        {"xor %esi,(%rdi)", {0x31, 0x37}, X86Op::kXor, 4, 6, 4, false, false, false},
        {"xor (%rdi),%esi", {0x33, 0x37}, X86Op::kXor, 4, 6, 4, false, false, false},
        {"xorl $0x1,(%rdi)", {0x83, 0x37, 0x01}, X86Op::kXor, 4, 1, 4, false, false, false},
        {"addl $0x3,(%rdi)", {0x83, 0x07, 0x03}, X86Op::kAdd, 4, 3, 4, false, false, false},
        {"addl $0x12345,0x4(%rdi)",
         {0x81, 0x47, 0x04, 0x45, 0x23, 0x01, 0x00},
         X86Op::kAdd,
         4,
         0x12345,
         4,
         false,
         false,
         false},
        {"add %esi,(%rdi)", {0x01, 0x37}, X86Op::kAdd, 4, 6, 4, false, false, false},
        {"add (%rdi),%esi", {0x03, 0x37}, X86Op::kAdd, 4, 6, 4, false, false, false},
        {"subl $0x1,(%rdi)", {0x83, 0x2f, 0x01}, X86Op::kSub, 4, 1, 4, false, false, false},
        {"sub (%rdi),%esi", {0x2b, 0x37}, X86Op::kSub, 4, 6, 4, false, false, false},
        {"lock addl $0x1,(%rdi)",
         {0xf0, 0x83, 0x07, 0x01},
         X86Op::kAdd,
         4,
         1,
         4,
         false,
         false,
         true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // No padding here: the buffer ends with the instruction, so a decoder that wanted to see
        // bytes beyond it would refuse these rows.
        const auto a = decode_x86_64(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->length, c.bytes.size());
        EXPECT_EQ(a->op, c.op);
        EXPECT_EQ(a->width, c.width);
        // One table column serves both kinds of operand, so the decoded flag picks which field to
        // hold against it.
        EXPECT_EQ(a->immediate ? a->imm : a->reg, c.reg);
        // Both fields describe a register operand and say nothing about an immediate one. The rows
        // with an immediate still fill the columns, but they are not compared.
        if (!a->immediate) {
            EXPECT_EQ(a->reg_bytes, c.reg_bytes);
            EXPECT_EQ(a->high_byte, c.high_byte);
        }
        EXPECT_EQ(a->sign_extend, c.sign_extend);
        EXPECT_EQ(a->lock, c.lock);
    }
}

// What a load leaves in its register, and what a store takes from it.
TEST(X86Decoder, RegisterPartsReadAndWritten) {
    // Each row is a load of rax or a part of it, run through both helpers: the merge of a loaded
    // value into the old register, and the extraction of the operand from the register.
    const struct {
        const char* text;
        std::vector<uint8_t> bytes;
        uint64_t value;   // read from memory
        uint64_t result;  // the register after, from 0x1111222233334444
        uint64_t operand; // what a store of the same register would take
    } kCases[] = {
        {"mov (%rdi),%eax: zero-extended", {0x8b, 0x07}, 0xAABBCCDD, 0xAABBCCDD, 0x33334444},
        {"mov (%rdi),%rax",
         {0x48, 0x8b, 0x07},
         0x55667788AABBCCDD,
         0x55667788AABBCCDD,
         0x1111222233334444},
        {"mov (%rdi),%ax: the low half", {0x66, 0x8b, 0x07}, 0xCCDD, 0x111122223333CCDD, 0x4444},
        {"mov (%rdi),%al: the low byte", {0x8a, 0x07}, 0xDD, 0x11112222333344DD, 0x44},
        {"mov (%rdi),%ah: the second byte", {0x8a, 0x27}, 0xDD, 0x111122223333DD44, 0x44},
        {"movzbl (%rdi),%eax", {0x0f, 0xb6, 0x07}, 0xDD, 0xDD, 0x44},
    };
    // Indexed by the register numbers the decoder reports. Only rax is set, so an operand taken
    // from another register would come out as 0.
    uint64_t regs[16] = {};
    // The four 16-bit groups differ, so a wrong result shows which part of the register was lost
    // or kept by mistake.
    regs[0] = 0x1111222233334444;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        const auto a = decode_x86_64(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(a.has_value());
        // The old register value is needed because 8-bit and 16-bit loads keep the rest of it,
        // while 32-bit loads clear the upper half. Loading 0xDD into ah turns the low 16 bits
        // 0x4444 into 0xDD44 and leaves everything above them alone.
        EXPECT_EQ(x86_register_result(*a, regs[0], c.value), c.result);
        // The helper is asked about a load's decoding, which works because the operand depends
        // only on the register and the size. The movzbl row gives 0x44, so the memory width of 1
        // limits the operand and not the 4 bytes the load would write.
        EXPECT_EQ(x86_register_operand(*a, regs), c.operand);
    }
}

// An encoding that must give no result. The text names the instruction and, where it is not
// obvious, what sets it apart from an accepted neighbour.
struct Refused {
    const char* text;
    std::vector<uint8_t> bytes;
};

// Several rows differ from an accepted one in a single field. ModRM 0x05 with no displacement mode
// is relative to rip, which is why a plain (%rbp) has to be written with a zero displacement, as
// 89 4d 00. A mode field of 3, as in 89 c8, names a register instead of memory. "test %al,(%rdi)"
// is refused although testb with an immediate is taken.
const Refused kX86Refused[] = {
    {"orq $0x1,(%rdi): 64 bits", {0x48, 0x83, 0x0f, 0x01}},
    {"orw $0x1,(%rdi): 16 bits", {0x66, 0x83, 0x0f, 0x01}},
    {"movslq without REX.W", {0x63, 0x07}},
    {"66 and REX.W", {0x66, 0x48, 0x8b, 0x07}},
    {"lock mov (%rdi),%eax: not a read-modify-write", {0xf0, 0x8b, 0x07}},
    {"lock cmpl: not a read-modify-write", {0xf0, 0x83, 0x3f, 0x01}},
    {"lock or (%rdi),%esi: into the register", {0xf0, 0x0b, 0x37}},
    {"two lock prefixes", {0xf0, 0xf0, 0x83, 0x0f, 0x04}},
    {"orb $0x80,(%rdi): a byte store", {0x80, 0x0f, 0x80}},
    {"test %al,(%rdi): a byte register", {0x84, 0x07}},
    {"mov 0x0(%rip),%eax", {0x8b, 0x05, 0, 0, 0, 0}},
    {"mov 0x1000,%eax: no base register", {0x8b, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00}},
    {"mov %ecx,%eax: no memory", {0x89, 0xc8}},
    {"mov $1,%eax: no memory", {0xc7, 0xc0, 0x01, 0, 0, 0}},
    {"orl $1,%eax: no memory", {0x83, 0xc8, 0x01}},
    {"c7 /1: not a move", {0xc7, 0x4f, 0x04, 0x01, 0, 0, 0}},
    {"notl (%rdi)", {0xf7, 0x17}},
};

TEST(X86Decoder, RefusesWhatItDoesNotCarryOut) {
    for (const auto& c : kX86Refused) {
        SCOPED_TRACE(c.text);
        // The rows are complete instructions, so a refusal here comes from the form itself and not
        // from missing bytes. Cut-off input has its own test below.
        EXPECT_FALSE(decode_x86_64(c.bytes.data(), c.bytes.size()).has_value());
    }
}

// The three samples put the cut in different places: one has a 4-byte displacement followed by a
// 4-byte immediate, one a REX prefix and an immediate, and one a REX prefix, the 0x0f escape and a
// 1-byte displacement.
TEST(X86Decoder, RefusesAnInstructionCutShort) {
    for (const std::vector<uint8_t>& whole :
         {std::vector<uint8_t>{0xc7, 0x82, 0x94, 0, 0, 0, 0x30, 0, 0, 0},
          std::vector<uint8_t>{0x41, 0x81, 0x0e, 0x80, 0, 0, 0},
          std::vector<uint8_t>{0x44, 0x0f, 0xb6, 0x4f, 0x02}}) {
        // Starts at 0, so empty input must be refused too. The bytes after n are really there in
        // the vector, so a decoder that read past the length it was given would find a valid
        // instruction and fail the check.
        for (size_t n = 0; n < whole.size(); ++n) {
            SCOPED_TRACE(n);
            EXPECT_FALSE(decode_x86_64(whole.data(), n).has_value());
        }
        // The counterpart to the loop: the same bytes decode once none are missing, so the length
        // alone caused the refusals.
        EXPECT_TRUE(decode_x86_64(whole.data(), whole.size()).has_value());
    }
}

// Base plus index times scale plus displacement, in 64 bits. Both encodings used here are also
// rows of the accepted table, so their decoded fields are checked there and this test is about the
// sum.
TEST(X86Decoder, AddressFromBaseIndexAndDisplacement) {
    uint64_t regs[16] = {};
    regs[2] = 0x7f0000204000; // rdx
    regs[1] = 3;              // rcx
    regs[12] = 0x7f0000200010;
    const uint8_t indexed[] = {0x8b, 0x44, 0x8a, 0x04};
    // 0x7f0000204000 + 3 * 4 + 4 = 0x7f0000204010.
    EXPECT_EQ(x86_address(*decode_x86_64(indexed, sizeof indexed), regs), 0x7f0000204010u);
    const uint8_t negative[] = {0x45, 0x8b, 0x44, 0x24, 0xfc};
    // The displacement byte 0xfc has to be extended to 64 bits as -4. Extended only to 32 bits, it
    // would add 0xfffffffc and land almost 4 GiB too high.
    EXPECT_EQ(x86_address(*decode_x86_64(negative, sizeof negative), regs), 0x7f000020000cu);
}

// The flags of the ALU forms, as the processor leaves them (CF 0x001, PF
// 0x004, AF 0x010, ZF 0x040, SF 0x080, OF 0x800).
TEST(X86Alu, ResultAndFlags) {
    const struct {
        const char* text;
        std::vector<uint8_t> bytes;
        // m is the value in memory and x the other operand. The caller supplies x even for
        // immediate forms, so it has to agree with the immediate in the bytes for the row to
        // describe a real instruction.
        uint32_t m, x;
        uint32_t result;
        // Parity looks at the low byte of the result only: 0x40000 has a zero low byte and sets
        // PF, while 0x1080 has one bit set there and leaves it clear. For "cmpl: below", 4 - 5
        // borrows out of bit 31 and out of bit 3 and gives 0xffffffff, so CF, AF, SF and PF add up
        // to 0x095.
        uint64_t flags;
    } kCases[] = {
        {"orl $0x80,(%r14)", {0x41, 0x81, 0x0e, 0x80, 0, 0, 0}, 0x1000, 0x80, 0x1080, 0x000},
        {"orl: sign", {0x09, 0x0f}, 0x80000000, 1, 0x80000001, 0x080},
        {"andl: zero", {0x83, 0x20, 0xfc}, 0x3, 0xfffffffc, 0, 0x044},
        {"testl: bit set", {0xf7, 0x07, 0x00, 0x00, 0x04, 0x00}, 0x41000, 0x40000, 0x40000, 0x004},
        {"testl: bit clear", {0xf7, 0x07, 0x00, 0x00, 0x04, 0x00}, 0x1000, 0x40000, 0, 0x044},
        {"testb: the byte's sign", {0xf6, 0x47, 0x02, 0x80}, 0x80, 0x80, 0x80, 0x080},
        {"cmpl: equal", {0x83, 0x3f, 0x05}, 5, 5, 0, 0x044},
        {"cmpl: below", {0x83, 0x3f, 0x05}, 4, 5, 0xffffffff, 0x095},
        {"cmpl: signed overflow", {0x83, 0x3f, 0x01}, 0x80000000, 1, 0x7fffffff, 0x814},
        {"cmp (%rdi),%eax: the register minus memory", {0x3b, 0x07}, 5, 4, 0xffffffff, 0x095},
        {"xorl: zero", {0x83, 0x37, 0x01}, 1, 1, 0, 0x044},
        {"addl: a carry out", {0x83, 0x07, 0x01}, 0xffffffff, 1, 0, 0x055},
        {"addl: signed overflow", {0x83, 0x07, 0x01}, 0x7fffffff, 1, 0x80000000, 0x894},
        {"subl: memory minus the operand", {0x83, 0x2f, 0x01}, 0, 1, 0xffffffff, 0x095},
        {"sub (%rdi),%esi: the register minus memory", {0x2b, 0x37}, 1, 3, 2, 0x000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        const auto a = decode_x86_64(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(a.has_value());
        // Starting with the arithmetic flags set means that a flag the result does not call for
        // has to be cleared, not merely left alone.
        uint64_t eflags = 0x202 | kX86ArithmeticFlags; // IF and the reserved bit stay
        // cmp and test return their result too, though the processor would drop it. The operand
        // order follows the decoded direction: with m = 5 and x = 4, "cmp (%rdi),%eax" computes 4
        // - 5, whereas "cmpl $0x5,(%rdi)" with m = 4 and x = 5 computes memory minus immediate.
        EXPECT_EQ(x86_alu(*a, c.m, c.x, &eflags), c.result);
        EXPECT_EQ(eflags, 0x202 | c.flags);
    }
}

#if defined(__x86_64__)
// The same operations on this processor give the same flags.
TEST(X86Alu, FlagsAsTheProcessorSetsThem) {
    // Chosen around the places where flags change: zero, carries out of bit 3, the sign bits of a
    // byte and of a 32-bit value, and wrap-around at both ends. Each value is paired with each,
    // itself included.
    const uint32_t kValues[] = {0, 1, 4, 5, 0x7f, 0x80, 0x10, 0x7fffffff, 0x80000000, 0xffffffff};
    // These byte arrays hide the operation constants of the same names inside this test. ModRM
    // 0x0f is ecx with (%rdi), and the opcodes are the ones with memory as the destination, so
    // x86_alu works out m op x just like the instructions below.
    const uint8_t kOr[] = {0x09, 0x0f}, kAnd[] = {0x21, 0x0f}, kTest[] = {0x85, 0x0f},
                  kCmp[] = {0x39, 0x0f}, kXor[] = {0x31, 0x0f}, kAdd[] = {0x01, 0x0f},
                  kSub[] = {0x29, 0x0f};
    for (uint32_t m : kValues) {
        for (uint32_t x : kValues) {
            SCOPED_TRACE(std::to_string(m) + ", " + std::to_string(x));
            // pushfq below the red zone, which the compiler may be using.
#define K2780_FLAGS(insn) insn "; lea -128(%%rsp), %%rsp; pushfq; popq %0; lea 128(%%rsp), %%rsp"
            // One saved flags word for each operation, in the same order as forms further down.
            // The two lists have to be kept in step.
            uint64_t cpu[7];
            // The instructions that write their destination work on this copy, which is set back
            // to m before each of them, so that m stays intact for the emulated run.
            uint32_t t = m;
            // The flags must reach pushfq unchanged. lea can move the stack pointer in between
            // because it sets no flags, where sub or add would overwrite the ones being captured.
            asm volatile(K2780_FLAGS("orl %2, %1") : "=r"(cpu[0]), "+r"(t) : "r"(x) : "cc");
            t = m;
            asm volatile(K2780_FLAGS("andl %2, %1") : "=r"(cpu[1]), "+r"(t) : "r"(x) : "cc");
            // test and cmp do not write their operands, so m can go in directly and no copy is
            // needed.
            asm volatile(K2780_FLAGS("testl %1, %2") : "=r"(cpu[2]) : "r"(x), "r"(m) : "cc");
            // In this operand order cmpl subtracts the first operand from the second, so this is m
            // - x, the same as the form in kCmp.
            asm volatile(K2780_FLAGS("cmpl %1, %2") : "=r"(cpu[3]) : "r"(x), "r"(m) : "cc");
            t = m;
            asm volatile(K2780_FLAGS("xorl %2, %1") : "=r"(cpu[4]), "+r"(t) : "r"(x) : "cc");
            t = m;
            asm volatile(K2780_FLAGS("addl %2, %1") : "=r"(cpu[5]), "+r"(t) : "r"(x) : "cc");
            t = m;
            asm volatile(K2780_FLAGS("subl %2, %1") : "=r"(cpu[6]), "+r"(t) : "r"(x) : "cc");
#undef K2780_FLAGS
            const uint8_t* forms[7] = {kOr, kAnd, kTest, kCmp, kXor, kAdd, kSub};
            for (int i = 0; i < 7; ++i) {
                uint64_t eflags = 0;
                // Both bytes of each form are passed as the length. Only the flags matter here;
                // the results are covered by the table test above.
                x86_alu(*decode_x86_64(forms[i], 2), m, x, &eflags);
                // AF is left undefined by or, and, test, xor.
                const bool arithmetic = i == 3 || i >= 5;
                // Index 3 is cmp, 5 is add and 6 is sub, the forms for which AF is defined. The
                // mask also removes the flags pushfq saves that have nothing to do with the
                // operation, such as the interrupt flag.
                const uint64_t mask =
                    arithmetic ? kX86ArithmeticFlags : kX86ArithmeticFlags & ~0x10u;
                EXPECT_EQ(eflags & mask, cpu[i] & mask) << "form " << i;
            }
        }
    }
}
#endif

// One accepted A64 word and its expected fields. Instructions have a fixed size, so unlike the x86
// rows there is no length to check.
struct A64Case {
    const char* text;
    uint32_t insn;
    bool store;
    unsigned width;
    A64Access::Mode mode;
    // Number 31 has two meanings: as rt it is the zero register, as in "str wzr, [x0]", and as rn
    // it is the stack pointer, as in "ldr w0, [sp]". The decoder reports 31 for both.
    unsigned rt, rn;
    // Always in bytes, with the scaling of the encoded field already applied. "str w1, [x2, #148]"
    // encodes 37, which times the width of 4 gives 148. Unscaled and indexed forms encode the byte
    // offset itself, which may be negative or unaligned.
    int64_t imm;
    // option is the extend field: 2 is uxtw, 3 is lsl, 6 is sxtw and 7 is sxtx. shift is the final
    // amount, either 0 or the log2 of the width, so for a byte access "lsl #0" and no shift at all
    // are different words with the same expected fields.
    unsigned rm, option, shift;
};

constexpr A64Access::Mode kUnsigned = A64Access::kUnsignedOffset,
                          kRegister = A64Access::kRegisterOffset, kUnscaled = A64Access::kUnscaled,
                          kPre = A64Access::kPreIndex, kPost = A64Access::kPostIndex;

// text, insn, store, width, mode, rt, rn, imm, rm, option, shift
const A64Case kA64Accepted[] = {
    {"ldr w0, [x0]", 0xb9400000, false, 4, kUnsigned, 0, 0, 0, 0, 0, 0},
    {"ldr w1, [x3, #8]", 0xb9400861, false, 4, kUnsigned, 1, 3, 8, 0, 0, 0},
    {"str wzr, [x0]", 0xb900001f, true, 4, kUnsigned, 31, 0, 0, 0, 0, 0},
    {"str w1, [x2, #148]", 0xb9009441, true, 4, kUnsigned, 1, 2, 148, 0, 0, 0},
    {"ldr w0, [sp]", 0xb94003e0, false, 4, kUnsigned, 0, 31, 0, 0, 0, 0},
    {"ldr w0, [x1, x2, lsl #2]", 0xb8627820, false, 4, kRegister, 0, 1, 0, 2, 3, 2},
    {"str w0, [x1, w2, uxtw #2]", 0xb8225820, true, 4, kRegister, 0, 1, 0, 2, 2, 2},
    {"ldr w0, [x1, w2, sxtw #2]", 0xb862d820, false, 4, kRegister, 0, 1, 0, 2, 6, 2},
    {"ldr w0, [x1, x2]", 0xb8626820, false, 4, kRegister, 0, 1, 0, 2, 3, 0},
    {"str w5, [x6, x7, sxtx #2]", 0xb827f8c5, true, 4, kRegister, 5, 6, 0, 7, 7, 2},
    // Pre- and post-index, unscaled
    {"ldr w2, [x0], #4", 0xb8404402, false, 4, kPost, 2, 0, 4, 0, 0, 0},
    {"ldr w2, [x0, #4]!", 0xb8404c02, false, 4, kPre, 2, 0, 4, 0, 0, 0},
    {"str w1, [x3], #-8", 0xb81f8461, true, 4, kPost, 1, 3, -8, 0, 0, 0},
    {"str w1, [sp, #-16]!", 0xb81f0fe1, true, 4, kPre, 1, 31, -16, 0, 0, 0},
    {"ldur w0, [x0, #-4]", 0xb85fc000, false, 4, kUnscaled, 0, 0, -4, 0, 0, 0},
    {"stur w5, [x1, #3]", 0xb8003025, true, 4, kUnscaled, 5, 1, 3, 0, 0, 0},
    // Bytes and halfwords
    {"ldrb w0, [x1]", 0x39400020, false, 1, kUnsigned, 0, 1, 0, 0, 0, 0},
    {"ldrb w3, [x1, #4095]", 0x397ffc23, false, 1, kUnsigned, 3, 1, 4095, 0, 0, 0},
    {"strb w2, [x0, #5]", 0x39001402, true, 1, kUnsigned, 2, 0, 5, 0, 0, 0},
    {"ldrh w0, [x1, #2]", 0x79400420, false, 2, kUnsigned, 0, 1, 2, 0, 0, 0},
    {"strh wzr, [x2, #8190]", 0x793ffc5f, true, 2, kUnsigned, 31, 2, 8190, 0, 0, 0},
    {"ldrb w0, [x1, x2]", 0x38626820, false, 1, kRegister, 0, 1, 0, 2, 3, 0},
    {"ldrb w0, [x1, x2, lsl #0]", 0x38627820, false, 1, kRegister, 0, 1, 0, 2, 3, 0},
    {"ldrh w0, [x1, w2, uxtw #1]", 0x78625820, false, 2, kRegister, 0, 1, 0, 2, 2, 1},
    {"strb w0, [x1], #1", 0x38001420, true, 1, kPost, 0, 1, 1, 0, 0, 0},
    {"ldrh w0, [x1, #-2]!", 0x785fec20, false, 2, kPre, 0, 1, -2, 0, 0, 0},
    {"ldurb w0, [x1, #-1]", 0x385ff020, false, 1, kUnscaled, 0, 1, -1, 0, 0, 0},
    {"sturh w0, [x1, #1]", 0x78001020, true, 2, kUnscaled, 0, 1, 1, 0, 0, 0},
};

TEST(A64Decoder, DecodesLoadsAndStoresOfAWRegister) {
    for (const auto& c : kA64Accepted) {
        SCOPED_TRACE(c.text);
        const auto a = decode_aarch64(c.insn);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->store, c.store);
        EXPECT_EQ(a->width, c.width);
        EXPECT_EQ(a->mode, c.mode);
        EXPECT_EQ(a->rt, c.rt);
        EXPECT_EQ(a->rn, c.rn);
        // The offset is either a register or an immediate, and the mode says which. The columns
        // for the other kind are fillers.
        if (c.mode == kRegister) {
            EXPECT_EQ(a->rm, c.rm);
            EXPECT_EQ(a->option, c.option);
            EXPECT_EQ(a->shift, c.shift);
        } else {
            EXPECT_EQ(a->imm, c.imm);
        }
    }
}

// The forms compilers emit for volatile and atomic accesses beyond a W
// register's: doublewords, sign-extending loads, acquire and release, pairs.
TEST(A64Decoder, DecodesWideSignExtendingOrderedAndPairedForms) {
    const struct {
        const char* text;
        uint32_t insn;
        bool store;
        unsigned width;
        // to_x separates loads that fill all 64 bits from those that stop at 32: ldrsb into w0
        // sign-extends but has to_x false, while ldrsw has both true. It is also true for the
        // doubleword stores.
        bool sign_extend, to_x, pair;
        unsigned rt, rt2, rn;
        // Forms without a mode of their own are mapped onto the existing ones. ldar and stlr take
        // no offset and appear as an unsigned offset of 0; pairs with a signed offset appear as
        // unscaled.
        A64Access::Mode mode;
        // Pair offsets are scaled by the width of one register, not of the pair: "ldp w0, w1, [x2,
        // #8]" encodes 2, times 4, and "ldp x0, x1, [x2], #16" encodes 2, times 8.
        int64_t imm;
    } kCases[] = {
        {"ldr x0, [x0]", 0xf9400000, false, 8, false, true, false, 0, 0, 0, kUnsigned, 0},
        {"ldr x3, [x1, #8]", 0xf9400423, false, 8, false, true, false, 3, 0, 1, kUnsigned, 8},
        {"str x2, [x1, #16]", 0xf9000822, true, 8, false, true, false, 2, 0, 1, kUnsigned, 16},
        {"ldrsw x2, [x1, #4]", 0xb9800422, false, 4, true, true, false, 2, 0, 1, kUnsigned, 4},
        {"ldrsh x0, [x1]", 0x79800020, false, 2, true, true, false, 0, 0, 1, kUnsigned, 0},
        {"ldrsb w0, [x1]", 0x39c00020, false, 1, true, false, false, 0, 0, 1, kUnsigned, 0},
        {"ldrsh w3, [x1, #2]", 0x79c00423, false, 2, true, false, false, 3, 0, 1, kUnsigned, 2},
        {"ldursw x0, [x1, #-4]", 0xb89fc020, false, 4, true, true, false, 0, 0, 1, kUnscaled, -4},
        {"ldrsw x0, [x1, x2, lsl #2]", 0xb8a27820, false, 4, true, true, false, 0, 0, 1, kRegister,
         0},
        {"ldar w0, [x1]", 0x88dffc20, false, 4, false, false, false, 0, 0, 1, kUnsigned, 0},
        {"stlr w2, [x3]", 0x889ffc62, true, 4, false, false, false, 2, 0, 3, kUnsigned, 0},
        {"ldar x0, [sp]", 0xc8dfffe0, false, 8, false, true, false, 0, 0, 31, kUnsigned, 0},
        {"ldarb w0, [x1]", 0x08dffc20, false, 1, false, false, false, 0, 0, 1, kUnsigned, 0},
        {"stlrh w0, [x1]", 0x489ffc20, true, 2, false, false, false, 0, 0, 1, kUnsigned, 0},
        {"ldp w0, w1, [x2]", 0x29400440, false, 4, false, false, true, 0, 1, 2, kUnscaled, 0},
        {"ldp w0, w1, [x2, #8]", 0x29410440, false, 4, false, false, true, 0, 1, 2, kUnscaled, 8},
        {"stp w3, w4, [x5, #-8]!", 0x29bf10a3, true, 4, false, false, true, 3, 4, 5, kPre, -8},
        {"ldp x0, x1, [x2], #16", 0xa8c10440, false, 8, false, true, true, 0, 1, 2, kPost, 16},
        {"ldpsw x0, x1, [x2, #4]", 0x69408440, false, 4, true, true, true, 0, 1, 2, kUnscaled, 4},
        {"ldnp w0, w1, [x2]", 0x28400440, false, 4, false, false, true, 0, 1, 2, kUnscaled, 0},
        {"stp wzr, wzr, [x0]", 0x29007c1f, true, 4, false, false, true, 31, 31, 0, kUnscaled, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        const auto a = decode_aarch64(c.insn);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->store, c.store);
        EXPECT_EQ(a->width, c.width);
        EXPECT_EQ(a->sign_extend, c.sign_extend);
        EXPECT_EQ(a->to_x, c.to_x);
        EXPECT_EQ(a->pair, c.pair);
        EXPECT_EQ(a->rt, c.rt);
        // rt2 has a meaning only for pairs; the single-register rows hold 0 as a filler.
        if (c.pair) {
            EXPECT_EQ(a->rt2, c.rt2);
        }
        EXPECT_EQ(a->rn, c.rn);
        EXPECT_EQ(a->mode, c.mode);
        if (c.mode != kRegister) {
            EXPECT_EQ(a->imm, c.imm);
        }
    }
}

TEST(A64Decoder, WhatALoadLeavesInItsRegister) {
    const struct {
        const char* text;
        uint32_t insn;
        // value is the raw content of memory in the low bits with zeros above it, as wide as the
        // access; result is the full 64-bit register afterwards.
        uint64_t value, result;
    } kCases[] = {
        {"ldr w0: zero-extended", 0xb9400000, 0x80000000, 0x80000000},
        {"ldr x0: all 64 bits", 0xf9400000, 0x8000000012345678, 0x8000000012345678},
        {"ldrsw x2: sign-extended", 0xb9800422, 0x80000000, 0xFFFFFFFF80000000},
        {"ldrsw x2: positive", 0xb9800422, 0x7fffffff, 0x7fffffff},
        {"ldrsh x0", 0x79800020, 0x8001, 0xFFFFFFFFFFFF8001},
        {"ldrsb w0: sign-extended into W only", 0x39c00020, 0x80, 0xFFFFFF80},
        {"ldrb w0: zero-extended", 0x39400020, 0x80, 0x80},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // Extension has two steps, from the memory width to the register width and then to 64
        // bits. ldrsb into w0 turns 0x80 into 0xFFFFFF80 with the upper half zero, because writing
        // a W register clears it, while an X destination carries the sign all the way up.
        EXPECT_EQ(a64_load_result(*decode_aarch64(c.insn), c.value), c.result);
    }
}

TEST(A64Decoder, RefusesOtherLoadsAndStores) {
    // Some refusals depend on the register numbers and not on the opcode. "ldr w2, [x0], #4" is
    // accepted, but with w0 as the target the loaded value and the new base would compete for one
    // register. Loading one register twice is refused as well, while storing wzr twice is an
    // accepted pair.
    const struct {
        const char* text;
        uint32_t insn;
    } kRefused[] = {
        {"ldtr w0, [x1]: unprivileged", 0xb8400820},
        {"ldr w0, [x0], #4: writeback into the register loaded", 0xb8404400},
        {"ldp w0, w0, [x1]: one register twice", 0x29400020},
        {"ldp w0, w1, [x0], #8: writeback into a register loaded", 0x28c10400},
        {"ldxr w0, [x1]: exclusive", 0x885f7c20},
        {"stlxr w2, w0, [x1]: exclusive", 0x8802fc20},
        {"ldapr w0, [x1]", 0xb8bfc020},
        {"prfm pldl1keep, [x0]", 0xf9800000},
        {"ldadd w0, w1, [x2]: an atomic", 0xb8200041},
        {"register offset with an unallocated extend", 0xb8620820},
        {"ldr s0, [x0]: a vector register", 0xbd400000},
        {"nop", 0xd503201f},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(decode_aarch64(c.insn).has_value());
    }
}

TEST(A64Decoder, AddressAndWriteback) {
    // Holds x0 to x30 only. Number 31 has no slot and must be resolved to the stack pointer or to
    // zero before the array is indexed.
    uint64_t x[31] = {};
    x[0] = 0x7f0000204000;
    x[1] = 0x7f0000200000;
    x[2] = 0xFFFFFFFFFFFFFFFFull; // -1 as SXTW/SXTX, 0xFFFFFFFF as UXTW
    const uint64_t sp = 0x7ffff000;
    // sxtw takes the low 32 bits of x2 as -1, and the shift by 2 makes that -4.
    EXPECT_EQ(a64_address(*decode_aarch64(0xb862d820), x, sp), 0x7f0000200000u - 4);
    // The same register under uxtw is 0xFFFFFFFF. It has to be widened before the shift: in 64
    // bits the offset is 0x3FFFFFFFC, while a 32-bit shift would lose the top two bits.
    EXPECT_EQ(a64_address(*decode_aarch64(0xb8225820), x, sp),
              0x7f0000200000u + (0xFFFFFFFFull << 2));
    // As a base, number 31 selects the separate sp argument.
    EXPECT_EQ(a64_address(*decode_aarch64(0xb94003e0), x, sp), sp);
    // Rm = 31 is the zero register: ldr w0, [x1, xzr, lsl #2].
    EXPECT_EQ(a64_address(*decode_aarch64(0xb87f7820), x, sp), 0x7f0000200000u);
    // ldrh w0, [x1, w2, uxtw #1]: shifted by the halfword's size.
    EXPECT_EQ(a64_address(*decode_aarch64(0x78625820), x, sp),
              0x7f0000200000u + (0xFFFFFFFFull << 1));
    // ldr w2, [x0], #4: the address before, x0 moved on after.
    const auto post = *decode_aarch64(0xb8404402);
    EXPECT_EQ(a64_address(post, x, sp), 0x7f0000204000u);
    // The helper returns the new base and leaves storing it to the caller. x[0] has not moved,
    // which is why the pre-index case below starts from 0x7f0000204000 again and gives
    // 0x7f0000204004, not 0x7f0000204008.
    EXPECT_EQ(a64_writeback_value(post, x, sp), 0x7f0000204004u);
    // ldr w2, [x0, #4]!: the address after, and x0 with it.
    const auto pre = *decode_aarch64(0xb8404c02);
    EXPECT_EQ(a64_address(pre, x, sp), 0x7f0000204004u);
    EXPECT_EQ(a64_writeback_value(pre, x, sp), 0x7f0000204004u);
    // str w1, [sp, #-16]!
    EXPECT_EQ(a64_writeback_value(*decode_aarch64(0xb81f0fe1), x, sp), sp - 16);
    // ldur w0, [x0, #-4]
    EXPECT_EQ(a64_address(*decode_aarch64(0xb85fc000), x, sp), 0x7f0000204000u - 4);
}

} // namespace
