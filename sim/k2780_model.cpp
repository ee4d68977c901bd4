// The K2780 fed one byte at a time. A frame's first byte is its command: a
// register write (0x00 to 0x3F), a register read (0x40 to 0x7F, the register
// in the low six bits) or a strobe. Writes take effect byte by byte, reads
// are answered from the state at the command byte, strobes act when their
// one-byte frame ends.
#include "k2780_model.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "radio/k2780_regs.h"

namespace k2780sim {
namespace {

constexpr uint8_t kStrobes[] = {RF_STROBE_CAL_DONE, RF_STROBE_STANDBY, RF_STROBE_RX,
                                RF_STROBE_TX,       RF_STROBE_TX_FIFO, RF_STROBE_RX_FIFO};

// The registers with pages, where a write or read reaches the selected
// page, are those the configuration loads page by page.
bool is_paged(uint8_t reg) {
    return RF_ConfigPages(reg) != 0;
}

unsigned current_page(const Transceiver& chip) {
    return (chip.reg[RF_REG_PAGE_SELECT] & RF_PAGE_MASK) >> RF_PAGE_SHIFT;
}

// The calibration group of a channel, -1 for a channel of none.
int group_index(uint8_t channel) {
    const auto* at =
        std::find(std::begin(RF_CAL_GROUP_CHANNELS), std::end(RF_CAL_GROUP_CHANNELS), channel);
    return at == std::end(RF_CAL_GROUP_CHANNELS)
               ? -1
               : static_cast<int>(at - std::begin(RF_CAL_GROUP_CHANNELS));
}

} // namespace

bool is_strobe(uint8_t b) {
    return std::find(std::begin(kStrobes), std::end(kStrobes), b) != std::end(kStrobes);
}

K2780::K2780(const K2780Config& config, AirPort* air, K2780Observer* observer)
    : config_(config), air_(air), observer_(observer) {
    chip_.reg[RF_REG_LVR] = RF_LVR_RESET_VALUE;
}

void K2780::reset(const std::string& why, bool software) {
    chip_ = Transceiver{};
    chip_.reg[RF_REG_LVR] = RF_LVR_RESET_VALUE;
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
    if (cmd & RF_STROBE_BIT) {
        char text[64];
        snprintf(text, sizeof text, "unknown command byte 0x%02X", cmd);
        misuse(text);
        return;
    }
    if (cmd < RF_READ_BIT) {
        kind_ = FrameKind::kWrite;
        if (cmd == RF_REG_RESET) {
            reset("software reset", true);
        } else if (cmd == RF_REG_FIFO) {
            chip_.tx_fifo_len = 0;
        }
        return;
    }
    const uint8_t reg = cmd & RF_REG_MASK;
    switch (reg) {
    case RF_REG_FIFO:
        kind_ = FrameKind::kFifoRead;
        observer_->on_packet_read();
        return;
    case RF_REG_ID:
        kind_ = FrameKind::kIdRead;
        id_out_ = chip_.id;
        if (config_.id_mode == K2780Config::kIdCode) {
            id_out_ = config_.id_code;
        } else if (config_.id_mode == K2780Config::kIdFlip) {
            id_out_[config_.id_flip_index] ^= config_.id_flip_mask;
        }
        return;
    case RF_REG_TRIM_BLOCK:
        // The block is readable only while page 9 of 0x38 is opened.
        kind_ = FrameKind::kTrimRead;
        trim_open_ = (chip_.page[RF_REG_TRIM_PAGES][RF_TRIM_PAGE_READ] & RF_TRIM_READ_ENABLE) ==
                     RF_TRIM_READ_ENABLE;
        return;
    case RF_REG_LVR:
        observer_->on_reset_check();
        break;
    default:
        break;
    }
    kind_ = FrameKind::kRegRead;
    read_value_ = reg == RF_REG_CAL_CTRL ? read_cal_control()
                  : is_paged(reg)        ? chip_.page[reg][current_page(chip_)]
                                         : chip_.reg[reg];
}

void K2780::write_byte(uint8_t value, size_t i) {
    const uint8_t reg = cmd_;
    switch (reg) {
    case RF_REG_RESET:
        return;
    case RF_REG_FIFO:
        if (chip_.tx_fifo_len < chip_.tx_fifo.size()) {
            chip_.tx_fifo[chip_.tx_fifo_len++] = value;
        }
        return;
    case RF_REG_ID:
        if (i < chip_.id.size()) {
            chip_.id[i] = value;
        }
        return;
    default:
        break;
    }
    if (i == 1 && reg == RF_REG_FIFO_LEN) {
        chip_.reg[RF_REG_FIFO_LEN + 1] = value;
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
    if (reg == RF_REG_CAL_CTRL) {
        start_calibration(value);
    }
}

void K2780::strobe(uint8_t code) {
    switch (code) {
    case RF_STROBE_RX:
        air_->listen();
        return;
    case RF_STROBE_TX:
        observer_->on_packet_sent();
        air_->transmit(chip_.tx_fifo.data(), chip_.tx_fifo_len);
        return;
    case RF_STROBE_CAL_DONE:
    case RF_STROBE_STANDBY:
        air_->stop_listening();
        return;
    default: // 0xE0, 0xF0: no state the link test can see
        return;
    }
}

void K2780::start_calibration(uint8_t value) {
    chip_.cal_running = value & (RF_CAL_START_MAIN | RF_CAL_START_GROUP);
    chip_.cal_order_next = 0;
    chip_.cal_group = (chip_.cal_running & RF_CAL_START_GROUP) != 0;
    if (chip_.cal_running & RF_CAL_START_GROUP) {
        chip_.cal_reads_left = config_.cal_group_busy_reads;
    } else if (chip_.cal_running) {
        chip_.cal_reads_left = config_.cal_busy_reads;
    }
}

// The calibration that was running has finished: its results appear.
void K2780::finish_calibration() {
    const bool group_cal = chip_.cal_group;
    if (group_cal) {
        int group = group_index(chip_.reg[RF_REG_CHANNEL]);
        if (group >= 0 && config_.cal_group_result[group]) {
            chip_.reg[RF_REG_GROUP_RESULT] = *config_.cal_group_result[group];
        }
    } else if (config_.cal_result) {
        chip_.reg[RF_REG_CAL_RESULT] = *config_.cal_result;
    }
    chip_.cal_running = 0;
    chip_.reg[RF_REG_CAL_CTRL] = group_cal ? config_.cal_group_done_value : config_.cal_done_value;
}

uint8_t K2780::read_cal_control() {
    if (!chip_.cal_running || chip_.cal_reads_left == kNever) {
        return chip_.reg[RF_REG_CAL_CTRL];
    }
    if (chip_.cal_reads_left > 0) {
        chip_.cal_reads_left--;
        return chip_.reg[RF_REG_CAL_CTRL];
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
            chip_.reg[RF_REG_CAL_CTRL] &= static_cast<uint8_t>(~cleared);
            return chip_.reg[RF_REG_CAL_CTRL];
        }
    }
    finish_calibration();
    return chip_.reg[RF_REG_CAL_CTRL];
}

} // namespace k2780sim
