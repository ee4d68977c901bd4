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
    kLoad,    // reg = m (mov, movzx, movsxd)
    kStore,   // m = x (mov)
    kOr,      // m |= x, or reg |= m with to_register
    kAnd,     // m &= x, or reg &= m with to_register
    kXor,     // m ^= x, or reg ^= m
    kAdd,     // m += x, or reg += m
    kSub,     // m -= x, or reg -= m
    kTest,    // flags of m & x
    kCmp,     // flags of m - x, or of reg - m with to_register
    kXchg,    // reg and m swapped
    kXadd,    // reg and m swapped, then m += reg
    kCmpxchg, // m == eax: m = reg, else eax = m; the flags of eax - m
};

// x86-64, with optional lock (F0, on the read-modify-write forms) and
// operand-size (66, on mov) prefixes, an optional REX prefix, and a memory
// operand of a base register (any, through SIB for rsp and r12, optionally
// with an index) plus nothing, an 8-bit or a 32-bit displacement:
//   mov r32/r64, m32/m64 (8B /r); mov m32/m64, r32/r64 (89 /r);
//   mov m32/m64, imm32 (C7 /0); the same of 16 bits with 66;
//   mov r8, m8 (8A /r); mov m8, r8 (88 /r); mov m8, imm8 (C6 /0);
//   movzx r32/r64, m8 or m16 (0F B6, 0F B7); movsxd r64, m32 (REX.W 63 /r);
//   add, or, and, sub, xor, cmp with m32 and imm32 (81 /0 /1 /4 /5 /6 /7) or
//   a sign-extended imm8 (83); test m32, imm32 (F7 /0); test m8, imm8
//   (F6 /0); add, or, and, sub, xor, test, cmp with m32 and r32 either way
//   (01 03 09 0B 21 23 29 2B 31 33 85 39 3B); xchg m32/m64, r32/r64 (87 /r);
//   xadd m32, r32 (0F C1 /r); cmpxchg m32, r32 (0F B1 /r).
struct X86Access {
    X86Op op = X86Op::kLoad;
    unsigned width = 4;       // bytes of the memory operand: 1, 2, 4 or 8
    bool immediate = false;   // the other operand is imm
    bool to_register = false; // the register is the destination (or cmp's left side)
    uint32_t imm = 0;         // sign-extended to 32 bits where the form says so
    unsigned reg = 0;         // the register operand, 0 (rax) to 15 (r15)
    // What a result does to the register: 8 or 4 bytes replace it (a 32-bit
    // result zero-extends), 2 or 1 replace only those bytes of it.
    unsigned reg_bytes = 4;
    bool high_byte = false;   // the byte register is AH, CH, DH or BH (reg 0 to 3)
    bool sign_extend = false; // movsxd: m sign-extended to 64 bits
    bool lock = false;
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

// Carries out an ALU operation (kOr, kAnd, kXor, kAdd, kXadd, kSub, kTest, kCmp, and
// kCmpxchg's comparison) on the memory value m and the other operand x, at
// the access's width (at most 4): returns the result (m op x; reg op m with
// to_register; for kCmp, kTest and kCmpxchg nothing is written) and puts the
// new arithmetic flags into *eflags, leaving its other bits alone.
uint32_t x86_alu(const X86Access& access, uint32_t m, uint32_t x, uint64_t* eflags);

// The register operand's value at the access's width (AH is rax's bits 8 to
// 15), from the 16 general registers.
uint64_t x86_register_operand(const X86Access& access, const uint64_t* regs);
// The register after `value` is written into it: whole, zero-extended from
// 32 bits, or only the bytes the form writes.
uint64_t x86_register_result(const X86Access& access, uint64_t before, uint64_t value);

// aarch64: loads and stores of a general register (Rt = 31: the zero
// register), a doubleword, a word, a halfword or a byte, zero- or
// sign-extended (LDR, LDRSW, LDRSH, LDRSB, STR and their widths), with
//   an unsigned scaled 12-bit immediate offset;
//   a register offset (LSL, UXTW, SXTW or SXTX, shifted by 0 or the size);
//   a signed 9-bit offset, unscaled (LDUR, STUR..), pre-indexed ([Xn, #i]!)
//   or post-indexed ([Xn], #i): these two write the new address back to Xn;
// load-acquire and store-release (LDAR, STLR and their widths), [Xn];
// pairs of words or doublewords (LDP, STP, LDPSW, LDNP, STNP) with a signed
// scaled 7-bit offset, pre- or post-indexed.
struct A64Access {
    enum Mode { kUnsignedOffset, kRegisterOffset, kUnscaled, kPreIndex, kPostIndex };
    bool store = false;
    unsigned width = 4;       // bytes of each register's access: 1, 2, 4 or 8
    bool sign_extend = false; // a load's value sign-extended...
    bool to_x = false;        // ... into the whole X register (else a W register)
    bool pair = false;        // Rt at the address, Rt2 at address + width
    unsigned rt2 = 0;
    Mode mode = kUnsignedOffset;
    unsigned rt = 0; // 31: the zero register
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
// The register a load leaves from the `width` bytes it read.
uint64_t a64_load_result(const A64Access& access, uint64_t value);
// The base register's value after a pre- or post-indexed access.
uint64_t a64_writeback_value(const A64Access& access, const uint64_t* x, uint64_t sp);

} // namespace k2780vpi

#endif
