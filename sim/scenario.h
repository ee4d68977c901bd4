// Scenarios of the simulation: "key = value" lines over the defaults. Every
// key is one entry of a table (scenario_keys) with its parser and its help
// text; the table is also the key table of sim/README.md.
#ifndef K2780_SCENARIO_H
#define K2780_SCENARIO_H

#include "k2780_model.h"
#include "spi_byte_time.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace k2780sim {

struct Payload {
    enum Kind { kPn9, kBitErrors, kBytes } kind = kPn9;
    unsigned bit_errors = 0;         // kBitErrors: bits flipped in PN9, seeded
    std::array<uint8_t, 64> bytes{}; // kBytes
};

// The timing model of the Pi the program runs on: what each thing the program
// does costs on the virtual clock. `board` chooses the defaults (see
// timing_for_board and sim/README.md); every figure is also a scenario key
// of its own.
struct Timing {
    std::string board = "pi3";
    uint64_t core_clock_hz = 400000000; // the SPI clock is this over the divider
    // The lowest core clock the board runs at under the default governor:
    // the receiver's margin in the worst case is at this one.
    uint64_t core_clock_min_hz = 250000000;
    uint32_t call_ns = 1000;     // a bcm2835 call of the stand-in, besides its bytes
    uint32_t access_ns = 100;    // a peripheral register access (virtual Pi)
    uint32_t busy_poll_ns = 200; // one read of the busy line (a bcm2835_gpio_lev)
    uint32_t write_ns = 5000;    // one write() of the program's output
    // The program's own printing: one call of the C library's output
    // functions (printf, puts, putchar, ...) and one character it puts out.
    uint32_t output_call_ns = 300;
    uint32_t output_char_ns = 50;
    // The figures a scenario key set: a `board` after them keeps them.
    unsigned given = 0;
};
// Bits of Timing::given.
enum : unsigned {
    kGivenCoreClock = 1u << 0,
    kGivenCall = 1u << 1,
    kGivenAccess = 1u << 2,
    kGivenBusyPoll = 1u << 3,
    kGivenWrite = 1u << 4,
    kGivenOutputCall = 1u << 5,
    kGivenOutputChar = 1u << 6,
    kGivenCoreClockMin = 1u << 7,
};
// The defaults of board "pi3" or "pi4" (the figures in t->given kept); false
// for any other name.
bool timing_for_board(const std::string& board, Timing* timing);
// The time of one SPI byte at the divider the program set.
inline uint64_t spi_byte_ns(const Timing& t, unsigned divider) {
    return spi_byte_ns(t.core_clock_hz, divider);
}

// The system timer's counter at a virtual Pi's start, in microseconds: its
// low word (CLO) wraps 1 ms into every run, so that a program which
// compares CLO alone fails early, as it would on a Pi some 71 minutes after
// boot.
constexpr uint64_t kDefaultTimerStartUs = 0xFFFFFFFFull - 999;

struct Scenario {
    Timing timing;
    uint64_t timer_start_us = kDefaultTimerStartUs;
    // The virtual Pi's polls of SPI0's status: every read only its access
    // time (a program's loop turns as often as on a Pi), not a move of the
    // clock to the next change.
    bool polls_exact = false;

    bool init_ok = true;
    bool spi_begin_ok = true;

    // How the transceiver behaves (identity, calibration, trim block).
    K2780Config k2780;

    std::vector<unsigned long> reset_before_packet; // packet numbers, from 1
    std::vector<unsigned long> reset_after_frame;   // frame numbers, from 1

    Payload payload;                             // every received packet...
    std::map<unsigned long, Payload> payload_at; // ...unless packet K has its own
    int busy_high_reads = 3;
    std::map<unsigned long, int> busy_high_reads_at;
    uint64_t seed = 1;

    unsigned long end_packets = 20; // 0: no limit
    unsigned end_idle_ms = 1000;    // 0: never
    unsigned long end_calls = 0;    // 0: no limit

    double end_seconds = 0; // seconds of virtual time; 0: no limit
    // End when the other side of the air has left or asked this one to end;
    // end_packets then asks the other side to end first.
    bool end_with_peer = false;

    std::string buslog;
    // The logic analyser's capture (VCD): its path, window (seconds of
    // virtual time) and most frames.
    std::string capture;
    double capture_from = 0;
    double capture_seconds = 0;
    unsigned long capture_frames = 1000;
    // The virtual clock paced to the wall clock (never ahead of it).
    bool pace_real = false;

    // The air: a Unix datagram socket that joins a transmitter and a receiver.
    std::string air;                         // its path; empty: no air, payloads from the scenario
    bool air_alone = false;                  // air.peer = none: nobody else joins
    unsigned long air_bitrate = 250000;      // bit/s on the air
    unsigned air_preamble = 4;               // bytes sent before the sync word
    unsigned air_sync = 4;                   // bytes of the sync word
    unsigned air_crc = 2;                    // bytes sent after the payload
    unsigned air_receivers = 1;              // transmitter: the receivers that join it...
    std::vector<unsigned> air_receiver_list; // ...those named (empty: 1 to air_receivers)
    unsigned air_receiver = 1;               // receiver: which of them this one is
    // The transceiver's timing on the air (see air.cpp for the figures).
    unsigned air_tx_settle_us = 120; // transmit strobe to the packet's first bit
    unsigned air_rx_settle_us = 150; // receive strobe to a receiver that can take bits in
    unsigned air_preamble_bits = 16; // preamble bits it needs before the sync word

    // The channel between them, applied by the receiver to what it hears.
    double channel_ber = 0.0;  // bit error rate (in the good state)
    double channel_loss = 0.0; // probability that a heard packet is lost
    // Bursts (Gilbert-Elliott): per bit, the chance of going from the good
    // state to the bad one, the chance of coming back, and the bad state's BER.
    double channel_burst_enter = 0.0;
    double channel_burst_leave = 1.0;
    double channel_burst_ber = 0.0;
};

// The scenario that runs when K2780_SIM is not set (sim/scenarios/default.scn
// holds the same text).
extern const char* const kDefaultScenarioText;

// One key of the table.
struct ScenarioKey {
    const char* name;          // "payload.K": K stands for a packet number from 1
    const char* value;         // what it takes, as the README's table shows it
    const char* default_value; // "" when it has none
    const char* help;          // what it does
    bool air_table;            // listed with the keys of the air
    // Sets the key's value; false with *why saying what is allowed. index:
    // the K of an indexed key.
    bool (*apply)(const std::string& value, unsigned long index, Scenario* scenario,
                  std::string* why);
};
const std::vector<ScenarioKey>& scenario_keys();

// The keys as the README's two tables: "| `key` | value | default | what |".
std::string scenario_key_table(bool air_table);

// A key the caller cannot honour: why, or empty when it can.
using KeyRefusal = std::function<std::string(const std::string& key)>;

// Reads the scenario file at path whole. false with *error "cannot read the
// scenario PATH: why" when it cannot be read (a directory among others).
bool read_scenario_file(const std::string& path, std::string* text, std::string* error);

// Reads key = value lines over *scenario. On error, *error begins "line N: "
// and says what is wrong: an unknown key with the nearest known one, a key
// given twice (with both lines), a value with what the key allows, a key that
// can have no effect in this scenario, or one that refuse names.
bool parse_scenario(const std::string& text, Scenario* scenario, std::string* error,
                    const KeyRefusal& refuse = nullptr);

// The scenario of a run: the file at path, or the default one when path is
// null or empty. On error, *error is the line to say ("sim: ...\n").
bool load_scenario(const char* path, Scenario* scenario, std::string* error,
                   const KeyRefusal& refuse = nullptr);

} // namespace k2780sim

#endif
