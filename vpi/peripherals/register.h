// Registers as data: each peripheral model lists its registers (name,
// offset, which ways they may be accessed) and names the fields within them,
// in the manner of QEMU's register fields. A model answers only the
// registers of its table; the board says once what an access to any other
// offset is.
#ifndef K2780_VPI_PERIPHERALS_REGISTER_H
#define K2780_VPI_PERIPHERALS_REGISTER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace k2780vpi {

// A field of a 32-bit register: `length` bits from bit `shift`.
struct Field {
    const char* name;
    unsigned shift;
    unsigned length;

    constexpr uint32_t mask() const {
        return (length >= 32 ? 0xFFFFFFFFu : (1u << length) - 1) << shift;
    }
    constexpr uint32_t get(uint32_t reg) const {
        return (reg & mask()) >> shift;
    }
    constexpr uint32_t set(uint32_t reg, uint32_t value) const {
        return (reg & ~mask()) | ((value << shift) & mask());
    }
    constexpr bool in(uint32_t reg) const {
        return (reg & mask()) != 0;
    }
};

// A register's value as the messages write it: 0x0000ABCD.
inline std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

enum RegisterAccess : unsigned { kRead = 1, kWrite = 2, kReadWrite = 3 };

// One register of a block; `count` consecutive registers of one kind
// (GPFSEL0 to GPFSEL5) are one entry, told apart by their index.
template <typename Id> struct Register {
    Id id;
    const char* name;
    uint32_t offset;
    unsigned access;
    unsigned count = 1;
};

// Which register of the table `offset` is, and its index within its entry;
// null when the block has no such register (or not that way).
template <typename Id, size_t N>
const Register<Id>* find_register(const Register<Id> (&table)[N], uint32_t offset,
                                  RegisterAccess way, unsigned* index) {
    for (const auto& r : table) {
        if (offset >= r.offset && offset < r.offset + 4 * r.count && (offset - r.offset) % 4 == 0) {
            if ((r.access & way) == 0) {
                return nullptr;
            }
            *index = (offset - r.offset) / 4;
            return &r;
        }
    }
    return nullptr;
}

// A block of registers in the peripheral block: what a load or store of one
// of its registers does. false: the block has no such register.
class Peripheral {
  public:
    virtual ~Peripheral() = default;
    virtual bool read(uint32_t offset, uint32_t* value) = 0;
    virtual bool write(uint32_t offset, uint32_t value) = 0;
    // The program accessed another block: a poll of this one is over.
    virtual void end_poll() {}
};

} // namespace k2780vpi

#endif
