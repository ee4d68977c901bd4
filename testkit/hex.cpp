/*
 * Turns a byte into two upper-case hex digits and builds the 0x form and separated lists from
 * them; only the low eight bits of a value count.
 */
#include "hex.h"

namespace testkit {

std::string hex_digits(unsigned v) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[v >> 4 & 15], digits[v & 15]};
}

std::string hex_byte(unsigned v) {
    return "0x" + hex_digits(v);
}

std::string hex_bytes(const uint8_t* bytes, std::size_t n, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < n; i++) {
        if (i > 0) {
            out += separator;
        }
        out += hex_byte(bytes[i]);
    }
    return out;
}

} // namespace testkit
