// The scripted air of a scenario without `air`: packets come from the
// scenario's payloads, the busy line from its counts of reads.
#include "air.h"
#include "host/pn9.h"

namespace k2780sim {

// Builds each packet from the PN9 pattern and the scenario, and plays the busy line as a countdown
// of reads. Listening hands the device a payload, tallies its flipped bits and starts the
// countdown; transmitting only starts it. Every poll of the line then uses up one read, and a
// reset drops what is left.
const std::array<uint8_t, 64>& pn9_pattern() {
    static const std::array<uint8_t, 64> kPn9 = k2780host::pn9_pattern();
    return kPn9;
}

std::array<uint8_t, 64> payload_for(const Scenario& s, unsigned long k, unsigned* flipped) {
    auto it = s.payload_at.find(k);
    const Payload& p = it != s.payload_at.end() ? it->second : s.payload;
    const std::array<uint8_t, 64>& kPn9 = pn9_pattern();
    std::array<uint8_t, 64> out = kPn9;
    *flipped = 0;
    if (p.kind == Payload::kBytes) {
        out = p.bytes;
        // Fixed bytes are scored against PN9 too, so each differing bit counts as flipped.
        for (size_t i = 0; i < out.size(); i++) {
            *flipped += static_cast<unsigned>(__builtin_popcount(out[i] ^ kPn9[i]));
        }
    } else if (p.kind == Payload::kBitErrors) {
        // Distinct bit positions, the same for a given seed and packet.
        std::mt19937_64 rng(s.seed * 0x9E3779B97F4A7C15ull + k);
        std::array<uint16_t, 512> bits;
        for (uint16_t i = 0; i < 512; i++) {
            bits[i] = i;
        }
        // A partial shuffle: step i draws from positions i to 511, so no bit is flipped twice.
        // bit_errors must not exceed 512, or the range turns empty. Position 10 is byte 1, mask
        // 0x20.
        for (unsigned i = 0; i < p.bit_errors; i++) {
            std::uniform_int_distribution<unsigned> pick(i, 511);
            std::swap(bits[i], bits[pick(rng)]);
            out[bits[i] / 8] ^= static_cast<uint8_t>(0x80u >> (bits[i] % 8));
        }
        *flipped = p.bit_errors;
    }
    return out;
}

void ScriptedAir::start_busy(unsigned long packet) {
    auto it = scenario_.busy_high_reads_at.find(packet);
    busy_reads_left_ =
        it != scenario_.busy_high_reads_at.end() ? it->second : scenario_.busy_high_reads;
    busy_ = busy_reads_left_ != 0;
}

void ScriptedAir::listen() {
    const unsigned long k = report_.packets_received() + 1;
    unsigned flipped = 0;
    device_->receive(payload_for(scenario_, k, &flipped));
    AirCounts& counts = report_.counts();
    counts.bits_flipped += flipped;
    if (flipped) {
        counts.packets_with_errors++;
    }
    start_busy(k);
}

void ScriptedAir::transmit(const uint8_t*, size_t) {
    start_busy(report_.packets_sent());
}

void ScriptedAir::reset() {
    busy_ = false;
    busy_reads_left_ = 0;
}

bool ScriptedAir::busy_line() {
    if (!busy_) {
        return false;
    }
    if (busy_reads_left_ == kNever) {
        return true;
    }
    // With a count of 3, three reads return high and the fourth returns low and clears busy_.
    if (busy_reads_left_ > 0) {
        busy_reads_left_--;
        return true;
    }
    busy_ = false;
    return false;
}

} // namespace k2780sim
