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
    unsigned width;
    unsigned imm_bytes;
    bool to_register;
};

const X86Form kX86Forms[] = {
    {0x8B, false, -1, X86Op::kLoad, 4, 0, true},  {0x89, false, -1, X86Op::kStore, 4, 0, false},
    {0xC7, false, 0, X86Op::kStore, 4, 4, false}, {0xB6, true, -1, X86Op::kLoad, 1, 0, true},
    {0xB7, true, -1, X86Op::kLoad, 2, 0, true},   {0x81, false, 1, X86Op::kOr, 4, 4, false},
    {0x81, false, 4, X86Op::kAnd, 4, 4, false},   {0x81, false, 7, X86Op::kCmp, 4, 4, false},
    {0x83, false, 1, X86Op::kOr, 4, 1, false},    {0x83, false, 4, X86Op::kAnd, 4, 1, false},
    {0x83, false, 7, X86Op::kCmp, 4, 1, false},   {0xF7, false, 0, X86Op::kTest, 4, 4, false},
    {0xF6, false, 0, X86Op::kTest, 1, 1, false},  {0x09, false, -1, X86Op::kOr, 4, 0, false},
    {0x0B, false, -1, X86Op::kOr, 4, 0, true},    {0x21, false, -1, X86Op::kAnd, 4, 0, false},
    {0x23, false, -1, X86Op::kAnd, 4, 0, true},   {0x85, false, -1, X86Op::kTest, 4, 0, false},
    {0x39, false, -1, X86Op::kCmp, 4, 0, false},  {0x3B, false, -1, X86Op::kCmp, 4, 0, true},
};

const X86Form* find_form(uint8_t opcode, bool two_byte, unsigned reg_field) {
    for (const auto& f : kX86Forms) {
        if (f.opcode == opcode && f.two_byte == two_byte &&
            (f.digit < 0 || static_cast<unsigned>(f.digit) == reg_field)) {
            return &f;
        }
    }
    return nullptr;
}

} // namespace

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
    unsigned rex = 0;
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
    uint8_t modrm = 0;
    if (!byte(&modrm)) {
        return std::nullopt;
    }
    // Other opcodes, and operand-size, lock or segment prefixes, are refused here.
    const X86Form* form = find_form(opcode, two_byte, (modrm >> 3) & 7);
    if (form == nullptr) {
        return std::nullopt;
    }
    // REX.W makes every form but movzx a 64-bit access; movzx only widens
    // the register it zero-extends into.
    if ((rex & 0x08) && !(form->op == X86Op::kLoad && form->width < 4)) {
        return std::nullopt;
    }
    const unsigned mod = modrm >> 6;
    const unsigned rm = modrm & 7;
    if (mod == 3) {
        return std::nullopt; // a register operand touches no memory
    }
    X86Access a;
    a.op = form->op;
    a.width = form->width;
    a.to_register = form->to_register;
    a.immediate = form->imm_bytes != 0;
    a.reg = ((modrm >> 3) & 7) | ((rex & 0x04) ? 8 : 0);
    if (rm == 4) {
        uint8_t sib = 0;
        if (!byte(&sib)) {
            return std::nullopt;
        }
        const unsigned base = sib & 7;
        const unsigned index = ((sib >> 3) & 7) | ((rex & 0x02) ? 8 : 0);
        if (base == 5 && mod == 0) {
            return std::nullopt; // an absolute address, no base register
        }
        a.base = base | ((rex & 0x01) ? 8 : 0);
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
    if (form->imm_bytes == 4) {
        if (at + 4 > available) {
            return std::nullopt;
        }
        std::memcpy(&a.imm, code + at, 4);
        at += 4;
    } else if (form->imm_bytes == 1) {
        uint8_t i = 0;
        if (!byte(&i)) {
            return std::nullopt;
        }
        // imm8 of a 32-bit operation is sign-extended; of a byte one it is the byte.
        a.imm =
            a.width == 1 ? i : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(i)));
    }
    a.length = static_cast<unsigned>(at);
    return a;
}

uint64_t x86_address(const X86Access& access, const uint64_t* regs) {
    uint64_t address = regs[access.base] + static_cast<int64_t>(access.disp);
    if (access.index >= 0) {
        address += regs[access.index] * access.scale;
    }
    return address;
}

uint32_t x86_alu(const X86Access& access, uint32_t m, uint32_t x, uint64_t* eflags) {
    const unsigned bits = access.width * 8;
    const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    const uint32_t sign = 1u << (bits - 1);
    m &= mask;
    x &= mask;
    uint32_t result = 0;
    uint64_t flags = 0;
    switch (access.op) {
    case X86Op::kOr:
        result = m | x;
        break;
    case X86Op::kAnd:
    case X86Op::kTest:
        result = m & x;
        break;
    case X86Op::kCmp: {
        const uint32_t a = access.to_register ? x : m;
        const uint32_t b = access.to_register ? m : x;
        result = (a - b) & mask;
        if (a < b) {
            flags |= 0x001; // CF: a borrow
        }
        if ((a ^ b ^ result) & 0x10) {
            flags |= 0x010; // AF
        }
        if ((a ^ b) & (a ^ result) & sign) {
            flags |= 0x800; // OF
        }
        break;
    }
    default:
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

std::optional<A64Access> decode_aarch64(uint32_t insn) {
    // Loads and stores of a general register: size(31:30) 111 V=0 (26).
    if ((insn & 0x3F000000u) != 0x39000000u && (insn & 0x3F000000u) != 0x38000000u) {
        return std::nullopt;
    }
    const unsigned size = insn >> 30;
    const unsigned opc = (insn >> 22) & 3;
    if (size == 3 || opc > 1) {
        return std::nullopt; // 64-bit, sign-extending loads, prefetch
    }
    A64Access a;
    a.store = opc == 0;
    a.width = 1u << size;
    a.rt = insn & 31;
    a.rn = (insn >> 5) & 31;
    if (insn & (1u << 24)) { // unsigned scaled immediate
        a.mode = A64Access::kUnsignedOffset;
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
        a.shift = (insn & (1u << 12)) ? size : 0;
        if (a.option != 2 && a.option != 3 && a.option != 6 && a.option != 7) {
            return std::nullopt; // unallocated extends
        }
        return a;
    }
    static const A64Access::Mode kModes[4] = {A64Access::kUnscaled, A64Access::kPostIndex,
                                              A64Access::kUnscaled, A64Access::kPreIndex};
    if (((insn >> 10) & 3) == 2) {
        return std::nullopt; // LDTR / STTR: unprivileged
    }
    a.mode = kModes[(insn >> 10) & 3];
    a.imm = static_cast<int64_t>(static_cast<int32_t>(insn << 11) >> 23); // imm9
    if (a.writeback() && a.rt == a.rn && a.rn != 31) {
        return std::nullopt; // writeback into the register transferred: unpredictable
    }
    return a;
}

uint64_t a64_address(const A64Access& access, const uint64_t* x, uint64_t sp) {
    const uint64_t base = access.rn == 31 ? sp : x[access.rn];
    switch (access.mode) {
    case A64Access::kPostIndex:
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
    return base + (offset << access.shift);
}

uint64_t a64_writeback_value(const A64Access& access, const uint64_t* x, uint64_t sp) {
    const uint64_t base = access.rn == 31 ? sp : x[access.rn];
    return base + static_cast<uint64_t>(access.imm);
}

} // namespace k2780vpi
