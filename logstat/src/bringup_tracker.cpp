// The bring-up tracker: what each line of the program means for the
// bring-up, the packet loop and the counts.
#include "bringup_tracker.h"

#include "k2780.h"

namespace logstat {

namespace {

// Follows a program's log line by line and keeps a model of the radio's bring-up, the packet loop
// and the running counts. dispatch() hands each parsed line to a handler, which moves the current
// bring-up from stage to stage; the stage then decides what later register writes and reads mean.
// A reset write opens a new bring-up, and closing one adds its counts to the totals. Received
// bytes are compared with the PN9 table as they come. finish() works out the state in which the
// log ends, from the same fields.
constexpr uint8_t kRegLvrRead = RF_REG_LVR | RF_READ_BIT;
constexpr uint8_t kRegCalCtrlRead = RF_REG_CAL_CTRL | RF_READ_BIT;
constexpr uint8_t kRegGroupResultRead = RF_REG_GROUP_RESULT | RF_READ_BIT;
constexpr uint8_t kRegCalResultRead = RF_REG_CAL_RESULT | RF_READ_BIT;
constexpr uint8_t kCalFailBit = RF_CAL_FAIL_BIT;
constexpr uint8_t kTrimReadPage = RF_TRIM_PAGE_READ;
constexpr uint8_t kTrimReadEnable = RF_TRIM_READ_ENABLE;

} // namespace

const char* to_string(Outcome o) {
    switch (o) {
    case Outcome::Ok:
        return "ok";
    case Outcome::IdCheckFailed:
        return "id_check_failed";
    case Outcome::TrimRefused:
        return "trim_refused";
    case Outcome::CalibrationFailed:
        return "calibration_failed";
    // Covers a bring-up still in progress, which has neither succeeded nor failed.
    default:
        return "incomplete";
    }
}

const char* to_string(Stage s) {
    switch (s) {
    case Stage::Joined:
        return "joined";
    case Stage::Reset:
        return "reset";
    case Stage::IdWritten:
        return "identity_written";
    case Stage::IdRead:
        return "identity_read";
    case Stage::IdFailed:
        return "identity_failed";
    case Stage::Config:
        return "configuration";
    case Stage::Trim:
        return "trim";
    case Stage::Calibration:
        return "calibration";
    case Stage::LinkSetup:
        return "link_setup";
    case Stage::Loop:
        return "packet_loop";
    }
    return "unknown";
}

const char* to_string(EndState s) {
    switch (s) {
    case EndState::Empty:
        return "empty";
    case EndState::Running:
        return "running";
    case EndState::WaitingForBusyLine:
        return "waiting_for_busy_line";
    case EndState::WaitingForCalibration:
        return "waiting_for_calibration";
    case EndState::InBringup:
        return "in_bringup";
    case EndState::IdleAfterIdCheck:
        return "idle_after_id_check";
    case EndState::IdleAfterCalibration:
        return "idle_after_calibration";
    case EndState::IdleAfterTrim:
        return "idle_after_trim";
    case EndState::StartupFailure:
        return "startup_failure";
    case EndState::CutMidPacket:
        return "cut_mid_packet";
    }
    return "unknown";
}

const char* to_string(CalStep c) {
    switch (c) {
    case CalStep::Main:
        return "main";
    case CalStep::Group:
        return "channel_group";
    case CalStep::Final:
        return "final_check";
    default:
        return "none";
    }
}

// The first known role stays. A later line of the other role only raises the conflict flag.
void BringUpTracker::note_role(Role r) {
    if (r == Role::Unknown) {
        return;
    }
    if (s_.role == Role::Unknown) {
        s_.role = r;
    } else if (s_.role != r) {
        s_.role_conflict = true;
    }
}

// Gives the open bring-up, starting a partial one if there is none, as when the log begins in the
// middle of a run. Handlers get their bring-up through this, so they need not check for one.
BringUp& BringUpTracker::cur() {
    if (!s_.has_current) {
        start_bringup(true);
    }
    return s_.current;
}

// Opens a new bring-up, closing the open one first because its record is copied from s_.current. A
// partial one at the start of the log gets index 0 and is not counted, so the first reset write
// after it gets index 1; a later partial one is numbered like the rest.
void BringUpTracker::start_bringup(bool partial) {
    const bool first = !seen_bringup_;
    if (s_.has_current) {
        close_bringup(EndedBy::NextRun);
    }
    BringUp b;
    b.partial = partial;
    if (partial && first) {
        b.index = 0;
    } else {
        b.index = ++s_.bringups;
    }
    b.first_line = s_.lines;
    b.last_line = s_.lines;
    b.stage = partial ? Stage::Joined : Stage::Reset;
    // From a reset write on, the program's packet count should start with ours. A partial bring-up
    // learns the difference from its first finish line.
    b.count_synced = !partial;
    s_.current = b;
    s_.has_current = true;
    seen_bringup_ = true;
    reset_pending_ = false;
    rx_waiting_ = tx_waiting_ = tx_loaded_ = false;
    pkt_open_ = false;
}

// Needs an open bring-up. The trim outcome and any open packet are settled first, so that the
// record and the totals include them.
void BringUpTracker::close_bringup(EndedBy how) {
    settle_trim();
    BringUp& b = s_.current;
    if (pkt_open_) {
        drop_open_packet();
    }
    b.ended_by = how;
    b.last_line = s_.lines;
    // Added whether or not a record is kept, so the totals stay complete after the list of records
    // is full.
    s_.closed += b.counts;
    if (s_.records.size() < kMaxBringupRecords) {
        s_.records.push_back(b);
    } else {
        s_.records_omitted++;
    }
    s_.has_current = false;
    rx_waiting_ = tx_waiting_ = tx_loaded_ = false;
}

// No line of the log says that the trim was refused. It shows only when the bring-up stops in the
// trim stage with read access opened and put back, but no page written. Calling this twice changes
// nothing, as the outcome is then no longer InProgress.
void BringUpTracker::settle_trim() {
    if (!s_.has_current) {
        return;
    }
    BringUp& b = s_.current;
    if (b.stage == Stage::Trim && b.trim_restored && b.trim_pages_mask == 0 &&
        b.outcome == Outcome::InProgress) {
        b.outcome = Outcome::TrimRefused;
    }
}

void BringUpTracker::drop_open_packet() {
    // Byte lines are missing: the program counted the packet, the log
    // cannot say how wrong it was.
    pkt_open_ = false;
    if (s_.has_current) {
        s_.current.counts.short_packets++;
    }
}

// One handler for each kind of line.
void BringUpTracker::dispatch(const Line& l) {
    switch (l.kind) {
    case LineKind::RegWrite:
        // This write begins a new bring-up, so it must not go through cur(), which could open a
        // partial one just before it.
        if (l.reg == RF_REG_RESET) {
            start_bringup(false);
            return;
        }
        on_write(cur(), l);
        break;
    case LineKind::FifoLength:
        // Called only for its effect: the line shows a running program, so a bring-up must be
        // open.
        cur();
        break;
    case LineKind::IdWrite:
        on_id_write(cur(), l);
        break;
    case LineKind::IdRead:
        on_id_read(cur(), l);
        break;
    case LineKind::IdCheckFail:
        on_id_check_fail(cur());
        break;
    case LineKind::ConfigStart:
        on_config_start(cur());
        break;
    case LineKind::ConfigFinish:
        on_config_finish(cur());
        break;
    case LineKind::InitDone:
        note_role(l.role);
        on_init_done(cur());
        break;
    case LineKind::GioDone:
        note_role(l.role);
        cur().stage = Stage::LinkSetup;
        break;
    case LineKind::FifoChannelDone:
        note_role(l.role);
        cur().stage = Stage::Loop;
        break;
    case LineKind::TxLoaded:
    case LineKind::TxSending:
    case LineKind::TxFinished:
        note_role(Role::Tx);
        on_tx_progress(cur(), l.kind);
        break;
    case LineKind::RxReceiving:
        note_role(Role::Rx);
        cur();
        rx_waiting_ = true;
        break;
    case LineKind::RxByte:
        // Goes without cur(), so stray bytes at the head of a log are counted but open no
        // bring-up.
        rx_byte(l.value);
        break;
    case LineKind::RxFinished:
        note_role(Role::Rx);
        on_rx_finished(cur(), l.count);
        break;
    case LineKind::RegRead:
        on_read(cur(), l);
        break;
    case LineKind::Strobe:
        on_strobe(cur(), l.reg);
        break;
    default:
        break;
    }
}

// A start that failed belongs to a new run of the program, so the bring-up still open ends here.
void BringUpTracker::on_startup_failure() {
    if (s_.has_current) {
        close_bringup(EndedBy::NextRun);
    }
    s_.startup_failures++;
    last_was_startup_failure_ = true;
    // From here on, a byte line outside a packet counts as unexpected, not as the tail of a packet
    // begun before the log.
    synced_ = true;
}

void BringUpTracker::on_id_write(BringUp& b, const Line& l) {
    b.id_written = true;
    b.id_sent = l.code;
    b.stage = Stage::IdWritten;
}

// The code is only stored, not compared with the one sent. The verdict comes from the program's
// own failure line.
void BringUpTracker::on_id_read(BringUp& b, const Line& l) {
    b.id_read = true;
    b.id_back = l.code;
    b.stage = Stage::IdRead;
}

void BringUpTracker::on_id_check_fail(BringUp& b) {
    b.stage = Stage::IdFailed;
    b.outcome = Outcome::IdCheckFailed;
}

void BringUpTracker::on_config_start(BringUp& b) {
    b.stage = Stage::Config;
    b.config_writes = 0;
}

void BringUpTracker::on_config_finish(BringUp& b) {
    b.config_done = true;
    b.stage = Stage::Trim;
}

void BringUpTracker::on_init_done(BringUp& b) {
    // A failure found earlier stays, and a repeated line does not count the same bring-up twice.
    if (b.outcome == Outcome::InProgress) {
        b.outcome = Outcome::Ok;
        s_.bringups_ok++;
    }
    b.cal_wait_open = false;
    b.stage = Stage::LinkSetup;
}

void BringUpTracker::on_tx_progress(BringUp& b, LineKind kind) {
    switch (kind) {
    case LineKind::TxLoaded:
        tx_loaded_ = true;
        break;
    case LineKind::TxSending:
        tx_waiting_ = true;
        break;
    default: // TxFinished
        b.counts.tx_sent++;
        tx_waiting_ = false;
        tx_loaded_ = false;
        break;
    }
}

// The program's packet count against the packets in the log: the first one
// seen sets how many it counted before the log begins.
void BringUpTracker::on_rx_finished(BringUp& b, uint32_t count) {
    // A full packet closes itself at its last byte, so one still open here lacks bytes. It is
    // dropped first because the program counted it too.
    if (pkt_open_) {
        drop_open_packet();
    }
    const uint16_t shown = static_cast<uint16_t>(count);
    const uint64_t counted = b.counts.packets + b.counts.short_packets;
    if (!b.count_synced) {
        // Arithmetic is modulo 65536. If the first finish line shows 2 after 5 packets in the log,
        // the offset is 65533, and the sixth packet gives 65539, which wraps to the expected 3.
        b.packets_before_log = static_cast<uint16_t>(shown - counted);
        b.count_synced = true;
    } else if (static_cast<uint16_t>(counted + b.packets_before_log) != shown || count > 0xFFFFu) {
        // Also reached by a count above 0xFFFF, which could match once cut to 16 bits: 65537 would
        // pass for 1.
        b.counts.count_mismatches++;
    }
}

// The same register write means different things at different stages, so the stage is looked at
// before the register.
void BringUpTracker::on_write(BringUp& b, const Line& l) {
    switch (b.stage) {
    case Stage::Config:
        b.config_writes++;
        break;
    case Stage::Trim:
        if (l.reg == RF_REG_PAGE_SELECT) {
            // Kept because a trim write does not name its page; the page is the one selected last.
            b.trim_page_select = l.value;
        } else if (l.reg == RF_REG_TRIM_PAGES) {
            const unsigned page = b.trim_page_select >> RF_PAGE_SHIFT;
            if (page == kTrimReadPage && !b.trim_opened &&
                (l.value & kTrimReadEnable) == kTrimReadEnable) {
                // On the read page, the first write with all enable bits set opens access and the
                // next one puts it back. Only after both do writes count as trim pages.
                b.trim_opened = true;
            } else if (page == kTrimReadPage && b.trim_opened && !b.trim_restored) {
                b.trim_restored = true;
            } else if (b.trim_restored && page < b.trim_pages.size()) {
                // One bit for each page written, so page 3 sets 0x0008. A mask of 0 is what
                // settle_trim() takes as no page loaded.
                b.trim_pages_mask = static_cast<uint16_t>(b.trim_pages_mask | 1u << page);
                b.trim_pages[page] = l.value;
            }
        }
        break;
    case Stage::Calibration:
        if (l.reg == RF_REG_CAL_CTRL) {
            // The bits written are the ones the program then polls, so they are kept to tell when
            // the wait is over. Writing 0 starts no wait.
            b.cal_wait_mask = l.value;
            b.cal_wait_open = l.value != 0;
            b.cal_polls = 0;
        } else if (l.reg == RF_REG_CHANNEL) {
            b.cal_channel = l.value;
            b.cal_step = CalStep::Group;
        }
        break;
    default:
        break;
    }
}

void BringUpTracker::on_read(BringUp& b, const Line& l) {
    // A cut line may show only part of its value, so it is left out before any value is tested.
    if (l.cut) {
        return;
    }
    if (l.reg == kRegLvrRead) {
        // Only the reset value tells that the chip has lost its set-up; any other value is an
        // ordinary check.
        if (l.value != RF_LVR_RESET_VALUE) {
            return;
        }
        s_.resets++;
        if (s_.reset_records.size() < kMaxBringupRecords) {
            s_.reset_records.push_back({s_.lines, b.index, b.counts.packets});
        }
        // Set before the close, which copies the bring-up into the records.
        b.reset_line = s_.lines;
        // Must be read before close_bringup(), which clears the flag.
        if (tx_loaded_) {
            b.counts.tx_not_sent++;
        }
        close_bringup(EndedBy::Reset);
        // Lets end_state() tell a log that ends between a reset and the next bring-up from one
        // with nothing open.
        reset_pending_ = true;
        return;
    }
    // After the first failure, later reads change nothing, so the step and value kept are those of
    // that failure.
    if (b.stage != Stage::Calibration || b.cal_failed) {
        return;
    }
    if (l.reg == kRegCalCtrlRead) {
        b.cal_polls++;
        // The wait ends when all polled bits read 0. With a mask of 0x05, a read of 0x04 keeps it
        // open and 0x02 ends it.
        if ((l.value & b.cal_wait_mask) == 0) {
            b.cal_wait_open = false;
        }
    } else if (l.reg == kRegGroupResultRead && b.cal_step == CalStep::Group) {
        b.cal_wait_open = false;
        if (l.value & kCalFailBit) {
            b.cal_failed = true;
            b.cal_failed_step = CalStep::Group;
            // Copied because a later channel write would replace cal_channel.
            b.cal_failed_channel = b.cal_channel;
            b.cal_failed_value = l.value;
            b.outcome = Outcome::CalibrationFailed;
        }
    } else if (l.reg == kRegCalResultRead && b.cal_step == CalStep::Final) {
        if (l.value & kCalFailBit) {
            b.cal_failed = true;
            b.cal_failed_step = CalStep::Final;
            b.cal_failed_value = l.value;
            b.outcome = Outcome::CalibrationFailed;
        }
    }
}

void BringUpTracker::on_strobe(BringUp& b, uint8_t code) {
    switch (code) {
    case RF_STROBE_STANDBY:
        // In other stages standby is an ordinary command and must not bring the calibration back.
        if (b.stage == Stage::Trim || b.stage == Stage::Config) {
            b.stage = Stage::Calibration;
            b.cal_step = CalStep::Main;
        }
        break;
    case RF_STROBE_CAL_DONE:
        if (b.stage == Stage::Calibration) {
            // From here the final result register is judged, and group results no longer are.
            b.cal_step = CalStep::Final;
            b.cal_wait_open = false;
        }
        break;
    case RF_STROBE_RX:
        note_role(Role::Rx);
        // A new receive while bytes are still expected means that the last packet stayed short.
        if (pkt_open_) {
            drop_open_packet();
        }
        rx_waiting_ = true;
        break;
    case RF_STROBE_RX_FIFO:
        note_role(Role::Rx);
        if (pkt_open_) {
            drop_open_packet();
        }
        // Byte lines belong to a packet only from here on. pkt_diff_ needs no clearing, since it
        // is read only after every entry has been written again.
        pkt_open_ = true;
        pkt_bytes_ = 0;
        pkt_wrong_bytes_ = 0;
        pkt_wrong_bits_ = 0;
        rx_waiting_ = false;
        break;
    case RF_STROBE_TX:
        note_role(Role::Tx);
        tx_waiting_ = true;
        break;
    case RF_STROBE_TX_FIFO:
        note_role(Role::Tx);
        // A reset after this no longer counts the packet as loaded but not sent.
        tx_loaded_ = false;
        break;
    default:
        break;
    }
}

// Compares each byte with the PN9 table at its place in the packet; the XOR leaves a 1 for each
// wrong bit, so 0x1F where 0x0F belongs gives 0x10, one wrong bit. The index stays in range
// because the last byte closes the packet.
void BringUpTracker::rx_byte(uint8_t value) {
    if (pkt_open_) {
        const uint8_t d = static_cast<uint8_t>(value ^ PN9_Tab[pkt_bytes_]);
        pkt_diff_[pkt_bytes_] = d;
        if (d != 0) {
            pkt_wrong_bytes_++;
            pkt_wrong_bits_ += kBitsSet.v[d];
        }
        if (++pkt_bytes_ == kPayloadLen) {
            packet_done();
        }
        return;
    }
    rx_byte_slow();
}

// Before the tracker is in step with the log, such bytes are counted apart as leading ones.
void BringUpTracker::rx_byte_slow() {
    if (!synced_) {
        s_.leading_bytes++;
    } else {
        s_.unexpected_lines++;
    }
}

// Counts one full packet from the pkt_ fields, whether rx_byte() filled them line by line or
// payload() set them at once.
void BringUpTracker::packet_done() {
    pkt_open_ = false;
    BringUp& b = cur();
    b.last_line = s_.lines;
    b.counts.packets++;
    if (pkt_wrong_bytes_ != 0) {
        b.counts.packets_with_errors++;
        b.counts.bit_errors += pkt_wrong_bits_;
        // Mostly a bit or two in a packet: eight right bytes at a time.
        const char* const diff = reinterpret_cast<const char*>(pkt_diff_.data());
        // Skips eight bytes at once when they are all right, which needs kPayloadLen to be a
        // multiple of 8.
        for (unsigned w = 0; w < kPayloadLen; w += 8) {
            if (load_word(diff + w) == 0) {
                continue;
            }
            for (unsigned k = w; k < w + 8; k++) {
                unsigned d = pkt_diff_[k];
                while (d != 0) {
                    // The loop test keeps 0 away from __builtin_clz, whose result for 0 is
                    // undefined. For 0x10 in byte 5 it gives 27, so bit is 4 and the position
                    // counted is 5 * 8 + 3 = 43, in the order most significant bit first.
                    const unsigned bit = 31u - static_cast<unsigned>(__builtin_clz(d)); // 7 = MSB
                    s_.error_positions[k * 8 + (7 - bit)]++;
                    d &= ~(1u << bit);
                }
            }
        }
    }
    if (sink_) {
        // Numbers run on over all bring-ups: with 10 packets in closed ones, the third of this one
        // is 13. Short packets get no number.
        const uint64_t number = s_.closed.packets + b.counts.packets;
        sink_->packet({number, b.index, pkt_wrong_bytes_, pkt_wrong_bits_});
    }
}

// The order of the tests matters: a failed start comes before any bring-up, a failed outcome
// before the stage, and the packet loop last. detail is written only where there is more to say,
// so the caller empties it first.
EndState BringUpTracker::end_state(std::string& detail) const {
    if (s_.known_lines == 0 && s_.cut_lines == 0) {
        return EndState::Empty;
    }
    if (last_was_startup_failure_) {
        return EndState::StartupFailure;
    }
    if (!s_.has_current) {
        if (reset_pending_) {
            detail = "a reset was detected; the log ends before the next bring-up";
            return EndState::InBringup;
        }
        return EndState::Empty;
    }
    const BringUp& b = s_.current;
    // After a failure the stage tells only where the bring-up stopped, so the outcome decides.
    switch (b.outcome) {
    case Outcome::IdCheckFailed:
        return EndState::IdleAfterIdCheck;
    case Outcome::TrimRefused:
        return EndState::IdleAfterTrim;
    case Outcome::CalibrationFailed:
        return EndState::IdleAfterCalibration;
    default:
        break;
    }
    switch (b.stage) {
    case Stage::Calibration:
        if (b.cal_wait_open) {
            detail = b.cal_step == CalStep::Group ? "channel group " + std::to_string(b.cal_channel)
                                                  : std::string("main calibration");
            detail += ", register 0x02 read " + std::to_string(b.cal_polls) + " times";
            return EndState::WaitingForCalibration;
        }
        detail = "calibration";
        return EndState::InBringup;
    case Stage::Reset:
    case Stage::IdWritten:
    case Stage::IdRead:
    case Stage::IdFailed:
        detail = "identity check";
        return EndState::InBringup;
    case Stage::Config:
        detail = "configuration, " + std::to_string(b.config_writes) + " of " +
                 std::to_string(kConfigWrites) + " writes";
        return EndState::InBringup;
    case Stage::Trim:
        detail = "trim loading";
        return EndState::InBringup;
    case Stage::LinkSetup:
        detail = "link set-up";
        return EndState::InBringup;
    // The packet loop and a log joined midway both go on to the tests below.
    default:
        break;
    }
    if (pkt_open_) {
        detail = std::to_string(pkt_bytes_) + " of 64 bytes";
        return EndState::CutMidPacket;
    }
    if (rx_waiting_ || tx_waiting_) {
        return EndState::WaitingForBusyLine;
    }
    return EndState::Running;
}

void BringUpTracker::finish() {
    // Comes before end_state(), which reads the outcome this may set.
    settle_trim();
    if (pkt_open_) {
        // The log ended inside this packet, so it is noted apart and not added to the short
        // packets.
        s_.cut_packet = true;
        s_.cut_packet_bytes = pkt_bytes_;
    }
    s_.state_detail.clear();
    s_.state = end_state(s_.state_detail);
}

// Takes a whole packet already compared with the pattern. The counts must agree with diff:
// packet_done() takes the totals from them and looks at diff only when wrong_bytes is not 0.
void BringUpTracker::payload(const std::array<uint8_t, kPayloadLen>& diff, unsigned wrong_bytes,
                             unsigned wrong_bits) {
    pkt_diff_ = diff;
    pkt_bytes_ = kPayloadLen;
    pkt_wrong_bytes_ = wrong_bytes;
    pkt_wrong_bits_ = wrong_bits;
    packet_done();
}

} // namespace logstat
