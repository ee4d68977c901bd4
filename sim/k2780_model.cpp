// Model of the K2780 as the link test sees it through its frames: registers
// with their reset values, paged registers behind 0x35, the identity register,
// the FIFOs, the strobes, calibration bits that clear, the trim block and the
// reset detector in 0x27.
#include "pn9_sequence.h"
#include "sim_internal.h"

#include <random>
#include <string>

namespace k2780sim {
namespace {

constexpr uint8_t kReadBit = 0x40;
constexpr uint8_t kRegReset = 0x00, kRegCal = 0x02, kRegFifoLen = 0x03, kRegFifo = 0x05,
                  kRegId = 0x06, kRegChannel = 0x0E, kRegCalResult = 0x23, kRegGroupResult = 0x26,
                  kRegLvr = 0x27, kRegPageSelect = 0x35, kRegTrimPages = 0x38, kRegTrim = 0x3F;
constexpr uint8_t kCalMainBits = 0x23, kCalGroupBits = 0x1C;
constexpr uint8_t kTrimPage = 9, kTrimEnable = 0xA0;

// The reset detector reads 0xFF until the configuration writes it.
constexpr uint8_t kLvrResetValue = 0xFF;

const std::array<uint8_t, 64> kPn9 = k2780sim::MakePn9();

bool IsPaged(uint8_t reg) {
    return reg == 0x20 || reg == 0x21 || reg == 0x22 || reg == 0x2A || reg == kRegTrimPages;
}

unsigned CurrentPage(const Transceiver& chip) {
    return chip.reg[kRegPageSelect] >> 4;
}

unsigned long PacketsDone() {
    const Tally& t = State().tally;
    return t.packets_received + t.packets_sent;
}

int GroupIndex(uint8_t channel) {
    switch (channel) {
    case 0x14:
        return 0;
    case 0x3C:
        return 1;
    case 0x64:
        return 2;
    default:
        return -1;
    }
}

void StartCalibration(uint8_t value) {
    Transceiver& chip = State().chip;
    const Scenario& s = State().scenario;
    chip.cal_running = value & (kCalMainBits | kCalGroupBits);
    if (chip.cal_running & kCalGroupBits) {
        chip.cal_reads_left = s.cal_group_busy_reads;
    } else if (chip.cal_running) {
        chip.cal_reads_left = s.cal_busy_reads;
    }
}

// The calibration that was running has finished: its results appear.
void FinishCalibration() {
    Transceiver& chip = State().chip;
    const Scenario& s = State().scenario;
    const bool group_cal = (chip.cal_running & kCalGroupBits) != 0;
    if (group_cal) {
        int group = GroupIndex(chip.reg[kRegChannel]);
        if (group >= 0 && s.cal_group_result[group]) {
            chip.reg[kRegGroupResult] = *s.cal_group_result[group];
        }
    } else if (s.cal_result) {
        chip.reg[kRegCalResult] = *s.cal_result;
    }
    chip.cal_running = 0;
    chip.reg[kRegCal] = group_cal ? s.cal_group_done_value : s.cal_done_value;
}

uint8_t ReadCalControl() {
    Transceiver& chip = State().chip;
    if (!chip.cal_running) {
        return chip.reg[kRegCal];
    }
    if (chip.cal_reads_left == kNever) {
        return chip.reg[kRegCal];
    }
    if (chip.cal_reads_left > 0) {
        chip.cal_reads_left--;
        return chip.reg[kRegCal];
    }
    FinishCalibration();
    return chip.reg[kRegCal];
}

std::array<uint8_t, 8> IdentityReadBack() {
    const Scenario& s = State().scenario;
    std::array<uint8_t, 8> id = State().chip.id;
    if (s.id_mode == Scenario::kIdCode) {
        id = s.id_code;
    } else if (s.id_mode == Scenario::kIdFlip) {
        id[s.id_flip_index] ^= s.id_flip_mask;
    }
    return id;
}

void Write(uint8_t reg, const std::vector<uint8_t>& out) {
    Transceiver& chip = State().chip;
    const size_t n = out.size() - 1;
    const uint8_t value = n > 0 ? out[1] : 0;
    switch (reg) {
    case kRegReset:
        ChipReset("software reset");
        return;
    case kRegFifo:
        chip.tx_fifo_len = 0;
        for (size_t i = 1; i < out.size() && chip.tx_fifo_len < chip.tx_fifo.size(); i++) {
            chip.tx_fifo[chip.tx_fifo_len++] = out[i];
        }
        return;
    case kRegId:
        for (size_t i = 0; i < chip.id.size() && i < n; i++) {
            chip.id[i] = out[1 + i];
        }
        return;
    default:
        break;
    }
    if (n == 0) {
        return;
    }
    if (IsPaged(reg)) {
        chip.page[reg][CurrentPage(chip)] = value;
        chip.reg[reg] = value;
        return;
    }
    chip.reg[reg] = value;
    if (reg == kRegFifoLen && n > 1) {
        chip.reg[kRegFifoLen + 1] = out[2];
    }
    if (reg == kRegCal) {
        StartCalibration(value);
    }
}

void Read(uint8_t reg, std::vector<uint8_t>* in) {
    Transceiver& chip = State().chip;
    const Scenario& s = State().scenario;
    std::vector<uint8_t>& b = *in;
    const size_t n = b.size() - 1;
    switch (reg) {
    case kRegFifo:
        for (size_t i = 0; i < n; i++) {
            b[1 + i] = i < chip.rx_fifo.size() ? chip.rx_fifo[i] : 0x00;
        }
        State().tally.packets_received++;
        return;
    case kRegId: {
        std::array<uint8_t, 8> id = IdentityReadBack();
        for (size_t i = 0; i < n; i++) {
            b[1 + i] = i < id.size() ? id[i] : 0x00;
        }
        return;
    }
    case kRegTrim: {
        // The block is readable only while page 9 of 0x38 is opened.
        bool open = (chip.page[kRegTrimPages][kTrimPage] & kTrimEnable) == kTrimEnable;
        for (size_t i = 0; i < n; i++) {
            b[1 + i] = open && i < s.trim.size() ? s.trim[i] : 0x00;
        }
        return;
    }
    case kRegLvr: {
        unsigned long next = PacketsDone() + 1;
        auto it = State().resets_pending.find(next);
        if (it != State().resets_pending.end()) {
            State().resets_pending.erase(it);
            ChipReset("before packet " + std::to_string(next));
        }
        break;
    }
    default:
        break;
    }
    uint8_t value = reg == kRegCal ? ReadCalControl()
                    : IsPaged(reg) ? chip.page[reg][CurrentPage(chip)]
                                   : chip.reg[reg];
    if (n > 0) {
        b[1] = value;
    }
}

void StartBusy(unsigned long packet) {
    Transceiver& chip = State().chip;
    const Scenario& s = State().scenario;
    auto it = s.busy_high_reads_at.find(packet);
    chip.busy_reads_left = it != s.busy_high_reads_at.end() ? it->second : s.busy_high_reads;
    chip.busy = chip.busy_reads_left != 0;
}

void Strobe(uint8_t code) {
    Transceiver& chip = State().chip;
    Tally& tally = State().tally;
    if (AirOn()) {
        // The air brings the payload and drives the busy line.
        if (code == 0xC0) {
            AirListen();
        } else if (code == 0xD0) {
            tally.packets_sent++;
            AirTransmit();
        } else if (code == 0xA0 || code == 0xB0) {
            AirStopListening();
        }
        return;
    }
    switch (code) {
    case 0xC0: { // receive
        unsigned long k = tally.packets_received + 1;
        unsigned flipped = 0;
        chip.rx_fifo = PayloadFor(State().scenario, k, &flipped);
        tally.bits_flipped += flipped;
        if (flipped) {
            tally.packets_with_errors++;
        }
        StartBusy(k);
        return;
    }
    case 0xD0: // transmit
        tally.packets_sent++;
        StartBusy(tally.packets_sent);
        return;
    default: // 0xA0, 0xB0, 0xE0, 0xF0: no state the link test can see
        return;
    }
}

} // namespace

const std::array<uint8_t, 64>& Pn9Pattern() {
    return kPn9;
}

bool IsStrobe(uint8_t b) {
    return b == 0xA0 || b == 0xB0 || b == 0xC0 || b == 0xD0 || b == 0xE0 || b == 0xF0;
}

std::array<uint8_t, 64> PayloadFor(const Scenario& s, unsigned long k, unsigned* flipped) {
    auto it = s.payload_at.find(k);
    const Payload& p = it != s.payload_at.end() ? it->second : s.payload;
    std::array<uint8_t, 64> out = kPn9;
    *flipped = 0;
    if (p.kind == Payload::kBytes) {
        out = p.bytes;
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
        for (unsigned i = 0; i < p.bit_errors; i++) {
            std::uniform_int_distribution<unsigned> pick(i, 511);
            std::swap(bits[i], bits[pick(rng)]);
            out[bits[i] / 8] ^= static_cast<uint8_t>(0x80u >> (bits[i] % 8));
        }
        *flipped = p.bit_errors;
    }
    return out;
}

void ChipPowerOn() {
    ChipReset("");
}

void ChipReset(const std::string& why) {
    Transceiver& chip = State().chip;
    chip = Transceiver{};
    chip.reg[kRegLvr] = kLvrResetValue;
    if (AirOn()) {
        AirStopListening();
    }
    if (!why.empty()) {
        if (why != "software reset") {
            State().tally.resets++;
        }
        LogNote("reset: " + why);
    }
}

void ChipFrame(const std::vector<uint8_t>& out, std::vector<uint8_t>* in) {
    in->assign(out.size(), 0x00);
    const uint8_t cmd = out[0];
    if (IsStrobe(cmd)) {
        if (out.size() != 1) {
            Misuse("strobe 0x" + std::string(1, "0123456789ABCDEF"[cmd >> 4]) + "0 in a frame of " +
                   std::to_string(out.size()) + " bytes");
        }
        Strobe(cmd);
    } else if (cmd < kReadBit) {
        Write(cmd, out);
    } else if (cmd < 0x80) {
        Read(static_cast<uint8_t>(cmd & 0x3F), in);
    } else {
        char text[64];
        snprintf(text, sizeof text, "unknown command byte 0x%02X", cmd);
        Misuse(text);
    }
}

uint8_t ChipBusyLine() {
    if (AirOn()) {
        return AirBusyLine();
    }
    Transceiver& chip = State().chip;
    if (!chip.busy) {
        return 0;
    }
    if (chip.busy_reads_left == kNever) {
        return 1;
    }
    if (chip.busy_reads_left > 0) {
        chip.busy_reads_left--;
        return 1;
    }
    chip.busy = false;
    return 0;
}

} // namespace k2780sim
