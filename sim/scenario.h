// Scenarios of the simulation: "key = value" lines over the defaults. Every
// key is one entry of a table (scenario_keys) with its parser and its help
// text; the table is also the key table of sim/README.md.
#ifndef K2780_SCENARIO_H
#define K2780_SCENARIO_H

#include "k2780_model.h"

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
// timing_for_board); every figure is also a scenario key of its own.
struct Timing {
    std::string board = "pi3";
    uint64_t core_clock_hz = 400000000; // the SPI clock is this over the divider
    uint32_t call_ns = 0;               // a bcm2835 call of the stand-in
    uint32_t access_ns = 0;             // a peripheral register access (virtual Pi)
    uint32_t busy_poll_ns = 0;          // one read of the busy line
    uint32_t write_ns = 0;              // one write() of the program's output
};
// The defaults of board "pi3" or "pi4"; false for any other name.
bool timing_for_board(const std::string& board, Timing* timing);

struct Scenario {
    Timing timing;

    bool init_ok = true;
    bool spi_begin_ok = true;

    using IdMode = K2780Config::IdMode;
    static constexpr IdMode kIdEcho = K2780Config::kIdEcho;
    static constexpr IdMode kIdCode = K2780Config::kIdCode;
    static constexpr IdMode kIdFlip = K2780Config::kIdFlip;
    IdMode id_mode = kIdEcho;
    std::array<uint8_t, 8> id_code{};
    unsigned id_flip_index = 0;
    uint8_t id_flip_mask = 0x01;

    int cal_busy_reads = 1;       // reads of 0x02 showing the started bits (main calibration)
    int cal_group_busy_reads = 1; // the same for each channel group
    std::vector<uint8_t> cal_clear_order; // empty: the started bits clear together
    uint8_t cal_done_value = 0x00;        // value of 0x02 once the main calibration has finished
    uint8_t cal_group_done_value = 0x00;  // ...and once a channel-group calibration has
    std::optional<uint8_t> cal_result;    // 0x23 after calibration
    std::array<std::optional<uint8_t>, 3> cal_group_result; // 0x26 after channels 20, 60, 100

    std::array<uint8_t, 8> trim = {0x10, 0x20, 0x05, 0x30, 0x65, 0x00, 0x00, 0x00};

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

    double end_seconds = 0; // wall-clock seconds; 0: no limit

    std::string buslog;
    bool real_delays = false;

    // The air: a Unix datagram socket that joins a transmitter and a receiver.
    std::string air;                    // its path; empty: no air, payloads from the scenario
    unsigned long air_bitrate = 250000; // bit/s on the air
    unsigned air_preamble = 4;          // bytes sent before the sync word
    unsigned air_sync = 4;              // bytes of the sync word
    unsigned air_crc = 2;               // bytes sent after the payload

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

} // namespace k2780sim

#endif
