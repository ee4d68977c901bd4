// The airs that run control puts behind the K2780's AirPort: the scripted
// air of a scenario without `air` (payloads and busy-line reads as the
// scenario says), and the simulated air between two processes (a Unix
// socket that also carries the two virtual clocks). An air reports what it
// does through an AirReport; it knows nothing else of the run. Internal to
// sim/.
#ifndef K2780_AIR_H
#define K2780_AIR_H

#include "k2780_model.h"
#include "scenario.h"

#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace k2780sim {

// What the airs count (the summary's air fields).
struct AirCounts {
    unsigned long bits_flipped = 0;        // in the packets that reached the receive FIFO
    unsigned long packets_with_errors = 0; // ...with at least one bit flipped
    unsigned long air_sent = 0;            // transmitter: packets a receiver was on the air for
    unsigned long air_nobody = 0;          // transmitter: packets with no receiver on the air
    unsigned long air_lost = 0;            // receiver: heard, and lost by the channel
    unsigned long air_not_heard = 0;       // receiver: arrived while it was not listening
    unsigned long air_gaps = 0;            // receiver: sequence numbers that never arrived
    unsigned long air_reordered = 0;       // receiver: arrived after a later one
    // Why packets were not heard (they add up to air_not_heard).
    unsigned long not_heard_busy = 0;    // with the packet before: reading it, printing
    unsigned long not_heard_bringup = 0; // bringing the transceiver up, not yet listening
    unsigned long not_heard_error = 0;   // the program in its error state
};

// The receiver's timing between packets, one sample per packet that
// followed a received one (nanoseconds of virtual time).
struct TurnaroundSample {
    uint64_t turnaround_ns; // the busy line's fall to the next receive strobe
    uint64_t budget_ns;     // that fall to the latest receive strobe that hears the next packet
    uint64_t spi_bytes = 0; // bytes the receiver clocked on SPI0 in the turnaround
};

// How an air reports to the run it belongs to.
class AirReport {
  public:
    virtual ~AirReport() = default;
    // The virtual clock of this side, in nanoseconds.
    virtual uint64_t now_ns() = 0;
    virtual void note(const std::string& text) = 0;
    // The air cannot be used: ends the run.
    [[noreturn]] virtual void fail(const std::string& what) = 0;
    virtual AirCounts& counts() = 0;
    // Packets the program has read from the FIFO and transmit strobes so far.
    virtual unsigned long packets_received() const = 0;
    virtual unsigned long packets_sent() const = 0;
    // Called while the air waits for the other side: a signal may end the
    // run there (it does not return then).
    virtual void waiting() = 0;
    // Receiver: one turnaround sample, complete.
    virtual void turnaround(const TurnaroundSample&) {}
    // Receiver, at a receive strobe: the SPI bytes clocked since the one before.
    virtual uint64_t turn_spi_bytes() {
        return 0;
    }
};

// An AirPort with what run control needs besides.
class RunAir : public AirPort {
  public:
    explicit RunAir(AirReport* report) : report_(*report) {}
    void attach(K2780* device) {
        device_ = device;
    }
    // At the start of the run (the other side may have to be waited for).
    virtual void start() {}
    // At every call: what the other side sent may be taken in.
    virtual void poll() {}
    // When the busy line, read high at time now, changes at the earliest,
    // for a program that does nothing but read it meanwhile; the same on
    // every run (the air waits for what it needs to know). 0: at any read.
    virtual uint64_t busy_steady_until(uint64_t) {
        return 0;
    }
    // The program entered its error state (a long sleep).
    virtual void error_state() {}
    // Whether the other side has left the air (or asked this side to end)
    // by time t; may wait for the other side to get there.
    virtual bool peer_gone_by(uint64_t) {
        return false;
    }
    // Asks the other side to end (it leaves at its next strobe).
    virtual void ask_peer_to_end() {}
    // Whether nothing can reach this side any more (the other has left, its
    // last packet is over), as far as it is known at time t.
    virtual bool nothing_more_by(uint64_t) {
        return false;
    }
    // End of the run: this side leaves the air.
    virtual void end() {}

  protected:
    AirReport& report_;
    K2780* device_ = nullptr;
};

// Without an air: a receive strobe loads the scenario's payload of the next
// packet, and the busy line stays high for the scenario's number of reads
// after a receive or transmit strobe.
class ScriptedAir final : public RunAir {
  public:
    ScriptedAir(const Scenario& scenario, AirReport* report)
        : RunAir(report), scenario_(scenario) {}
    void listen() override;
    void stop_listening() override {}
    void transmit(const uint8_t* bytes, size_t len) override;
    void reset() override;
    bool busy_line() override;

  private:
    void start_busy(unsigned long packet);
    const Scenario& scenario_;
    bool busy_ = false;
    int busy_reads_left_ = 0;
};

// One message between two sides of the simulated air: its kinds.
enum AirKind : uint32_t {
    kAirHello = 1,
    kAirPromise,
    kAirPacket,
    kAirAskEnd,
    kAirLeave,
    kAirTaken, // to a program that came to a link in use
};
constexpr uint32_t kAirMagic = 0x4B323738; // "K278"

struct AirMessage {
    uint32_t magic = 0;
    uint32_t kind = 0;
    // The sender's clock when it sent this: everything it does before that
    // time has been sent.
    uint64_t clock_ns = 0;
    // No packet of the sender's that is not sent yet ends its sync word
    // before this.
    uint64_t horizon_ns = 0;
    // A packet: its number (from 1) and its times on the air.
    uint64_t seq = 0;
    uint64_t start_ns = 0;
    uint64_t sync_end_ns = 0;
    uint64_t end_ns = 0;
    uint32_t len = 0;
    uint8_t payload[64] = {};
    // A promise of a side that waits for the other: it goes on once the
    // other's clock has reached need_clock_ns, or its horizon has passed
    // need_horizon_ns (0: no such need).
    uint64_t need_clock_ns = 0;
    uint64_t need_horizon_ns = 0;
};

// The simulated air between processes: one transmitter and up to 8
// receivers, each receiver joined to the transmitter by a link of its own
// (see air.cpp).
class SocketAir final : public RunAir {
  public:
    SocketAir(const Scenario& scenario, AirReport* report);
    ~SocketAir() override;
    void start() override;
    void listen() override;
    void stop_listening() override;
    void transmit(const uint8_t* bytes, size_t len) override;
    void reset() override;
    bool busy_line() override;
    void poll() override;
    uint64_t busy_steady_until(uint64_t now) override;
    void error_state() override;
    bool peer_gone_by(uint64_t t) override;
    void ask_peer_to_end() override;
    bool nothing_more_by(uint64_t t) override;
    void end() override;

  private:
    enum class OffWhy { kBringUp, kAfterPacket, kError };
    // What the receiver was set to from a time on (by its strobes): packets
    // are decided by the segments around their sync word, whenever they
    // become known.
    struct Segment {
        uint64_t from_ns = 0;
        bool listening = false;
        OffWhy why = OffWhy::kBringUp; // when not listening
    };
    // One other side: the transmitter's link to one receiver, or a
    // receiver's to the transmitter.
    struct Link {
        std::string path;
        int fd = -1;             // to the other side, once it is there
        int listener = -1;       // this side bound the path: where others connect
        bool peer_left = false;  // the other side has left
        bool peer_asked = false; // the other side asked this one to end
        uint64_t peer_ask_ns = 0;
        uint64_t peer_clock_ns = 0;
        uint64_t peer_horizon_ns = 0;
        uint64_t peer_left_ns = 0;
        uint64_t peer_last_horizon_ns = 0; // the last horizon it gave before it left
        // What the other side waits for (its last promise's needs; 0: none).
        uint64_t peer_need_clock_ns = 0;
        uint64_t peer_need_horizon_ns = 0;
        std::deque<AirMessage> outbox; // sent before the other side came
        uint64_t next_settle = 1;      // transmitter: the first packet whose fate here is open
    };
    // Transmitter: a packet whose fate is not known on every link yet.
    struct Fate {
        uint64_t sync_end_ns = 0;
        size_t open = 0;      // links that have not settled it
        bool reached = false; // a receiver was on the air for it
    };

    void join(Link& l, bool wait);
    static void open_as_directory(int dir_fd, const std::string& path);
    void joined(Link& l);
    void refuse_newcomers(Link& l);
    void send(AirMessage m, uint64_t clock);
    void send_on(Link& l, const AirMessage& m);
    bool take(Link& l, bool wait);
    void handle(Link& l, const AirMessage& m);
    void wait_for_peer(Link& l, uint64_t need_clock, uint64_t need_horizon);
    void sync_to(uint64_t t, bool before_t);
    const Segment& segment_at(uint64_t t) const;
    void set_segment(bool listening, OffWhy why);
    bool off_now() const;
    uint64_t listen_by(const AirMessage& p) const;
    void decide(const AirMessage& p);
    void deliver();
    void not_heard(const AirMessage& p, OffWhy why, const char* words);
    void not_heard(const AirMessage& p, OffWhy why);
    void cut_off(const char* words);
    double uniform();
    bool apply_channel(const AirMessage& p);
    uint64_t bits_ns(uint64_t bits) const;
    uint64_t horizon() const;
    void settle(Link& l);
    void promise();
    void close_turn();
    Link& receiver_link();

    const Scenario& scenario_;
    const uint64_t head_ns_;      // a packet's preamble and sync word on the air
    const uint64_t tx_settle_ns_; // a transmit strobe to the packet's first bit
    const uint64_t lookback_ns_;  // how long before a sync word's end the receiver must listen
    std::vector<Link> links_;
    bool alone_ = false; // no other side on this air
    uint64_t next_promise_ns_ = 0;
    AirMessage last_sent_; // its kind and times
    uint64_t promised_ns_ = 0;
    uint64_t decided_ns_ = 0;   // what reaches this side is decided up to here
    uint64_t waited_to_ns_ = 0; // ...and known to be, whatever the wall clock did
    bool ended_ = false;

    // Transmitter.
    uint64_t seq_ = 0;
    uint64_t tx_end_ns_ = 0;
    bool tx_busy_ = false;
    std::deque<Fate> fates_; // from packet fates_base_ on
    uint64_t fates_base_ = 1;

    // Receiver.
    bool listened_ = false; // it has strobed 0xC0: a receiver, on one link
    std::deque<Segment> segments_{Segment{}};
    bool receiving_ = false; // current_ heard, its end not yet reached
    AirMessage current_;
    std::array<uint8_t, 64> current_payload_{};
    unsigned current_flips_ = 0;
    std::deque<AirMessage> pending_; // sync word not yet decided
    uint64_t last_seq_ = 0;
    // The fall of the busy line after the last packet received, and the
    // turnaround sample it opens (closed by the next receive strobe and the
    // next packet, once that packet is decided).
    bool fell_ = false;
    uint64_t fell_ns_ = 0;
    bool turn_open_ = false;
    bool turn_listened_ = false;
    bool turn_budget_known_ = false;
    TurnaroundSample turn_{};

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
