// The state machine that follows bring-ups, resets and packets through the
// lines of a log, one known line at a time, as the line scanner finds them.
// It counts each bring-up's figures once, in the bring-up; the log's totals
// are their sum (Summary::totals()).
#ifndef LOGSTAT_BRINGUP_TRACKER_H
#define LOGSTAT_BRINGUP_TRACKER_H

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "log_summary.h"

namespace logstat {

// Eight bytes of text as one word, in the machine's byte order: the fast
// paths compare lines a word at a time.
inline uint64_t load_word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

class BringUpTracker {
  public:
    // s: the summary it fills (the scanner counts the lines in it first);
    // sink (may be null) gets every packet.
    BringUpTracker(Summary& s, PacketSink* sink) : s_(s), sink_(sink) {}

    // One known line, counted in the summary's lines already. Inline: the
    // scanner's fast paths give lines of known kinds, and most of this
    // folds away for them.
    void event(const Line& l) {
        if (l.kind == LineKind::StartupInitFail || l.kind == LineKind::StartupSpiFail) {
            on_startup_failure();
            return;
        }
        last_was_startup_failure_ = false;
        if (l.kind != LineKind::RxByte) {
            synced_ = true;
        }
        // The trim pages follow the restore; any other line ends them.
        if (s_.has_current && s_.current.stage == Stage::Trim && s_.current.trim_restored &&
            !(l.kind == LineKind::RegWrite &&
              (l.reg == RF_REG_PAGE_SELECT || l.reg == RF_REG_TRIM_PAGES))) {
            settle_trim();
        }
        dispatch(l);
        if (s_.has_current && l.kind != LineKind::RxByte) {
            s_.current.last_line = s_.lines;
        }
    }
    // A byte line taken whole by the scanner, without classify().
    void rx_byte(uint8_t value);
    // Whether the lines the scanner takes on its fast paths need no more
    // than event() of each: not right after a start-up failure, not among
    // the trim pages.
    bool takes_fast_lines() const {
        return !last_was_startup_failure_ && !(s_.has_current && s_.current.stage == Stage::Trim);
    }
    // A packet's byte lines come next: its FIFO was strobed, none has come.
    bool expects_payload() const {
        return pkt_open_ && pkt_bytes_ == 0;
    }
    // All the byte lines of a packet at once, as each byte's difference
    // from the pattern.
    void payload(const std::array<uint8_t, kPayloadLen>& diff, unsigned wrong_bytes,
                 unsigned wrong_bits);
    // The log's last line is one of the program's, cut short.
    void cut_at_end() {
        synced_ = true;
    }
    // The end of all input: the last bring-up settled, the end state found.
    void finish();

  private:
    void dispatch(const Line& l);
    void on_startup_failure();
    void on_id_write(BringUp& b, const Line& l);
    void on_id_read(BringUp& b, const Line& l);
    void on_id_check_fail(BringUp& b);
    void on_config_start(BringUp& b);
    void on_config_finish(BringUp& b);
    void on_init_done(BringUp& b);
    void on_tx_progress(BringUp& b, LineKind kind);
    void on_rx_finished(BringUp& b, uint32_t count);
    void on_write(BringUp& b, const Line& l);
    void on_read(BringUp& b, const Line& l);
    void on_strobe(BringUp& b, uint8_t code);
    void rx_byte_slow();
    void packet_done();
    void drop_open_packet();
    void note_role(Role r);
    BringUp& cur();
    void start_bringup(bool partial);
    void close_bringup(EndedBy how);
    void settle_trim();
    EndState end_state(std::string& detail) const;

    Summary& s_;
    PacketSink* sink_;
    bool last_was_startup_failure_ = false;
    bool synced_ = false;       // a line other than a byte line has been seen
    bool seen_bringup_ = false; // a bring-up or run has been opened

    // Packet in progress (receiver).
    bool pkt_open_ = false;
    unsigned pkt_bytes_ = 0;
    unsigned pkt_wrong_bytes_ = 0;
    unsigned pkt_wrong_bits_ = 0;
    std::array<uint8_t, kPayloadLen> pkt_diff_{};
    // Role loop progress.
    bool rx_waiting_ = false; // receive strobe out, FIFO not read yet
    bool tx_waiting_ = false; // transmit strobe out, packet not finished
    bool tx_loaded_ = false;
    bool reset_pending_ = false; // reset detected, next bring-up not yet seen
};

} // namespace logstat

#endif
