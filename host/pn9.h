// The test pattern made from its recurrence, for the test equipment (the
// simulated Pi, the tests and the campaigns), so that they check the
// program's table rather than repeat it: bits b0..b510 of
// b[n+9] = b[n] ^ b[n+4] with b0..b8 = 1, most significant bit first, then
// one 0 bit.
#ifndef K2780_HOST_PN9_H
#define K2780_HOST_PN9_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace k2780host {

inline constexpr std::size_t kPayloadBytes = 64;

inline std::array<uint8_t, kPayloadBytes> pn9_pattern() {
    std::array<uint8_t, kPayloadBytes> out{};
    uint8_t b[kPayloadBytes * 8] = {};
    for (int n = 0; n < 9; n++) {
        b[n] = 1;
    }
    for (int n = 0; n + 9 < 511; n++) {
        b[n + 9] = b[n] ^ b[n + 4];
    }
    for (int n = 0; n < 511; n++) {
        out[n / 8] = static_cast<uint8_t>(out[n / 8] | (b[n] << (7 - n % 8)));
    }
    return out;
}

// Bits that differ between two byte strings, over the shorter length.
inline unsigned bits_differing(const uint8_t* a, const uint8_t* b, std::size_t n) {
    unsigned count = 0;
    for (std::size_t i = 0; i < n; i++) {
        count += static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(a[i] ^ b[i])));
    }
    return count;
}

} // namespace k2780host

#endif
