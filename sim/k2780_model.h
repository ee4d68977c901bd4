// The K2780 transceiver as an SPI device: registers with their reset values,
// paged registers behind 0x35, the identity register, the FIFOs, the strobes,
// calibration bits that clear, the factory trim block and the reset detector
// in 0x27. It is fed one byte at a time between chip-select edges and drives
// a busy line. It knows nothing of who clocks it (a bcm2835 stand-in, emulated
// SPI registers) nor of runs and scenarios: its behaviour comes from a plain
// K2780Config, packets come and go through an AirPort, and what happens is
// reported to a K2780Observer.
#ifndef K2780_MODEL_H
#define K2780_MODEL_H

#include "spi_device.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace k2780sim {

// "never" for a count of reads.
constexpr int kNever = -1;

// How the transceiver behaves where a real one may differ from the next.
struct K2780Config {
    // The identity code read back: what was written, a fixed code, or what
    // was written with one byte XORed with a mask.
    enum IdMode { kIdEcho, kIdCode, kIdFlip } id_mode = kIdEcho;
    std::array<uint8_t, 8> id_code{};
    unsigned id_flip_index = 0;
    uint8_t id_flip_mask = 0x01;

    // Reads of register 0x02 that still show all started calibration bits
    // (kNever: they never clear), for the main calibration (0x23) and for a
    // channel group (0x1C).
    int cal_busy_reads = 1;
    int cal_group_busy_reads = 1;
    // Empty: the started bits clear together. Otherwise, after the busy
    // reads, each read clears the next of these masks that is still started
    // (started bits named nowhere clear with the last one).
    std::vector<uint8_t> cal_clear_order;
    // What 0x02 reads once the main or a group calibration has finished.
    uint8_t cal_done_value = 0x00;
    uint8_t cal_group_done_value = 0x00;
    // 0x23 after the main calibration; 0x26 after the groups of channels 20,
    // 60 and 100. Unset: the register keeps what was written to it.
    std::optional<uint8_t> cal_result;
    std::array<std::optional<uint8_t>, 3> cal_group_result;

    // The factory trim block in 0x3F (readable while page 9 of 0x38 holds A0).
    std::array<uint8_t, 8> trim = {0x10, 0x20, 0x05, 0x30, 0x65, 0x00, 0x00, 0x00};
};

// The transceiver's state as a debugger would see it.
struct Transceiver {
    std::array<uint8_t, 64> reg{};
    std::array<std::array<uint8_t, 16>, 64> page{};
    std::array<uint8_t, 8> id{};
    std::array<uint8_t, 64> tx_fifo{};
    unsigned tx_fifo_len = 0;
    std::array<uint8_t, 64> rx_fifo{};
    uint8_t cal_running = 0;   // started bits not yet cleared
    int cal_reads_left = 0;    // busy reads before they begin to clear
    size_t cal_order_next = 0; // next mask of the clear order
    bool cal_group = false;    // the running calibration is a channel group's
};

// The radio side of the transceiver: what its strobes do to the outside
// world, and the busy line while a packet is under way. The simulated air
// between two processes implements it, and so does a scenario's scripted air.
class AirPort {
  public:
    virtual ~AirPort() = default;
    // Strobe 0xC0: listen for a packet. A packet received is handed to
    // K2780::receive.
    virtual void listen() = 0;
    // Strobes 0xA0, 0xB0: to idle or standby, a packet being received is dropped.
    virtual void stop_listening() = 0;
    // Strobe 0xD0: the transmit FIFO goes on the air.
    virtual void transmit(const uint8_t* bytes, size_t len) = 0;
    // The transceiver reset: whatever it was doing on the air stops.
    virtual void reset() = 0;
    // The level of the busy line (GPIO 4), read once.
    virtual bool busy_line() = 0;
};

// What the transceiver reports to whoever attached it.
class K2780Observer {
  public:
    virtual ~K2780Observer() = default;
    // A strobe's command byte was clocked; it takes effect when its frame
    // ends. The run may end here, before the strobe goes out.
    virtual void on_strobe(uint8_t code) = 0;
    // The reset detector 0x27 is about to be read: where a power dip shows.
    virtual void on_reset_check() = 0;
    // The receive FIFO (0x05) was read: the program took a packet.
    virtual void on_packet_read() = 0;
    // Strobe 0xD0 took effect: a packet goes out.
    virtual void on_packet_sent() = 0;
    // The transceiver went back to its reset values; software: register
    // 0x00 was written, otherwise a power dip.
    virtual void on_reset(const std::string& why, bool software) = 0;
    // Chip select released after a frame of this many bytes.
    virtual void on_frame_done(size_t bytes) = 0;
    // The frame cannot be what the K2780 understands. The device ignores the
    // rest of the frame.
    virtual void on_misuse(const std::string& what) = 0;
};

class K2780 final : public SpiDevice {
  public:
    K2780(const K2780Config& config, AirPort* air, K2780Observer* observer);

    void set_cs(bool selected) override;
    uint8_t transfer(uint8_t mosi) override;
    // n successive transfer() calls, for an attachment that has the whole
    // frame at hand (the link-time stand-in): the same bytes, fewer steps.
    void transfer_bytes(const uint8_t* out, uint8_t* in, size_t n);

    // GPIO 4: high while a strobe's packet is under way.
    bool busy_line() {
        return air_->busy_line();
    }
    // A power dip: every register back to its reset value.
    void power_reset(const std::string& why);
    // The air delivers a packet's payload into the receive FIFO.
    void receive(const std::array<uint8_t, 64>& payload);

    const Transceiver& state() const {
        return chip_;
    }
    const K2780Config& config() const {
        return config_;
    }

  private:
    void reset(const std::string& why, bool software);
    void begin_command(uint8_t cmd);
    void write_byte(uint8_t value, size_t index);
    void end_frame();
    void strobe(uint8_t code);
    void start_calibration(uint8_t value);
    void finish_calibration();
    uint8_t read_cal_control();
    void misuse(const std::string& what);

    K2780Config config_;
    AirPort* air_;
    K2780Observer* observer_;
    Transceiver chip_;

    // The frame in progress: what its command byte made it.
    enum class FrameKind { kIgnored, kStrobe, kWrite, kFifoRead, kIdRead, kTrimRead, kRegRead };
    bool selected_ = false;
    size_t frame_len_ = 0; // bytes clocked, the command byte included
    FrameKind kind_ = FrameKind::kIgnored;
    uint8_t cmd_ = 0;
    uint8_t read_value_ = 0;          // single-register read: the value to shift out
    std::array<uint8_t, 8> id_out_{}; // identity read: the code to shift out
    bool trim_open_ = false;
};

bool is_strobe(uint8_t b);

// Inline: the stand-in clocks every byte of a frame through it.
inline uint8_t K2780::transfer(uint8_t mosi) {
    if (!selected_) {
        return 0x00; // nobody listens without chip select
    }
    if (frame_len_++ == 0) {
        begin_command(mosi);
        return 0x00;
    }
    const size_t i = frame_len_ - 2; // index after the command byte
    switch (kind_) {
    case FrameKind::kWrite:
        write_byte(mosi, i);
        return 0x00;
    case FrameKind::kFifoRead:
        return i < chip_.rx_fifo.size() ? chip_.rx_fifo[i] : 0x00;
    case FrameKind::kIdRead:
        return i < id_out_.size() ? id_out_[i] : 0x00;
    case FrameKind::kTrimRead:
        return trim_open_ && i < config_.trim.size() ? config_.trim[i] : 0x00;
    case FrameKind::kRegRead:
        return i == 0 ? read_value_ : 0x00;
    default: // a strobe (refused when its frame ends), or a refused frame
        return 0x00;
    }
}

} // namespace k2780sim

#endif
