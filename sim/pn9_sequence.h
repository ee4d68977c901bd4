// The test pattern made from its recurrence, for the test equipment (the
// simulated Pi and the campaigns), so that they check the program's table
// rather than repeat it: bits b0..b510 of b[n+9] = b[n] ^ b[n+4] with
// b0..b8 = 1, most significant bit first, then one 0 bit.
#ifndef K2780_PN9_SEQUENCE_H
#define K2780_PN9_SEQUENCE_H

#include <array>
#include <cstdint>

namespace k2780sim {

inline std::array<uint8_t, 64> MakePn9() {
    std::array<uint8_t, 64> out{};
    uint8_t b[512] = {};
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

} // namespace k2780sim

#endif
