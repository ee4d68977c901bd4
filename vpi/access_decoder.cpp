/*
 * Decodes one x86-64 or AArch64 instruction that accesses memory into a description of that
 * access, and computes what is needed to carry it out in software. A decoder runs first; the
 * address, operand, flag and result functions then take its description together with register
 * values from the caller. An encoding outside the handled set gives nullopt, not a partial
 * description. No state is kept between calls: the helpers return values, and x86_alu alone also
 * writes through a pointer, to the caller's flags.
 */
#include "access_decoder.h"

#include <cstring>

namespace k2780vpi {

namespace {

// The opcodes taken, after an optional REX prefix: what each does with its
// memory operand, and how wide that is. `digit` >= 0: ModRM.reg selects the
// operation (a /digit form) and the other operand is an immediate of
// imm_bytes.
struct X86Form {
    uint8_t opcode;
    bool two_byte; // 0F opcode
    int digit;     // -1: ModRM.reg is a register
    X86Op op;
    // Bytes accessed in memory when no prefix changes the size.
    unsigned width;
    unsigned imm_bytes;
    // True when ModRM.reg is the first operand: it receives a load's or an ALU form's result, and
    // for cmp it is the value memory is subtracted from.
    bool to_register;
};

// Opcodes 81 and 83 have one row per digit; /2 and /3 (adc and sbb) have none and are therefore
// refused.
const X86Form kX86Forms[] = {
    {0x8B, false, -1, X86Op::kLoad, 4, 0, true},   {0x89, false, -1, X86Op::kStore, 4, 0, false},
    {0xC7, false, 0, X86Op::kStore, 4, 4, false},  {0x8A, false, -1, X86Op::kLoad, 1, 0, true},
    {0x88, false, -1, X86Op::kStore, 1, 0, false}, {0xC6, false, 0, X86Op::kStore, 1, 1, false},
    {0xB6, true, -1, X86Op::kLoad, 1, 0, true},    {0xB7, true, -1, X86Op::kLoad, 2, 0, true},
    {0x63, false, -1, X86Op::kLoad, 4, 0, true},   {0x81, false, 0, X86Op::kAdd, 4, 4, false},
    {0x81, false, 1, X86Op::kOr, 4, 4, false},     {0x81, false, 4, X86Op::kAnd, 4, 4, false},
    {0x81, false, 5, X86Op::kSub, 4, 4, false},    {0x81, false, 6, X86Op::kXor, 4, 4, false},
    {0x81, false, 7, X86Op::kCmp, 4, 4, false},    {0x83, false, 0, X86Op::kAdd, 4, 1, false},
    {0x83, false, 1, X86Op::kOr, 4, 1, false},     {0x83, false, 4, X86Op::kAnd, 4, 1, false},
    {0x83, false, 5, X86Op::kSub, 4, 1, false},    {0x83, false, 6, X86Op::kXor, 4, 1, false},
    {0x83, false, 7, X86Op::kCmp, 4, 1, false},    {0xF7, false, 0, X86Op::kTest, 4, 4, false},
    {0xF6, false, 0, X86Op::kTest, 1, 1, false},   {0x01, false, -1, X86Op::kAdd, 4, 0, false},
    {0x03, false, -1, X86Op::kAdd, 4, 0, true},    {0x09, false, -1, X86Op::kOr, 4, 0, false},
    {0x0B, false, -1, X86Op::kOr, 4, 0, true},     {0x21, false, -1, X86Op::kAnd, 4, 0, false},
    {0x23, false, -1, X86Op::kAnd, 4, 0, true},    {0x29, false, -1, X86Op::kSub, 4, 0, false},
    {0x2B, false, -1, X86Op::kSub, 4, 0, true},    {0x31, false, -1, X86Op::kXor, 4, 0, false},
    {0x33, false, -1, X86Op::kXor, 4, 0, true},    {0x85, false, -1, X86Op::kTest, 4, 0, false},
    {0x39, false, -1, X86Op::kCmp, 4, 0, false},   {0x3B, false, -1, X86Op::kCmp, 4, 0, true},
    {0x87, false, -1, X86Op::kXchg, 4, 0, false},  {0xB1, true, -1, X86Op::kCmpxchg, 4, 0, false},
    {0xC1, true, -1, X86Op::kXadd, 4, 0, false},
};

// reg_field is the raw three bits without REX.R, because a digit is not extended. Opcode 83 with
// reg_field 5 finds the sub row; with 2 it finds nothing.
const X86Form* find_form(uint8_t opcode, bool two_byte, unsigned reg_field) {
    for (const auto& f : kX86Forms) {
        if (f.opcode == opcode && f.two_byte == two_byte &&
            (f.digit < 0 || static_cast<unsigned>(f.digit) == reg_field)) {
            return &f;
        }
    }
    return nullptr;
}

// The forms a lock prefix may stand on: those that read and write memory.
bool lockable(const X86Access& a) {
    switch (a.op) {
    case X86Op::kOr:
    case X86Op::kAnd:
    case X86Op::kXor:
    case X86Op::kAdd:
    case X86Op::kSub:
        // With a register destination memory is only read, and the processor faults on a lock
        // prefix there.
        return !a.to_register;
    case X86Op::kXchg:
    case X86Op::kXadd:
    case X86Op::kCmpxchg:
        return true;
    default:
        return false;
    }
}

} // namespace

// Consumes prefixes, REX, opcode, ModRM, SIB, displacement and immediate in that order, and gives
// nullopt if the bytes run out. For example 41 8B 44 24 10 is REX.B, a 4-byte load, mod 1 with rm
// 4, a SIB with base 4 and no index, and displacement 16: eax from r12 + 16, length 5.
std::optional<X86Access> decode_x86_64(const uint8_t* code, size_t available) {
    size_t at = 0;
    auto byte = [&](uint8_t* out) {
        if (at >= available) {
            return false;
        }
        *out = code[at++];
        return true;
    };
    uint8_t b = 0;
    if (!byte(&b)) {
        return std::nullopt;
    }
    bool lock = false, operand16 = false;
    // Each prefix is taken once, in either order. A repeated one ends the loop, is then looked up
    // as an opcode and refused.
    while ((b == 0xF0 && !lock) || (b == 0x66 && !operand16)) {
        (b == 0xF0 ? lock : operand16) = true;
        if (!byte(&b)) {
            return std::nullopt;
        }
    }
    unsigned rex = 0;
    // REX counts only directly before the opcode; a 66 or F0 after it is looked up as an opcode
    // and refused.
    if ((b & 0xF0) == 0x40) {
        rex = b;
        if (!byte(&b)) {
            return std::nullopt;
        }
    }
    bool two_byte = false;
    if (b == 0x0F) {
        two_byte = true;
        if (!byte(&b)) {
            return std::nullopt;
        }
    }
    const uint8_t opcode = b;
    // ModRM is read before the lookup because its reg field picks the row for the digit forms.
    uint8_t modrm = 0;
    if (!byte(&modrm)) {
        return std::nullopt;
    }
    // Other opcodes and segment prefixes are refused here.
    const X86Form* form = find_form(opcode, two_byte, (modrm >> 3) & 7);
    if (form == nullptr) {
        return std::nullopt;
    }
    const bool wide = (rex & 0x08) != 0;
    const bool movzx = two_byte && form->op == X86Op::kLoad; // 0F B6, 0F B7
    const bool moves = !two_byte && (opcode == 0x8B || opcode == 0x89 || opcode == 0xC7);
    // REX.W: 64 bits for mov and xchg; movzx only widens the register it
    // zero-extends into; movsxd needs it. 66: 16 bits for mov alone.
    if (wide && !(moves || movzx || opcode == 0x63 || opcode == 0x87)) {
        return std::nullopt;
    }
    if ((opcode == 0x63 && !wide) || (operand16 && (!moves || wide))) {
        return std::nullopt;
    }
    const unsigned mod = modrm >> 6;
    const unsigned rm = modrm & 7;
    if (mod == 3) {
        return std::nullopt; // a register operand touches no memory
    }
    X86Access a;
    a.op = form->op;
    // The memory width: 48 8B reads 8 bytes, but 48 0F B6 still reads 1 and 48 63 still reads 4,
    // since REX.W there concerns the register alone.
    a.width = wide && !movzx && opcode != 0x63 ? 8 : operand16 ? 2 : form->width;
    a.to_register = form->to_register;
    a.immediate = form->imm_bytes != 0;
    a.reg = ((modrm >> 3) & 7) | ((rex & 0x04) ? 8 : 0);
    a.sign_extend = opcode == 0x63;
    // How much of the register a load replaces. Four is enough for movzx even with REX.W, as a
    // 32-bit write clears the upper half.
    a.reg_bytes = movzx ? 4 : a.sign_extend ? 8 : a.width;
    // Without REX, byte registers 4 to 7 are AH, CH, DH, BH.
    if (form->width == 1 && !movzx && !a.immediate && rex == 0 && a.reg >= 4) {
        a.high_byte = true;
        a.reg -= 4;
    }
    a.lock = lock;
    if (lock && !lockable(a)) {
        return std::nullopt;
    }
    // Tested on the raw bits, before REX.B: r12 as a base needs a SIB byte just as rsp does.
    if (rm == 4) {
        uint8_t sib = 0;
        if (!byte(&sib)) {
            return std::nullopt;
        }
        const unsigned base = sib & 7;
        const unsigned index = ((sib >> 3) & 7) | ((rex & 0x02) ? 8 : 0);
        // Also a test of the raw bits, so r13 without a displacement cannot be encoded this way
        // and uses mod 1 with a zero byte.
        if (base == 5 && mod == 0) {
            return std::nullopt; // an absolute address, no base register
        }
        a.base = base | ((rex & 0x01) ? 8 : 0);
        // Number 4 means no index. With REX.X the same three bits give 12, and r12 is a valid
        // index.
        if (index != 4) {
            a.index = static_cast<int>(index);
            a.scale = 1u << (sib >> 6);
        }
    } else {
        if (rm == 5 && mod == 0) {
            return std::nullopt; // rip-relative
        }
        a.base = rm | ((rex & 0x01) ? 8 : 0);
    }
    if (mod == 1) {
        uint8_t d = 0;
        if (!byte(&d)) {
            return std::nullopt;
        }
        // Sign-extended: F8 is -8.
        a.disp = static_cast<int8_t>(d);
    } else if (mod == 2) {
        if (at + 4 > available) {
            return std::nullopt;
        }
        uint32_t d;
        std::memcpy(&d, code + at, 4);
        at += 4;
        a.disp = static_cast<int32_t>(d);
    }
    // A 66 prefix shortens the immediate of C7 to two bytes; taking four would make the length two
    // too large. REX.W leaves it at four although eight bytes are stored.
    const unsigned imm_bytes = operand16 && form->imm_bytes == 4 ? 2 : form->imm_bytes;
    if (imm_bytes == 4 || imm_bytes == 2) {
        if (at + imm_bytes > available) {
            return std::nullopt;
        }
        std::memcpy(&a.imm, code + at, imm_bytes); // little-endian, as the host
        at += imm_bytes;
    } else if (imm_bytes == 1) {
        // FF after opcode 83 becomes 0xFFFFFFFF, so an add subtracts one; after C6 it stays 0xFF.
        uint8_t i = 0;
        if (!byte(&i)) {
            return std::nullopt;
        }
        // imm8 of a 32-bit operation is sign-extended; of a byte one it is the byte.
        a.imm =
            a.width == 1 ? i : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(i)));
    }
    // Counts from the first prefix through the immediate, so adding it to the instruction's
    // address gives the next instruction.
    a.length = static_cast<unsigned>(at);
    return a;
}

// regs is indexed by the encoding's register numbers (0 rax, 1 rcx, 4 rsp), so saved registers in
// another order must be rearranged first. With base 0x1000, index 3, scale 4 and displacement -8
// the result is 0x1004; sums wrap at 64 bits.
uint64_t x86_address(const X86Access& access, const uint64_t* regs) {
    uint64_t address = regs[access.base] + static_cast<int64_t>(access.disp);
    if (access.index >= 0) {
        address += regs[access.index] * access.scale;
    }
    return address;
}

// m is the value from memory and x the other operand, or the accumulator for cmpxchg. Arithmetic
// widths must be at most 4, or the shifts below go out of range. For cmp, test and cmpxchg the
// returned value only explains the flags and is not what the instruction stores; ZF tells whether
// a cmpxchg matched.
uint32_t x86_alu(const X86Access& access, uint32_t m, uint32_t x, uint64_t* eflags) {
    const unsigned bits = access.width * 8;
    // Shifting a 32-bit one by 32 is undefined, hence the separate case.
    const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    const uint32_t sign = 1u << (bits - 1);
    m &= mask;
    x &= mask;
    uint32_t result = 0;
    // For or, and, xor and test, CF, OF and AF stay clear: the processor clears the first two and
    // leaves AF undefined.
    uint64_t flags = 0;
    switch (access.op) {
    case X86Op::kOr:
        result = m | x;
        break;
    case X86Op::kAnd:
    case X86Op::kTest:
        result = m & x;
        break;
    case X86Op::kXor:
        result = m ^ x;
        break;
    case X86Op::kAdd:
    case X86Op::kXadd:
        result = (m + x) & mask;
        // A masked sum is below an operand exactly when it wrapped: for bytes, F0 + 20 gives 10.
        if (result < m) {
            flags |= 0x001; // CF: a carry
        }
        // The xor of both operands and the sum recovers the carry into bit 4: 0F + 01 = 10 gives
        // 1E, which has that bit set.
        if ((m ^ x ^ result) & 0x10) {
            flags |= 0x010; // AF
        }
        // Operands of equal sign with a result of the other sign, as in 0x7FFFFFFF + 1.
        if (~(m ^ x) & (m ^ result) & sign) {
            flags |= 0x800; // OF
        }
        break;
    case X86Op::kSub:
    case X86Op::kCmp:
    case X86Op::kCmpxchg: {
        // cmpxchg compares the accumulator (x) with m.
        const bool reg_first = access.to_register || access.op == X86Op::kCmpxchg;
        // Operand order decides sign and borrow. With 5 in memory and 3 in the register, opcode 39
        // gives 2, while 3B gives 0xFFFFFFFE with CF set.
        const uint32_t a = reg_first ? x : m;
        const uint32_t b = reg_first ? m : x;
        result = (a - b) & mask;
        if (a < b) {
            flags |= 0x001; // CF: a borrow
        }
        if ((a ^ b ^ result) & 0x10) {
            flags |= 0x010; // AF
        }
        // Operands of different sign with a result whose sign differs from the first, as in
        // 0x80000000 - 1.
        if ((a ^ b) & (a ^ result) & sign) {
            flags |= 0x800; // OF
        }
        break;
    }
    default:
        // Loads, stores and xchg compute nothing, so the flags are left as they were.
        return m;
    }
    result &= mask;
    if (!__builtin_parity(result & 0xFF)) {
        flags |= 0x004; // PF: an even number of bits set in the low byte
    }
    if (result == 0) {
        flags |= 0x040; // ZF
    }
    if (result & sign) {
        flags |= 0x080; // SF
    }
    *eflags = (*eflags & ~kX86ArithmeticFlags) | flags;
    return result;
}

uint64_t x86_register_operand(const X86Access& access, const uint64_t* regs) {
    const uint64_t r = regs[access.reg];
    if (access.high_byte) {
        return (r >> 8) & 0xFF;
    }
    // Eight bytes skip the mask because a shift by 64 is undefined.
    return access.width >= 8 ? r : r & ((uint64_t{1} << (8 * access.width)) - 1);
}

// Merges a value into the register's old content as the processor would: a 4-byte write clears the
// upper half, shorter ones keep the other bits. With before 0x1234 and value 0xAB, a high byte
// gives 0xAB34. Eight bytes pass through unchanged, so a movsxd value must arrive already
// sign-extended.
uint64_t x86_register_result(const X86Access& access, uint64_t before, uint64_t value) {
    switch (access.reg_bytes) {
    case 8:
        return value;
    case 4:
        return static_cast<uint32_t>(value);
    case 2:
        return (before & ~uint64_t{0xFFFF}) | (value & 0xFFFF);
    default:
        return access.high_byte ? (before & ~uint64_t{0xFF00}) | ((value & 0xFF) << 8)
                                : (before & ~uint64_t{0xFF}) | (value & 0xFF);
    }
}

namespace {

// LDAR, STLR and their widths: [Xn], no offset.
std::optional<A64Access> decode_a64_ordered(uint32_t insn) {
    A64Access a;
    const unsigned size = insn >> 30;
    a.store = (insn & (1u << 22)) == 0;
    // Size 0 to 3 gives 1, 2, 4 or 8 bytes.
    a.width = 1u << size;
    a.to_x = size == 3;
    a.rt = insn & 31;
    a.rn = (insn >> 5) & 31;
    return a;
}

// LDP, STP, LDPSW, LDNP, STNP of general registers.
std::optional<A64Access> decode_a64_pair(uint32_t insn) {
    const unsigned opc = insn >> 30;
    const bool load = (insn & (1u << 22)) != 0;
    A64Access a;
    a.pair = true;
    a.store = !load;
    if (opc == 0) {
        a.width = 4;
    } else if (opc == 1 && load) {
        a.width = 4; // LDPSW
        a.sign_extend = true;
        a.to_x = true;
    } else if (opc == 2) {
        a.width = 8;
        a.to_x = true;
    } else {
        return std::nullopt; // STGP, and no pair of 128 bits in general registers
    }
    static const A64Access::Mode kModes[4] = {A64Access::kUnscaled, A64Access::kPostIndex,
                                              A64Access::kUnscaled, A64Access::kPreIndex};
    // Index 0 is the non-temporal pair, which addresses memory just like the plain offset form at
    // index 2.
    a.mode = kModes[(insn >> 23) & 3];
    // Shifting left by 10 puts the field's sign bit at bit 31, and the arithmetic shift back
    // extends it. The field counts registers, not bytes: 0x7E is -2, or -16 for X registers.
    a.imm = static_cast<int64_t>(static_cast<int32_t>(insn << 10) >> 25) * a.width; // imm7
    a.rt = insn & 31;
    a.rt2 = (insn >> 10) & 31;
    a.rn = (insn >> 5) & 31;
    if (load && a.rt == a.rt2) {
        return std::nullopt; // unpredictable
    }
    // Number 31 is SP as a base but the zero register as data, so equal numbers there do not
    // clash.
    if (a.writeback() && a.rn != 31 && (a.rn == a.rt || a.rn == a.rt2)) {
        return std::nullopt; // writeback into a register transferred: unpredictable
    }
    return a;
}

} // namespace

// Checks the fixed bits of each class in turn. Exclusives, literal loads and vector registers
// match none of them and end in nullopt; atomics share the register-offset space and are turned
// away there.
std::optional<A64Access> decode_aarch64(uint32_t insn) {
    // Load-acquire, store-release: size 001000 1 L 0 11111 1 11111 Rn Rt.
    if ((insn & 0x3FBFFC00u) == 0x089FFC00u) {
        return decode_a64_ordered(insn);
    }
    // Pairs: opc 101 V=0 0 mode L imm7 Rt2 Rn Rt.
    if ((insn & 0x3E000000u) == 0x28000000u) {
        return decode_a64_pair(insn);
    }
    // Loads and stores of a general register: size(31:30) 111 V=0 (26).
    if ((insn & 0x3F000000u) != 0x39000000u && (insn & 0x3F000000u) != 0x38000000u) {
        return std::nullopt;
    }
    const unsigned size = insn >> 30;
    const unsigned opc = (insn >> 22) & 3;
    // opc 00 store, 01 load; 10 a load sign-extended into X (size 3:
    // prefetch), 11 into W (sizes 2 and 3 unallocated).
    if ((opc == 2 && size == 3) || (opc == 3 && size >= 2)) {
        return std::nullopt;
    }
    A64Access a;
    a.store = opc == 0;
    a.width = 1u << size;
    a.sign_extend = opc >= 2;
    // A sign-extending load into W stops at 32 bits; a64_load_result uses this to clear the upper
    // half.
    a.to_x = opc == 2 || size == 3;
    a.rt = insn & 31;
    a.rn = (insn >> 5) & 31;
    if (insn & (1u << 24)) { // unsigned scaled immediate
        a.mode = A64Access::kUnsignedOffset;
        // The field counts units of the access width: 2 in an 8-byte load means 16 bytes.
        a.imm = static_cast<int64_t>((insn >> 10) & 0xFFF) << size;
        return a;
    }
    if (insn & (1u << 21)) { // register offset
        if (((insn >> 10) & 3) != 2) {
            return std::nullopt;
        }
        a.mode = A64Access::kRegisterOffset;
        a.rm = (insn >> 16) & 31;
        a.option = (insn >> 13) & 7;
        // The index is either unscaled or scaled by the access width: 3 becomes 24 for 8 bytes.
        a.shift = (insn & (1u << 12)) ? size : 0;
        if (a.option != 2 && a.option != 3 && a.option != 6 && a.option != 7) {
            return std::nullopt; // unallocated extends
        }
        return a;
    }
    // Entry 2 is only a placeholder, as that pattern returns before the lookup.
    static const A64Access::Mode kModes[4] = {A64Access::kUnscaled, A64Access::kPostIndex,
                                              A64Access::kUnscaled, A64Access::kPreIndex};
    if (((insn >> 10) & 3) == 2) {
        return std::nullopt; // LDTR / STTR: unprivileged
    }
    a.mode = kModes[(insn >> 10) & 3];
    // Same sign extension as for pairs, but in plain bytes: 0x1F0 is -16.
    a.imm = static_cast<int64_t>(static_cast<int32_t>(insn << 11) >> 23); // imm9
    if (a.writeback() && a.rt == a.rn && a.rn != 31) {
        return std::nullopt; // writeback into the register transferred: unpredictable
    }
    return a;
}

// x needs entries 0 to 30 only, since number 31 is resolved to sp or zero before any lookup.
uint64_t a64_address(const A64Access& access, const uint64_t* x, uint64_t sp) {
    const uint64_t base = access.rn == 31 ? sp : x[access.rn];
    switch (access.mode) {
    case A64Access::kPostIndex:
        // The immediate applies after the access: with x1 at 0x1000, ldr x0, [x1], #8 reads
        // 0x1000, and a64_writeback_value gives 0x1008.
        return base;
    case A64Access::kRegisterOffset:
        break;
    default:
        return base + static_cast<uint64_t>(access.imm);
    }
    // Rm = 31 is XZR here, not SP.
    const uint64_t m = access.rm == 31 ? 0 : x[access.rm];
    uint64_t offset = 0;
    switch (access.option) {
    case 2: // UXTW
        offset = static_cast<uint32_t>(m);
        break;
    case 6: // SXTW
        offset = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(m)));
        break;
    default: // LSL / SXTX: the whole register
        offset = m;
        break;
    }
    // The shift follows the extension: an SXTW index of 0xFFFFFFFF shifted by 3 moves the address
    // back by 8.
    return base + (offset << access.shift);
}

// Takes the raw bytes as a number, for one register at a time. A signed byte 0x80 becomes
// 0xFFFFFF80 in W and 0xFFFFFFFFFFFFFF80 in X.
uint64_t a64_load_result(const A64Access& access, uint64_t value) {
    const unsigned bits = access.width * 8;
    if (bits < 64) {
        value &= (uint64_t{1} << bits) - 1;
        if (access.sign_extend && (value >> (bits - 1)) & 1) {
            value |= ~uint64_t{0} << bits;
        }
    }
    // A W register zero-extends into X.
    return access.to_x ? value : static_cast<uint32_t>(value);
}

// Meaningful for the pre- and post-index modes only. It must be given the base from before the
// access, and the caller stores the result, into sp when rn is 31.
uint64_t a64_writeback_value(const A64Access& access, const uint64_t* x, uint64_t sp) {
    const uint64_t base = access.rn == 31 ? sp : x[access.rn];
    return base + static_cast<uint64_t>(access.imm);
}

} // namespace k2780vpi
