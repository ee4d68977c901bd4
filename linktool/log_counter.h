// The progress of one program read from its log as it grows, in chunks cut
// anywhere: packets read and wrong (against the PN9 pattern), packets sent,
// and how the bring-up went.
#ifndef K2780_LINKTOOL_LOG_COUNTER_H
#define K2780_LINKTOOL_LOG_COUNTER_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/line_format.h"

namespace linktool {

class LogCounter {
  public:
    LogCounter();
    // The next bytes of the log.
    void feed(std::string_view chunk);

    uint64_t packets_read() const {
        return read_;
    }
    uint64_t packets_wrong() const {
        return wrong_;
    }
    uint64_t packets_sent() const {
        return sent_;
    }
    // The bring-up is done: the receiver waits for packets, the transmitter sends.
    bool receiver_ready() const {
        return rx_ready_;
    }
    bool transmitter_ready() const {
        return tx_ready_;
    }
    // The last whole line says the receiver waits for the next packet.
    bool listening() const {
        return last_ == line_format::LineKind::RxReceiving;
    }
    // Why the bring-up failed, in the program's words; empty while none did.
    const std::string& failure() const {
        return failure_;
    }

  private:
    void line(std::string_view text);

    std::array<uint8_t, 64> pattern_;
    std::string partial_;
    uint64_t read_ = 0, wrong_ = 0, sent_ = 0;
    unsigned byte_ = 0;
    bool bad_ = false;
    bool rx_ready_ = false, tx_ready_ = false;
    line_format::LineKind last_ = line_format::LineKind::Unknown;
    std::string failure_;
};

} // namespace linktool

#endif
