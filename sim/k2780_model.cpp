// The K2780 fed one byte at a time. A frame's first byte is its command: a
// register write (0x00 to 0x3F), a register read (0x40 to 0x7F, the register
// in the low six bits) or a strobe. Writes take effect byte by byte, reads
// are answered from the state at the command byte, strobes act when their
// one-byte frame ends.
#include "k2780_model.h"

#include <cstdio>

namespace k2780sim {
namespace {

constexpr uint8_t kReadBit = 0x40;
constexpr uint8_t kRegReset = 0x00, kRegCal = 0x02, kRegFifoLen = 0x03, kRegFifo = 0x05,
                  kRegId = 0x06, kRegChannel = 0x0E, kRegCalResult = 0x23, kRegGroupResult = 0x26,
                  kRegLvr = 0x27, kRegPageSelect = 0x35, kRegTrimPages = 0x38, kRegTrim = 0x3F;
constexpr uint8_t kCalMainBits = 0x23, kCalGroupBits = 0x1C;
constexpr uint8_t kTrimPage = 9, kTrimEnable = 0xA0;
constexpr uint8_t kStrobeIdle = 0xA0, kStrobeStandby = 0xB0, kStrobeRx = 0xC0, kStrobeTx = 0xD0;

// The reset detector reads 0xFF until the configuration writes it.
constexpr uint8_t kLvrResetValue = 0xFF;

bool is_paged(uint8_t reg) {
    return reg == 0x20 || reg == 0x21 || reg == 0x22 || reg == 0x2A || reg == kRegTrimPages;
}

unsigned current_page(const Transceiver& chip) {
    return chip.reg[kRegPageSelect] >> 4;
}

int group_index(uint8_t channel) {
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

} // namespace

bool is_strobe(uint8_t b) {
    return b == 0xA0 || b == 0xB0 || b == 0xC0 || b == 0xD0 || b == 0xE0 || b == 0xF0;
}

K2780::K2780(const K2780Config& config, AirPort* air, K2780Observer* observer)
    : config_(config), air_(air), observer_(observer) {
    chip_.reg[kRegLvr] = kLvrResetValue;
}

void K2780::reset(const std::string& why, bool software) {
    chip_ = Transceiver{};
    chip_.reg[kRegLvr] = kLvrResetValue;
    air_->reset();
    observer_->on_reset(why, software);
}

void K2780::power_reset(const std::string& why) {
    reset(why, false);
}

void K2780::receive(const std::array<uint8_t, 64>& payload) {
    chip_.rx_fifo = payload;
}

void K2780::misuse(const std::string& what) {
    kind_ = FrameKind::kIgnored;
    observer_->on_misuse(what);
}

void K2780::set_cs(bool selected) {
    if (selected == selected_) {
        return;
    }
    selected_ = selected;
    if (selected) {
        frame_len_ = 0;
        kind_ = FrameKind::kIgnored;
        return;
    }
    if (frame_len_ == 0) {
        return;
    }
    if (kind_ == FrameKind::kStrobe) {
        if (frame_len_ != 1) {
            misuse("strobe 0x" + std::string(1, "0123456789ABCDEF"[cmd_ >> 4]) +
                   "0 in a frame of " + std::to_string(frame_len_) + " bytes");
        } else {
            strobe(cmd_);
        }
    }
    observer_->on_frame_done(frame_len_);
}

void K2780::transfer_bytes(const uint8_t* out, uint8_t* in, size_t n) {
    size_t i = 0;
    if (n > 0 && frame_len_ == 0) {
        in[0] = transfer(out[0]);
        i = 1;
    }
    if (selected_ && kind_ == FrameKind::kFifoRead) {
        // Locals, as the bytes written may alias any member.
        const std::array<uint8_t, 64> fifo = chip_.rx_fifo;
        size_t at = frame_len_ - 1; // index after the command byte
        for (; i < n; i++, at++) {
            in[i] = at < fifo.size() ? fifo[at] : 0x00;
        }
        frame_len_ = at + 1;
        return;
    }
    for (; i < n; i++) {
        in[i] = transfer(out[i]);
    }
}

void K2780::begin_command(uint8_t cmd) {
    cmd_ = cmd;
    if (is_strobe(cmd)) {
        kind_ = FrameKind::kStrobe;
        observer_->on_strobe(cmd);
        return;
    }
    if (cmd >= 0x80) {
        char text[64];
        snprintf(text, sizeof text, "unknown command byte 0x%02X", cmd);
        misuse(text);
        return;
    }
    if (cmd < kReadBit) {
        kind_ = FrameKind::kWrite;
        if (cmd == kRegReset) {
            reset("software reset", true);
        } else if (cmd == kRegFifo) {
            chip_.tx_fifo_len = 0;
        }
        return;
    }
    const uint8_t reg = cmd & 0x3F;
    switch (reg) {
    case kRegFifo:
        kind_ = FrameKind::kFifoRead;
        observer_->on_packet_read();
        return;
    case kRegId:
        kind_ = FrameKind::kIdRead;
        id_out_ = chip_.id;
        if (config_.id_mode == K2780Config::kIdCode) {
            id_out_ = config_.id_code;
        } else if (config_.id_mode == K2780Config::kIdFlip) {
            id_out_[config_.id_flip_index] ^= config_.id_flip_mask;
        }
        return;
    case kRegTrim:
        // The block is readable only while page 9 of 0x38 is opened.
        kind_ = FrameKind::kTrimRead;
        trim_open_ = (chip_.page[kRegTrimPages][kTrimPage] & kTrimEnable) == kTrimEnable;
        return;
    case kRegLvr:
        observer_->on_reset_check();
        break;
    default:
        break;
    }
    kind_ = FrameKind::kRegRead;
    read_value_ = reg == kRegCal  ? read_cal_control()
                  : is_paged(reg) ? chip_.page[reg][current_page(chip_)]
                                  : chip_.reg[reg];
}

void K2780::write_byte(uint8_t value, size_t i) {
    const uint8_t reg = cmd_;
    switch (reg) {
    case kRegReset:
        return;
    case kRegFifo:
        if (chip_.tx_fifo_len < chip_.tx_fifo.size()) {
            chip_.tx_fifo[chip_.tx_fifo_len++] = value;
        }
        return;
    case kRegId:
        if (i < chip_.id.size()) {
            chip_.id[i] = value;
        }
        return;
    default:
        break;
    }
    if (i == 1 && reg == kRegFifoLen) {
        chip_.reg[kRegFifoLen + 1] = value;
        return;
    }
    if (i != 0) {
        return;
    }
    if (is_paged(reg)) {
        chip_.page[reg][current_page(chip_)] = value;
        chip_.reg[reg] = value;
        return;
    }
    chip_.reg[reg] = value;
    if (reg == kRegCal) {
        start_calibration(value);
    }
}

void K2780::strobe(uint8_t code) {
    switch (code) {
    case kStrobeRx:
        air_->listen();
        return;
    case kStrobeTx:
        observer_->on_packet_sent();
        air_->transmit(chip_.tx_fifo.data(), chip_.tx_fifo_len);
        return;
    case kStrobeIdle:
    case kStrobeStandby:
        air_->stop_listening();
        return;
    default: // 0xE0, 0xF0: no state the link test can see
        return;
    }
}

void K2780::start_calibration(uint8_t value) {
    chip_.cal_running = value & (kCalMainBits | kCalGroupBits);
    chip_.cal_order_next = 0;
    chip_.cal_group = (chip_.cal_running & kCalGroupBits) != 0;
    if (chip_.cal_running & kCalGroupBits) {
        chip_.cal_reads_left = config_.cal_group_busy_reads;
    } else if (chip_.cal_running) {
        chip_.cal_reads_left = config_.cal_busy_reads;
    }
}

// The calibration that was running has finished: its results appear.
void K2780::finish_calibration() {
    const bool group_cal = chip_.cal_group;
    if (group_cal) {
        int group = group_index(chip_.reg[kRegChannel]);
        if (group >= 0 && config_.cal_group_result[group]) {
            chip_.reg[kRegGroupResult] = *config_.cal_group_result[group];
        }
    } else if (config_.cal_result) {
        chip_.reg[kRegCalResult] = *config_.cal_result;
    }
    chip_.cal_running = 0;
    chip_.reg[kRegCal] = group_cal ? config_.cal_group_done_value : config_.cal_done_value;
}

uint8_t K2780::read_cal_control() {
    if (!chip_.cal_running || chip_.cal_reads_left == kNever) {
        return chip_.reg[kRegCal];
    }
    if (chip_.cal_reads_left > 0) {
        chip_.cal_reads_left--;
        return chip_.reg[kRegCal];
    }
    // One mask of the order clears at each read; the last one that is still
    // started takes every other started bit with it.
    const std::vector<uint8_t>& order = config_.cal_clear_order;
    size_t& next = chip_.cal_order_next;
    while (next < order.size() && (order[next] & chip_.cal_running) == 0) {
        next++;
    }
    if (next < order.size()) {
        const uint8_t cleared = order[next++] & chip_.cal_running;
        size_t later = next;
        while (later < order.size() && (order[later] & chip_.cal_running & ~cleared) == 0) {
            later++;
        }
        if (later < order.size()) {
            chip_.cal_running &= static_cast<uint8_t>(~cleared);
            chip_.reg[kRegCal] &= static_cast<uint8_t>(~cleared);
            return chip_.reg[kRegCal];
        }
    }
    finish_calibration();
    return chip_.reg[kRegCal];
}

} // namespace k2780sim
