// What a link test log holds, as the parser counts it: the bring-ups with
// what each found, resets, packets, and the lines that could not be counted.
#ifndef LOGSTAT_LOG_SUMMARY_H
#define LOGSTAT_LOG_SUMMARY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/line_format.h"
#include "radio/k2780_regs.h"

namespace logstat {

inline constexpr unsigned kPayloadLen = RF_PACKET_LEN;
inline constexpr unsigned kPayloadBits = kPayloadLen * 8;
inline constexpr unsigned kConfigWrites =
    RF_CONFIG_WRITES;                         // register writes of one configuration load
inline constexpr std::size_t kMaxLine = 4096; // longer lines are unknown
inline constexpr std::size_t kMaxSamples = 5; // unknown lines quoted in the report
inline constexpr std::size_t kMaxBringupRecords = 1000;

// The number of bits set in each byte value: the wrong bits of a byte.
struct BitCounts {
    uint8_t v[256];
    constexpr BitCounts() : v() {
        for (int i = 0; i < 256; i++) {
            v[i] = static_cast<uint8_t>((i & 1) + (i >> 1 & 1) + (i >> 2 & 1) + (i >> 3 & 1) +
                                        (i >> 4 & 1) + (i >> 5 & 1) + (i >> 6 & 1) + (i >> 7 & 1));
        }
    }
};
inline constexpr BitCounts kBitsSet{};

// The line classifier is the one definition of the program's line formats.
using line_format::classify;
using line_format::is_known_prefix;
using line_format::Line;
using line_format::LineKind;
using line_format::Role;
using line_format::to_string;

enum class Outcome : uint8_t {
    InProgress, // the log ends, or the next run starts, before bring-up ends
    Ok,
    IdCheckFailed,
    TrimRefused,
    CalibrationFailed,
};

enum class Stage : uint8_t {
    Joined, // the log begins in the middle of this bring-up or its packet loop
    Reset,
    IdWritten,
    IdRead,
    IdFailed,
    Config,
    Trim,
    Calibration,
    LinkSetup,
    Loop,
};

enum class EndedBy : uint8_t { Open, Reset, NextRun };

enum class CalStep : uint8_t { None, Main, Group, Final };

// What a bring-up, or a whole log, counted: each bring-up keeps its own, the
// log's are their sum.
struct Counts {
    // Receiver.
    uint64_t packets = 0; // read whole: every byte line there
    uint64_t packets_with_errors = 0;
    uint64_t bit_errors = 0;
    uint64_t short_packets = 0; // byte lines missing: not counted
    uint64_t count_mismatches = 0;
    // Transmitter.
    uint64_t tx_sent = 0;
    uint64_t tx_not_sent = 0; // loaded, then a reset was detected

    Counts& operator+=(const Counts& o) {
        packets += o.packets;
        packets_with_errors += o.packets_with_errors;
        bit_errors += o.bit_errors;
        short_packets += o.short_packets;
        count_mismatches += o.count_mismatches;
        tx_sent += o.tx_sent;
        tx_not_sent += o.tx_not_sent;
        return *this;
    }
};

struct BringUp {
    uint64_t index = 0;   // 1, 2, ...; 0 for a run already under way when the log begins
    bool partial = false; // its first lines are not in the log
    uint64_t first_line = 0;
    uint64_t last_line = 0;
    Outcome outcome = Outcome::InProgress;
    Stage stage = Stage::Joined;
    EndedBy ended_by = EndedBy::Open;
    uint64_t reset_line = 0; // the line of the reset check that ended it

    bool id_written = false, id_read = false;
    std::array<uint8_t, 8> id_sent{}, id_back{};

    uint32_t config_writes = 0;
    bool config_done = false;

    // Trim: page 9 of register 0x38 opened, restored, then the pages written.
    bool trim_opened = false, trim_restored = false;
    uint8_t trim_page_select = 0;
    uint16_t trim_pages_mask = 0; // bit p: page p written after the restore
    std::array<uint8_t, 12> trim_pages{};

    // Calibration: the step in progress or the one that failed.
    CalStep cal_step = CalStep::None;
    uint8_t cal_channel = 0;   // channel group in progress
    uint8_t cal_wait_mask = 0; // bits of register 0x02 being waited for; 0: not waiting
    bool cal_wait_open = false;
    uint64_t cal_polls = 0;
    bool cal_failed = false;
    CalStep cal_failed_step = CalStep::None;
    uint8_t cal_failed_channel = 0;
    uint8_t cal_failed_value = 0;

    Counts counts;
    uint64_t packets_before_log = 0; // packets the program counted before the log begins
    bool count_synced = false;

    // The program's own counters as they stand after this bring-up's packets
    // (16-bit RxCnt and Err_Frame, 32-bit Err_BitCnt). Meaningful when the
    // bring-up started in the log.
    uint16_t rx_cnt() const {
        return static_cast<uint16_t>(counts.packets + counts.short_packets + packets_before_log);
    }
    uint16_t err_frame() const {
        return static_cast<uint16_t>(counts.packets_with_errors);
    }
    uint32_t err_bitcnt() const {
        return static_cast<uint32_t>(counts.bit_errors);
    }
};

enum class EndState : uint8_t {
    Empty,                 // no line of the program at all
    Running,               // in the packet loop
    WaitingForBusyLine,    // a strobe went out, the busy line never went low
    WaitingForCalibration, // polling register 0x02 for the calibration to finish
    InBringup,             // the log stops in the middle of bring-up or link set-up
    IdleAfterIdCheck,
    IdleAfterCalibration,
    IdleAfterTrim,
    StartupFailure,
    CutMidPacket,
};

const char* to_string(Outcome);
const char* to_string(Stage);
const char* to_string(EndState);
const char* to_string(CalStep);

struct UnknownSample {
    uint64_t line;
    std::string text; // printable ASCII, other bytes as \xNN, shortened
};

struct ResetRecord {
    uint64_t line;
    uint64_t bringup; // index of the bring-up it ended
    uint64_t packets; // packets of that bring-up before it
};

struct Summary {
    Role role = Role::Unknown;
    bool role_conflict = false; // lines of both roles
    uint64_t lines = 0;
    uint64_t bytes = 0;
    uint64_t known_lines = 0;
    uint64_t unknown_lines = 0;
    uint64_t unexpected_lines = 0; // known lines out of their place
    uint64_t cut_lines = 0;
    uint64_t overlong_lines = 0;
    uint64_t crlf_lines = 0;
    uint64_t non_utf8_lines = 0;
    std::vector<UnknownSample> unknown_samples;
    std::string cut_at_end; // the last line, when cut short

    uint64_t bringups = 0; // bring-ups that start in the log
    uint64_t bringups_ok = 0;
    uint64_t resets = 0;
    std::vector<ResetRecord> reset_records; // the first kMaxBringupRecords
    std::vector<BringUp> records;           // finished bring-ups, the first kMaxBringupRecords
    uint64_t records_omitted = 0;
    BringUp current;
    bool has_current = false;

    Counts closed; // of the bring-ups that have ended
    // The log's counts so far: the ended bring-ups' and the current one's.
    Counts totals() const {
        Counts c = closed;
        if (has_current) {
            c += current.counts;
        }
        return c;
    }
    uint64_t leading_bytes = 0; // byte lines of a packet that began before the log
    uint64_t cut_packet_bytes = 0;
    bool cut_packet = false;                              // the log ends inside a packet
    std::array<uint64_t, kPayloadBits> error_positions{}; // bit 0: MSB of payload byte 0

    uint64_t startup_failures = 0;
    EndState state = EndState::Empty;
    std::string state_detail;
};

struct PacketRecord {
    uint64_t number;  // 1, 2, ... over the whole log
    uint64_t bringup; // index of its bring-up
    unsigned wrong_bytes;
    unsigned wrong_bits;
};

class PacketSink {
  public:
    virtual ~PacketSink() = default;
    virtual void packet(const PacketRecord& record) = 0;
};

} // namespace logstat

#endif
