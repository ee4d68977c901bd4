// The airs that run control puts behind the K2780's AirPort: the scripted
// air of a scenario without `air` (payloads and busy-line reads as the
// scenario says), and the simulated air between two processes (a Unix
// datagram socket, real time). Internal to sim/.
#ifndef K2780_AIR_H
#define K2780_AIR_H

#include "k2780_model.h"
#include "run_control.h"
#include "scenario.h"

#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <sys/un.h>

namespace k2780sim {

// An AirPort with what run control needs besides: taking in what arrived
// at every call, and closing at the end of the run.
class RunAir : public AirPort {
  public:
    void attach(K2780* device) {
        device_ = device;
    }
    virtual void poll() {}
    virtual void end() {}

  protected:
    K2780* device_ = nullptr;
};

// Without an air: a receive strobe loads the scenario's payload of the next
// packet, and the busy line stays high for the scenario's number of reads
// after a receive or transmit strobe.
class ScriptedAir final : public RunAir {
  public:
    ScriptedAir(const Scenario& scenario, Tally* tally) : scenario_(scenario), tally_(*tally) {}
    void listen() override;
    void stop_listening() override {}
    void transmit(const uint8_t* bytes, size_t len) override;
    void reset() override;
    bool busy_line() override;

  private:
    void start_busy(unsigned long packet);
    const Scenario& scenario_;
    Tally& tally_;
    bool busy_ = false;
    int busy_reads_left_ = 0;
};

// The simulated air: see air.cpp.
class SocketAir final : public RunAir {
  public:
    SocketAir(const Scenario& scenario, Tally* tally);
    ~SocketAir() override;
    void listen() override;
    void stop_listening() override;
    void transmit(const uint8_t* bytes, size_t len) override;
    void reset() override;
    bool busy_line() override;
    // Receiver: takes in what has arrived on the air since the last call.
    void poll() override;
    // End of the run: the socket is closed and its path removed.
    void end() override;

    struct Frame {
        uint32_t magic = 0;
        uint32_t sender = 0; // process id of the transmitter
        uint64_t seq = 0;    // from 1, per transmitter
        int64_t start_ns = 0;
        int64_t sync_end_ns = 0;
        int64_t end_ns = 0;
        uint32_t len = 0;
        uint8_t payload[64] = {};
    };

  private:
    enum class RxMode { kOff, kListening, kReceiving };
    [[noreturn]] void failure(const std::string& what);
    void open_socket();
    void bind_socket();
    double uniform();
    bool apply_channel(const Frame& f, std::array<uint8_t, 64>* payload, unsigned* flips);
    void decide(const Frame& f);
    void arrived(const Frame& f);
    void deliver();
    int64_t bits_ns(uint64_t bits) const;

    const Scenario& scenario_;
    Tally& tally_;
    int fd_ = -1;
    bool bound_ = false; // this side is a receiver
    sockaddr_un addr_{};

    // Transmitter.
    uint64_t seq_ = 0;
    bool tx_busy_ = false;
    int64_t tx_end_ns_ = 0;

    // Receiver.
    RxMode mode_ = RxMode::kOff;
    int64_t listen_since_ns_ = 0;
    Frame current_;
    std::array<uint8_t, 64> current_payload_{};
    unsigned current_flips_ = 0;
    std::deque<Frame> pending_; // arrived, sync word not yet over
    bool have_last_ = false;
    uint32_t last_sender_ = 0;
    uint64_t last_seq_ = 0;

    // Channel.
    bool rng_ready_ = false;
    std::mt19937_64 rng_;
    bool bad_state_ = false;
};

// The test pattern, made from its recurrence.
const std::array<uint8_t, 64>& pn9_pattern();
// Payload of received packet k (from 1) under a scenario without an air, and
// the bits flipped in it.
std::array<uint8_t, 64> payload_for(const Scenario& scenario, unsigned long k, unsigned* flipped);

} // namespace k2780sim

#endif
