#include "access_decoder.h"

#include <cstring>

namespace k2780vpi {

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
        if (rex & 0x08) { // REX.W: a 64-bit access
            return std::nullopt;
        }
        if (!byte(&b)) {
            return std::nullopt;
        }
    }
    X86Access a;
    if (b == 0x8B) {
        a.store = false;
    } else if (b == 0x89) {
        a.store = true;
    } else if (b == 0xC7) {
        a.store = true;
        a.immediate = true;
    } else {
        return std::nullopt; // other opcodes, operand-size or lock prefixes
    }
    uint8_t modrm = 0;
    if (!byte(&modrm)) {
        return std::nullopt;
    }
    const unsigned mod = modrm >> 6;
    const unsigned reg = ((modrm >> 3) & 7) | ((rex & 0x04) ? 8 : 0);
    const unsigned rm = modrm & 7;
    if (mod == 3) {
        return std::nullopt; // a register operand touches no memory
    }
    if (a.immediate && ((modrm >> 3) & 7) != 0) {
        return std::nullopt; // C7 /0 only
    }
    a.reg = reg;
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
    if (a.immediate) {
        if (at + 4 > available) {
            return std::nullopt;
        }
        std::memcpy(&a.imm, code + at, 4);
        at += 4;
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

std::optional<A64Access> decode_aarch64(uint32_t insn) {
    A64Access a;
    a.rt = insn & 31;
    a.rn = (insn >> 5) & 31;
    if ((insn & 0xFFC00000u) == 0xB9400000u || (insn & 0xFFC00000u) == 0xB9000000u) {
        a.store = (insn & 0xFFC00000u) == 0xB9000000u;
        a.imm = ((insn >> 10) & 0xFFF) * 4;
        return a;
    }
    if ((insn & 0xFFE00C00u) == 0xB8600800u || (insn & 0xFFE00C00u) == 0xB8200800u) {
        a.store = (insn & 0xFFE00C00u) == 0xB8200800u;
        a.register_offset = true;
        a.rm = (insn >> 16) & 31;
        a.option = (insn >> 13) & 7;
        a.shift = (insn & (1u << 12)) ? 2 : 0;
        if (a.option != 2 && a.option != 3 && a.option != 6 && a.option != 7) {
            return std::nullopt; // unallocated extends
        }
        return a;
    }
    return std::nullopt;
}

uint64_t a64_address(const A64Access& access, const uint64_t* x, uint64_t sp) {
    const uint64_t base = access.rn == 31 ? sp : x[access.rn];
    if (!access.register_offset) {
        return base + access.imm;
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

} // namespace k2780vpi
