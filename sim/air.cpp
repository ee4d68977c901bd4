// The air between a simulated transmitter and a simulated receiver: a Unix
// datagram socket. The receiver binds the scenario's path at its first
// receive strobe; a transmitter sends one datagram per transmit strobe, at the
// moment the packet begins, stamped with the times on the air that its data
// rate gives. The air is real time: the busy lines follow the monotonic clock
// that both processes share, whatever the scenario says about delays.
//
// A receiver hears a packet when it was listening (strobe 0xC0) by the end of
// the packet's sync word and has not already locked on to another one. The
// channel then loses the packet or flips bits of its payload; the bits come
// from a seeded two-state (Gilbert-Elliott) generator, drawn packet after
// packet, so that the same seed and the same packets heard give the same
// errors. The sequence number travels in the datagram's header, not in the
// payload, so that the receiver can tell gaps and reordering apart from what
// the channel did.
#include "sim_internal.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace k2780sim {
namespace {

constexpr uint32_t kMagic = 0x4B323738; // "K278"
// The longest a read of the busy line waits before it answers high: reads
// are paced instead of spinning, and the line's fall is seen within this.
constexpr int64_t kPollSliceNs = 200000;

struct AirFrame {
    uint32_t magic = kMagic;
    uint32_t sender = 0; // process id of the transmitter
    uint64_t seq = 0;    // from 1, per transmitter
    int64_t start_ns = 0;
    int64_t sync_end_ns = 0;
    int64_t end_ns = 0;
    uint32_t len = 0;
    uint8_t payload[64] = {};
};

enum class RxMode { kOff, kListening, kReceiving };

struct Air {
    int fd = -1;
    bool bound = false; // this side is a receiver
    sockaddr_un addr{};

    // Transmitter.
    uint64_t seq = 0;
    bool tx_busy = false;
    int64_t tx_end_ns = 0;

    // Receiver.
    RxMode mode = RxMode::kOff;
    int64_t listen_since_ns = 0;
    AirFrame current;
    std::array<uint8_t, 64> current_payload{};
    unsigned current_flips = 0;
    std::deque<AirFrame> pending; // arrived, sync word not yet over
    bool have_last = false;
    uint32_t last_sender = 0;
    uint64_t last_seq = 0;

    // Channel.
    bool rng_ready = false;
    std::mt19937_64 rng;
    bool bad_state = false;
};

Air& A() {
    static Air air;
    return air;
}

int64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepNs(int64_t ns) {
    if (ns <= 0) {
        return;
    }
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t BitsNs(uint64_t bits) {
    const uint64_t rate = State().scenario.air_bitrate;
    return static_cast<int64_t>((bits * 1000000000ull + rate - 1) / rate);
}

[[noreturn]] void AirFailure(const std::string& what) {
    fprintf(stderr, "sim: air %s: %s: %s\n", State().scenario.air.c_str(), what.c_str(),
            strerror(errno));
    EndRun(kExitScenario, "the air could not be used");
}

bool OpenSocket() {
    Air& air = A();
    if (air.fd >= 0) {
        return true;
    }
    air.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (air.fd < 0) {
        AirFailure("socket");
    }
    air.addr.sun_family = AF_UNIX;
    const std::string& path = State().scenario.air;
    memcpy(air.addr.sun_path, path.c_str(), path.size() + 1); // length checked by the parser
    return true;
}

// The receiver's end of the air; a socket left by an earlier run is replaced.
void Bind() {
    Air& air = A();
    if (air.bound) {
        return;
    }
    OpenSocket();
    struct stat st;
    const std::string& path = State().scenario.air;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            AirFailure("not a socket");
        }
        unlink(path.c_str());
    }
    if (bind(air.fd, reinterpret_cast<const sockaddr*>(&air.addr), sizeof air.addr) != 0) {
        AirFailure("bind");
    }
    air.bound = true;
    LogNote("air: listening on " + path);
}

double Uniform() {
    Air& air = A();
    if (!air.rng_ready) {
        air.rng.seed(State().scenario.seed * 0x9E3779B97F4A7C15ull + 0xA12);
        air.rng_ready = true;
    }
    return std::uniform_real_distribution<double>(0.0, 1.0)(air.rng);
}

// The channel's work on one heard packet: false when it is lost.
bool ApplyChannel(const AirFrame& f, std::array<uint8_t, 64>* payload, unsigned* flips) {
    const Scenario& s = State().scenario;
    Air& air = A();
    if (s.channel_loss > 0 && Uniform() < s.channel_loss) {
        return false;
    }
    payload->fill(0x00);
    memcpy(payload->data(), f.payload, f.len);
    *flips = 0;
    const bool bursts = s.channel_burst_enter > 0;
    if (s.channel_ber <= 0 && !bursts) {
        return true;
    }
    for (unsigned bit = 0; bit < 8 * f.len; bit++) {
        if (bursts) {
            const double u = Uniform();
            air.bad_state = air.bad_state ? u >= s.channel_burst_leave : u < s.channel_burst_enter;
        }
        const double p = air.bad_state ? s.channel_burst_ber : s.channel_ber;
        if (p > 0 && Uniform() < p) {
            (*payload)[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
            ++*flips;
        }
    }
    return true;
}

void Decide(const AirFrame& f) {
    Air& air = A();
    Tally& t = State().tally;
    const std::string packet = "air: packet " + std::to_string(f.seq);
    if (air.mode != RxMode::kListening || f.sync_end_ns < air.listen_since_ns) {
        t.air_not_heard++;
        LogNote(packet + " not heard");
        return;
    }
    if (!ApplyChannel(f, &air.current_payload, &air.current_flips)) {
        t.air_lost++;
        LogNote(packet + " lost");
        return;
    }
    air.current = f;
    air.mode = RxMode::kReceiving;
}

void Arrived(const AirFrame& f) {
    Air& air = A();
    Tally& t = State().tally;
    if (!air.have_last || f.sender != air.last_sender) {
        air.have_last = true;
        air.last_sender = f.sender;
        air.last_seq = f.seq;
    } else if (f.seq > air.last_seq) {
        t.air_gaps += f.seq - air.last_seq - 1;
        air.last_seq = f.seq;
    } else {
        t.air_reordered++;
    }
    air.pending.push_back(f);
}

void Deliver() {
    Air& air = A();
    SimState& s = State();
    s.chip.rx_fifo = air.current_payload;
    s.tally.bits_flipped += air.current_flips;
    if (air.current_flips) {
        s.tally.packets_with_errors++;
    }
    LogNote("air: packet " + std::to_string(air.current.seq) + " received, " +
            std::to_string(air.current_flips) + " bits flipped");
    air.mode = RxMode::kOff;
}

} // namespace

bool AirOn() {
    return !State().scenario.air.empty();
}

void AirPoll() {
    Air& air = A();
    if (!air.bound) {
        return;
    }
    AirFrame f;
    for (;;) {
        ssize_t n = recv(air.fd, &f, sizeof f, MSG_DONTWAIT);
        if (n < 0) {
            break;
        }
        if (static_cast<size_t>(n) != sizeof f || f.magic != kMagic || f.len > sizeof f.payload) {
            LogNote("air: a datagram that is not a packet, ignored");
            continue;
        }
        Arrived(f);
    }
    const int64_t now = Now();
    while (!air.pending.empty() && air.pending.front().sync_end_ns <= now) {
        AirFrame next = air.pending.front();
        air.pending.pop_front();
        Decide(next);
    }
}

void AirListen() {
    Bind();
    Air& air = A();
    if (air.mode == RxMode::kReceiving) {
        State().tally.air_not_heard++;
        LogNote("air: packet " + std::to_string(air.current.seq) + " cut off by a new reception");
    }
    air.mode = RxMode::kListening;
    air.listen_since_ns = Now();
}

void AirStopListening() {
    Air& air = A();
    if (air.mode == RxMode::kReceiving) {
        State().tally.air_not_heard++;
        LogNote("air: packet " + std::to_string(air.current.seq) + " cut off");
    }
    air.mode = RxMode::kOff;
}

void AirTransmit() {
    Air& air = A();
    SimState& s = State();
    OpenSocket();
    AirFrame f;
    f.sender = static_cast<uint32_t>(getpid());
    f.seq = ++air.seq;
    f.len = s.chip.tx_fifo_len;
    memcpy(f.payload, s.chip.tx_fifo.data(), f.len);
    const uint64_t head = 8ull * (s.scenario.air_preamble + s.scenario.air_sync);
    f.start_ns = Now();
    f.sync_end_ns = f.start_ns + BitsNs(head);
    f.end_ns = f.start_ns + BitsNs(head + 8ull * (f.len + s.scenario.air_crc));
    ssize_t n = sendto(air.fd, &f, sizeof f, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&air.addr), sizeof air.addr);
    if (n == static_cast<ssize_t>(sizeof f)) {
        s.tally.air_sent++;
        LogNote("air: packet " + std::to_string(f.seq) + " sent");
    } else {
        s.tally.air_nobody++;
        LogNote("air: packet " + std::to_string(f.seq) + " sent, no receiver took it (" +
                strerror(errno) + ")");
    }
    air.tx_busy = true;
    air.tx_end_ns = f.end_ns;
}

uint8_t AirBusyLine() {
    Air& air = A();
    int64_t now = Now();
    if (air.tx_busy) {
        if (now >= air.tx_end_ns) {
            air.tx_busy = false;
            return 0;
        }
        SleepNs(std::min(air.tx_end_ns - now, kPollSliceNs));
        return 1;
    }
    AirPoll();
    now = Now();
    if (air.mode == RxMode::kReceiving) {
        if (now >= air.current.end_ns) {
            Deliver();
            return 0;
        }
        SleepNs(std::min(air.current.end_ns - now, kPollSliceNs));
        return 1;
    }
    if (air.mode == RxMode::kListening) {
        // Nothing heard yet: wait for the next datagram, or the next sync
        // word to end, for at most one slice.
        int64_t wait = kPollSliceNs;
        if (!air.pending.empty()) {
            wait = std::min(wait, air.pending.front().sync_end_ns - now);
        }
        if (wait > 0) {
            pollfd p{air.fd, POLLIN, 0};
            timespec ts{0, static_cast<long>(wait)};
            ppoll(&p, 1, &ts, nullptr);
        }
        return 1;
    }
    return 0;
}

void AirEnd() {
    Air& air = A();
    if (air.fd >= 0) {
        close(air.fd);
        air.fd = -1;
    }
    if (air.bound) {
        unlink(State().scenario.air.c_str());
        air.bound = false;
    }
}

} // namespace k2780sim
