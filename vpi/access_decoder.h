// Decoders of the instructions with which the bcm2835 library touches the
// peripheral block: 32-bit loads and stores. The virtual Pi maps the block
// without access rights; each access faults, and the fault handler decodes
// the faulting instruction with these, carries the access out on the register
// model and steps past it. Anything else is refused: the run then ends
// naming the instruction, so nothing is ever guessed.
//
// The decoders are pure functions of the instruction bytes, so both
// architectures are decoded (and tested) on any machine.
#ifndef K2780_VPI_ACCESS_DECODER_H
#define K2780_VPI_ACCESS_DECODER_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace k2780vpi {

// x86-64: mov r32, m32 (8B /r); mov m32, r32 (89 /r); mov m32, imm32 (C7 /0),
// each with an optional REX prefix (W clear) and a memory operand of a base
// register (any, through SIB for rsp and r12, optionally with an index) plus
// nothing, an 8-bit or a 32-bit displacement.
struct X86Access {
    bool store = false;
    bool immediate = false; // C7: the value stored is imm
    uint32_t imm = 0;
    unsigned reg = 0; // register loaded or stored, 0 (rax) to 15 (r15)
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

// aarch64: LDR / STR of a W register (Wt = 31: WZR) with an unsigned scaled
// 12-bit immediate offset, or with a register offset (LSL, UXTW, SXTW or
// SXTX, shifted by 0 or 2).
struct A64Access {
    bool store = false;
    unsigned rt = 0; // 31: WZR
    unsigned rn = 0; // 31: SP
    bool register_offset = false;
    uint32_t imm = 0; // byte offset (imm12 * 4)
    unsigned rm = 0;
    unsigned option = 0; // 2 UXTW, 3 LSL, 6 SXTW, 7 SXTX
    unsigned shift = 0;  // 0 or 2
};

std::optional<A64Access> decode_aarch64(uint32_t insn);

// x: the 31 general registers; sp: the stack pointer.
uint64_t a64_address(const A64Access& access, const uint64_t* x, uint64_t sp);

} // namespace k2780vpi

#endif
