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
#include "air.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace k2780sim {
namespace {

constexpr uint32_t kMagic = 0x4B323738; // "K278"
// The longest a read of the busy line waits before it answers high: reads
// are paced instead of spinning, and the line's fall is seen within this.
constexpr int64_t kPollSliceNs = 200000;
// How long a transmitter waits for room in a receiver's full queue. The
// queue is the simulation's, not the radio's: a receiver that is slow to
// take its datagrams in (a loaded machine, an emulator) must not lose
// packets it would have heard, which the packet's own times decide. Only a
// receiver that takes nothing in for this long loses them.
constexpr int64_t kQueueWaitNs = 500000000;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ns(int64_t ns) {
    if (ns <= 0) {
        return;
    }
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

SocketAir::SocketAir(const Scenario& scenario, Tally* tally)
    : scenario_(scenario), tally_(*tally) {}

SocketAir::~SocketAir() {
    end();
}

int64_t SocketAir::bits_ns(uint64_t bits) const {
    const uint64_t rate = scenario_.air_bitrate;
    return static_cast<int64_t>((bits * 1000000000ull + rate - 1) / rate);
}

void SocketAir::failure(const std::string& what) {
    fprintf(stderr, "sim: air %s: %s: %s\n", scenario_.air.c_str(), what.c_str(), strerror(errno));
    end_run(kExitScenario, "the air could not be used");
}

void SocketAir::open_socket() {
    if (fd_ >= 0) {
        return;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        failure("socket");
    }
    addr_.sun_family = AF_UNIX;
    const std::string& path = scenario_.air;
    memcpy(addr_.sun_path, path.c_str(), path.size() + 1); // length checked by the parser
}

// The receiver's end of the air; a socket left by an earlier run is replaced.
void SocketAir::bind_socket() {
    if (bound_) {
        return;
    }
    open_socket();
    struct stat st;
    const std::string& path = scenario_.air;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            failure("not a socket");
        }
        unlink(path.c_str());
    }
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
        failure("bind");
    }
    bound_ = true;
    note("air: listening on " + path);
}

double SocketAir::uniform() {
    if (!rng_ready_) {
        rng_.seed(scenario_.seed * 0x9E3779B97F4A7C15ull + 0xA12);
        rng_ready_ = true;
    }
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
}

// The channel's work on one heard packet: false when it is lost.
bool SocketAir::apply_channel(const Frame& f, std::array<uint8_t, 64>* payload, unsigned* flips) {
    const Scenario& s = scenario_;
    if (s.channel_loss > 0 && uniform() < s.channel_loss) {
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
            const double u = uniform();
            bad_state_ = bad_state_ ? u >= s.channel_burst_leave : u < s.channel_burst_enter;
        }
        const double p = bad_state_ ? s.channel_burst_ber : s.channel_ber;
        if (p > 0 && uniform() < p) {
            (*payload)[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
            ++*flips;
        }
    }
    return true;
}

void SocketAir::decide(const Frame& f) {
    const std::string packet = "air: packet " + std::to_string(f.seq);
    if (mode_ != RxMode::kListening || f.sync_end_ns < listen_since_ns_) {
        tally_.air_not_heard++;
        note(packet + " not heard");
        return;
    }
    if (!apply_channel(f, &current_payload_, &current_flips_)) {
        tally_.air_lost++;
        note(packet + " lost");
        return;
    }
    current_ = f;
    mode_ = RxMode::kReceiving;
}

void SocketAir::arrived(const Frame& f) {
    if (!have_last_ || f.sender != last_sender_) {
        have_last_ = true;
        last_sender_ = f.sender;
        last_seq_ = f.seq;
    } else if (f.seq > last_seq_) {
        tally_.air_gaps += f.seq - last_seq_ - 1;
        last_seq_ = f.seq;
    } else {
        tally_.air_reordered++;
    }
    pending_.push_back(f);
}

void SocketAir::deliver() {
    device_->receive(current_payload_);
    tally_.bits_flipped += current_flips_;
    if (current_flips_) {
        tally_.packets_with_errors++;
    }
    note("air: packet " + std::to_string(current_.seq) + " received, " +
         std::to_string(current_flips_) + " bits flipped");
    mode_ = RxMode::kOff;
}

void SocketAir::poll() {
    if (!bound_) {
        return;
    }
    Frame f;
    for (;;) {
        ssize_t n = recv(fd_, &f, sizeof f, MSG_DONTWAIT);
        if (n < 0) {
            break;
        }
        if (static_cast<size_t>(n) != sizeof f || f.magic != kMagic || f.len > sizeof f.payload) {
            note("air: a datagram that is not a packet, ignored");
            continue;
        }
        arrived(f);
    }
    const int64_t now = now_ns();
    while (!pending_.empty() && pending_.front().sync_end_ns <= now) {
        Frame next = pending_.front();
        pending_.pop_front();
        decide(next);
    }
}

void SocketAir::listen() {
    bind_socket();
    if (mode_ == RxMode::kReceiving) {
        tally_.air_not_heard++;
        note("air: packet " + std::to_string(current_.seq) + " cut off by a new reception");
    }
    mode_ = RxMode::kListening;
    listen_since_ns_ = now_ns();
}

void SocketAir::stop_listening() {
    if (mode_ == RxMode::kReceiving) {
        tally_.air_not_heard++;
        note("air: packet " + std::to_string(current_.seq) + " cut off");
    }
    mode_ = RxMode::kOff;
}

void SocketAir::reset() {
    stop_listening();
}

void SocketAir::transmit(const uint8_t* bytes, size_t len) {
    open_socket();
    Frame f;
    f.magic = kMagic;
    f.sender = static_cast<uint32_t>(getpid());
    f.seq = ++seq_;
    f.len = static_cast<uint32_t>(std::min(len, sizeof f.payload));
    memcpy(f.payload, bytes, f.len);
    const uint64_t head = 8ull * (scenario_.air_preamble + scenario_.air_sync);
    f.start_ns = now_ns();
    f.sync_end_ns = f.start_ns + bits_ns(head);
    f.end_ns = f.start_ns + bits_ns(head + 8ull * (f.len + scenario_.air_crc));
    const int64_t give_up_ns = now_ns() + kQueueWaitNs;
    ssize_t n;
    while ((n = sendto(fd_, &f, sizeof f, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_)) < 0 &&
           (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && now_ns() < give_up_ns) {
        sleep_ns(kPollSliceNs);
    }
    if (n == static_cast<ssize_t>(sizeof f)) {
        tally_.air_sent++;
        note("air: packet " + std::to_string(f.seq) + " sent");
    } else {
        tally_.air_nobody++;
        note("air: packet " + std::to_string(f.seq) + " sent, no receiver took it (" +
             strerror(errno) + ")");
    }
    tx_busy_ = true;
    tx_end_ns_ = f.end_ns;
}

bool SocketAir::busy_line() {
    int64_t now = now_ns();
    if (tx_busy_) {
        if (now >= tx_end_ns_) {
            tx_busy_ = false;
            return false;
        }
        sleep_ns(std::min(tx_end_ns_ - now, kPollSliceNs));
        return true;
    }
    poll();
    now = now_ns();
    if (mode_ == RxMode::kReceiving) {
        if (now >= current_.end_ns) {
            deliver();
            return false;
        }
        sleep_ns(std::min(current_.end_ns - now, kPollSliceNs));
        return true;
    }
    if (mode_ == RxMode::kListening) {
        // Nothing heard yet: wait for the next datagram, or the next sync
        // word to end, for at most one slice.
        int64_t wait = kPollSliceNs;
        if (!pending_.empty()) {
            wait = std::min(wait, pending_.front().sync_end_ns - now);
        }
        if (wait > 0) {
            pollfd p{fd_, POLLIN, 0};
            timespec ts{0, static_cast<long>(wait)};
            ppoll(&p, 1, &ts, nullptr);
        }
        return true;
    }
    return false;
}

void SocketAir::end() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (bound_) {
        unlink(scenario_.air.c_str());
        bound_ = false;
    }
}

} // namespace k2780sim
