// The simulated Pi: scenario, K2780 model and the record of a run.
//
// The link test program only sees the bcm2835 calls (include/bcm2835.h).
// Everything here is for the simulation itself and for the tests, which may
// set a scenario in-process and watch every call.
#ifndef K2780_SIM_H
#define K2780_SIM_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace k2780sim {

// Exit statuses with which the simulation ends a run. The program's own
// start-up failures exit with 1.
enum ExitStatus : int {
    kExitPackets = 0,  // the scenario's number of packets has been run
    kExitIdle = 3,     // no bus or GPIO call for end.idle_ms (Err_State)
    kExitCalls = 4,    // the scenario's limit of calls was reached (an endless wait)
    kExitMisuse = 5,   // the program used the bus or GPIO in a way the K2780 does not allow
    kExitScenario = 6, // the scenario could not be read
    kExitSeconds = 7,  // the run reached end.seconds of wall-clock time
    kExitSignal = 8,   // SIGTERM, SIGINT or SIGHUP asked the run to end
};

// "never" for a count of reads.
constexpr int kNever = -1;

struct Payload {
    enum Kind { kPn9, kBitErrors, kBytes } kind = kPn9;
    unsigned bit_errors = 0;         // kBitErrors: bits flipped in PN9, seeded
    std::array<uint8_t, 64> bytes{}; // kBytes
};

struct Scenario {
    bool init_ok = true;
    bool spi_begin_ok = true;

    enum IdMode { kIdEcho, kIdCode, kIdFlip } id_mode = kIdEcho;
    std::array<uint8_t, 8> id_code{};
    unsigned id_flip_index = 0;
    uint8_t id_flip_mask = 0x01;

    int cal_busy_reads = 1;        // reads of 0x02 showing the started bits (main calibration)
    int cal_group_busy_reads = 1;  // the same for each channel group
    uint8_t cal_done_value = 0x00; // value of 0x02 once the main calibration has finished
    uint8_t cal_group_done_value = 0x00; // ...and once a channel-group calibration has
    std::optional<uint8_t> cal_result;   // 0x23 after calibration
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

// The scenario that runs when K2780_SIM is not set.
extern const char* const kDefaultScenarioText;

// Reads key = value lines over the defaults. On error, *error names the line.
bool ParseScenario(const std::string& text, Scenario* scenario, std::string* error);

// One call of the program into the simulated library, as the bus log shows it.
struct Call {
    unsigned long number = 0; // from 1
    std::string name;         // "spi_writenb", "gpio_lev", ...
    std::vector<uint8_t> out; // bytes sent (SPI)
    std::vector<uint8_t> in;  // bytes clocked in (SPI full duplex)
    std::vector<long> args;   // other arguments
    long result = 0;          // value returned, where there is one
};

// What the simulated transceiver and the run have done so far.
struct Tally {
    unsigned long calls = 0;
    unsigned long frames = 0;
    unsigned long gpio_reads = 0;
    unsigned long packets_received = 0; // FIFO reads
    unsigned long packets_sent = 0;     // transmit strobes
    unsigned long resets = 0;
    unsigned long bits_flipped = 0;
    unsigned long packets_with_errors = 0;
    uint64_t delay_us = 0;

    // The air (zero without one).
    unsigned long air_sent = 0;      // transmitter: packets a receiver's socket took
    unsigned long air_nobody = 0;    // transmitter: packets with no receiver to take them
    unsigned long air_lost = 0;      // receiver: heard, and lost by the channel
    unsigned long air_not_heard = 0; // receiver: arrived while it was not listening
    unsigned long air_gaps = 0;      // receiver: sequence numbers that never arrived
    unsigned long air_reordered = 0; // receiver: arrived after a later one
};

// The K2780 behind SPI0 chip select 0.
struct Transceiver {
    std::array<uint8_t, 64> reg{};
    std::array<std::array<uint8_t, 16>, 64> page{};
    std::array<uint8_t, 8> id{};
    std::array<uint8_t, 64> tx_fifo{};
    unsigned tx_fifo_len = 0;
    std::array<uint8_t, 64> rx_fifo{};
    uint8_t cal_running = 0; // started bits not yet cleared
    int cal_reads_left = 0;
    bool busy = false;
    int busy_reads_left = 0;
};

// Tests: run the program's code in this process with a given scenario, the
// library already initialised and SPI0 set up as the program does it (or,
// with bus_ready false, nothing set up yet).
void StartInProcess(const Scenario& scenario, bool bus_ready = true);
// Tests: every call, after it has been carried out.
void SetObserver(std::function<void(const Call&)> observer);
const Tally& GetTally();
const Transceiver& GetTransceiver();

// Payload of received packet k (from 1) under a scenario, and the bits
// flipped in it.
const std::array<uint8_t, 64>& Pn9Pattern();
// Bytes as two hexadecimal digits each, separated by blanks: "0E 50".
std::string Hex(const std::vector<uint8_t>& bytes);
std::array<uint8_t, 64> PayloadFor(const Scenario& scenario, unsigned long k, unsigned* flipped);

} // namespace k2780sim

#endif
