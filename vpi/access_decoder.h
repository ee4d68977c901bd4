// Decoders of the instructions with which a program touches the peripheral
// block: the loads and stores of the bcm2835 library, and the forms compilers
// emit for plain register code. The virtual Pi maps the block without access
// rights; each access faults, and the fault handler decodes the faulting
// instruction with these, carries the access out on the register model and
// steps past it. Anything else is refused: the run then ends naming the
// instruction, so nothing is ever guessed.
//
// The decoders are pure functions of the instruction bytes, so both
// architectures are decoded (and tested) on any machine.
#ifndef K2780_VPI_ACCESS_DECODER_H
#define K2780_VPI_ACCESS_DECODER_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace k2780vpi {

// What an x86-64 instruction does with its memory operand m (width bytes)
// and its other operand x (the register `reg`, or `imm`).
enum class X86Op {
    kLoad,  // reg = m, zero-extended (mov, movzx)
    kStore, // m = x (mov)
    kOr,    // m |= x, or reg |= m with to_register
    kAnd,   // m &= x, or reg &= m with to_register
    kTest,  // flags of m & x
    kCmp,   // flags of m - x, or of reg - m with to_register
};

// x86-64, with an optional REX prefix and a memory operand of a base register
// (any, through SIB for rsp and r12, optionally with an index) plus nothing,
// an 8-bit or a 32-bit displacement:
//   mov r32, m32 (8B /r); mov m32, r32 (89 /r); mov m32, imm32 (C7 /0);
//   movzx r32/r64, m8 or m16 (0F B6, 0F B7);
//   or, and, cmp with m32 and imm32 (81 /1 /4 /7) or a sign-extended imm8
//   (83 /1 /4 /7); test m32, imm32 (F7 /0); test m8, imm8 (F6 /0);
//   or, and, test, cmp with m32 and r32 either way (09 0B 21 23 85 39 3B).
struct X86Access {
    X86Op op = X86Op::kLoad;
    unsigned width = 4;       // bytes of the memory operand
    bool immediate = false;   // the other operand is imm
    bool to_register = false; // the register is the destination (or cmp's left side)
    uint32_t imm = 0;         // sign-extended to 32 bits where the form says so
    unsigned reg = 0;         // the register operand, 0 (rax) to 15 (r15)
    unsigned base = 0;
    int index = -1; // -1: none
    unsigned scale = 1;
    int32_t disp = 0;
    unsigned length = 0; // bytes of the instruction
};

// code: the bytes at the faulting pc; available: how many of them may be
// read (an instruction is at most 15).
std::optional<X86Access> decode_x86_64(const uint8_t* code, size_t available);

// The address the access names, from the 16 general registers in encoding
// order (rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8 .. r15).
uint64_t x86_address(const X86Access& access, const uint64_t* regs);

// The arithmetic flags an x86 instruction leaves: carry, parity, adjust,
// zero, sign, overflow.
constexpr uint64_t kX86ArithmeticFlags = 0x8D5;

// Carries out an ALU operation (kOr, kAnd, kTest, kCmp) on the memory value
// m and the other operand x, at the access's width: returns the result (m op
// x; for kCmp and kTest nothing is written) and puts the new arithmetic flags
// into *eflags, leaving its other bits alone.
uint32_t x86_alu(const X86Access& access, uint32_t m, uint32_t x, uint64_t* eflags);

// aarch64: loads and stores of a W register (Wt = 31: WZR), a word, a
// halfword or a byte (zero-extended), with
//   an unsigned scaled 12-bit immediate offset (LDR, LDRH, LDRB, STR..);
//   a register offset (LSL, UXTW, SXTW or SXTX, shifted by 0 or the size);
//   a signed 9-bit offset, unscaled (LDUR, STUR..), pre-indexed ([Xn, #i]!)
//   or post-indexed ([Xn], #i): these two write the new address back to Xn.
struct A64Access {
    enum Mode { kUnsignedOffset, kRegisterOffset, kUnscaled, kPreIndex, kPostIndex };
    bool store = false;
    unsigned width = 4; // bytes: 1, 2 or 4
    Mode mode = kUnsignedOffset;
    unsigned rt = 0; // 31: WZR
    unsigned rn = 0; // 31: SP
    int64_t imm = 0; // byte offset (immediate forms)
    unsigned rm = 0;
    unsigned option = 0; // 2 UXTW, 3 LSL, 6 SXTW, 7 SXTX
    unsigned shift = 0;  // 0 or log2(width)
    bool writeback() const {
        return mode == kPreIndex || mode == kPostIndex;
    }
};

std::optional<A64Access> decode_aarch64(uint32_t insn);

// x: the 31 general registers; sp: the stack pointer.
uint64_t a64_address(const A64Access& access, const uint64_t* x, uint64_t sp);
// The base register's value after a pre- or post-indexed access.
uint64_t a64_writeback_value(const A64Access& access, const uint64_t* x, uint64_t sp);

} // namespace k2780vpi

#endif
