// Hex text as the program prints it: upper case, two digits a byte.
#ifndef K2780_TESTKIT_HEX_H
#define K2780_TESTKIT_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace testkit {

// "0x5A"
std::string hex_byte(unsigned v);
// "5A"
std::string hex_digits(unsigned v);
// "0x5A,0x01,..." with the separator between the bytes.
std::string hex_bytes(const uint8_t* bytes, std::size_t n, const std::string& separator = ",");

} // namespace testkit

#endif
