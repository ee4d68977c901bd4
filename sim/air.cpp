// The air between two simulated Pis: a Unix sequenced-packet socket that
// carries the packets and keeps the two virtual clocks together.
//
// Time. Each side has its own virtual clock (run control's), which moves
// only by what the program does. Nothing on the wall clock decides what
// happens on the air: the sides synchronise conservatively, as simulators of
// several devices on one medium do. Every message a side sends carries its
// clock and a horizon: no packet it has not sent yet ends its sync word
// before the horizon (a packet's sync word ends the preamble and the sync
// word after its strobe, so the horizon is at least that far ahead of the
// clock; while a packet is on the air the next cannot begin before it
// ends). A receiver that needs to know what reached it by time t (to listen,
// to read its busy line) waits, blocked on the socket, until the other side's
// horizon has passed t. A side that ends the run when the other leaves waits
// at its strobes until the other's clock is within the preamble of its own.
// Neither side ever sleeps for the air.
//
// Joining and leaving. Both clocks start at 0, each at its own program's
// start, whenever on the wall clock that is: the first side to come binds
// the scenario's path, the second connects, and a side waits for the other
// only when it needs to know what the other did (a receiver reading its
// busy line). So a receiver started before its transmitter, or after it,
// has the same run (air.peer = none: the side is alone and nobody hears it).
// A side that ends leaves with its clock; a transmitter's packet whose sync
// word ends after the receiver has left had no receiver (air_nobody), and
// the transmitter waits at its end until it knows the fate of each.
//
// Hearing. A receiver hears a packet when it is listening (after strobe
// 0xC0, not locked on to another packet) as the packet's sync word ends, in
// virtual time. Otherwise the packet is not heard, counted by why: busy with
// the packet before (reading and printing it), bringing the transceiver up,
// or in the error state. A heard packet goes through the channel: it is lost
// whole, or its payload bits are flipped by a seeded two-state
// (Gilbert-Elliott) generator drawn packet after packet, so that the same
// seed and the same packets heard give the same errors. The sequence number
// travels beside the payload, never in it.
#include "air.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace k2780sim {
namespace {

constexpr uint32_t kMagic = 0x4B323738; // "K278"
enum Kind : uint32_t { kHello = 1, kPromise, kPacket, kAskEnd, kLeave };
// How often a side tells the other its clock when it has nothing else to
// say, in virtual time. A side that waits says what for, and the other
// answers as soon as it gets there: this only keeps the other's view
// fresh.
constexpr uint64_t kPromiseEveryNs = 10000000;
// The other side silent for this long on the wall clock: it is gone (a
// safety net only; a run that works never gets near it).
constexpr int kSilenceLimitMs = 120000;
// How often a wait looks at the signals that end a run.
constexpr int kWaitSliceMs = 100;
// The most packets a receiver takes in ahead of need, at a call: beyond
// them the other side's messages wait in the socket, whose room holds a
// transmitter that runs ahead back, so that neither side's memory grows
// with the run.
constexpr size_t kMostPendingAtPoll = 256;

int64_t wall_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

SocketAir::SocketAir(const Scenario& scenario, AirReport* report)
    : RunAir(report), scenario_(scenario),
      head_ns_(bits_ns(8ull * (scenario.air_preamble + scenario.air_sync))) {}

SocketAir::~SocketAir() {
    if (fd_ >= 0) {
        close(fd_);
    }
    if (listener_ >= 0) {
        close(listener_);
    }
}

uint64_t SocketAir::bits_ns(uint64_t bits) const {
    const uint64_t rate = scenario_.air_bitrate;
    return (bits * 1000000000ull + rate - 1) / rate;
}

void SocketAir::start() {
    if (scenario_.air_alone) {
        alone_ = true;
        report_.note("air: alone on the air");
        return;
    }
    // The first of the two binds the path (replacing a socket an earlier
    // run left), the second connects; the directory's lock makes that
    // choice one at a time.
    const std::string& path = scenario_.air;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1); // length checked by the parser
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || flock(dir_fd, LOCK_EX) != 0) {
        report_.fail("the air's directory " + dir + ": " + strerror(errno));
    }
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report_.fail(std::string("socket: ") + strerror(errno));
    }
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&addr);
    if (connect(fd, sa, sizeof addr) == 0) {
        close(dir_fd);
        fd_ = fd;
        joined();
        return;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            report_.fail(path + " is not a socket");
        }
        unlink(path.c_str());
    }
    if (bind(fd, sa, sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        report_.fail("bind " + path + ": " + strerror(errno));
    }
    close(dir_fd);
    listener_ = fd;
}

// The other side has come: what this one sent meanwhile goes to it. (When
// that is on the wall clock is no part of the run: no note says it.)
void SocketAir::joined() {
    // A wait for the other side blocks in recv, a slice at a time, so that
    // the signals that end a run are looked at meanwhile.
    timeval slice{0, kWaitSliceMs * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
        unlink(scenario_.air.c_str());
    }
    std::deque<AirMessage> out;
    out.swap(outbox_);
    for (const AirMessage& m : out) {
        for (;;) {
            const ssize_t n = ::send(fd_, &m, sizeof m, MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(sizeof m) || (n < 0 && errno != EINTR)) {
                break;
            }
        }
    }
}

// Takes the other side in when it has come (waiting for it when asked).
void SocketAir::join(bool wait) {
    const int64_t since = wall_ms();
    while (listener_ >= 0) {
        pollfd p{listener_, POLLIN, 0};
        const int n = ::poll(&p, 1, wait ? kWaitSliceMs : 0);
        if (n > 0) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                fd_ = fd;
                joined();
                return;
            }
        }
        if (!wait) {
            return;
        }
        report_.waiting();
        if (wall_ms() - since > kSilenceLimitMs) {
            errno = ETIMEDOUT;
            report_.fail("nobody joined in " + std::to_string(kSilenceLimitMs / 1000) + " s");
        }
    }
}

uint64_t SocketAir::horizon() const {
    const uint64_t now = report_.now_ns();
    const uint64_t next_start = tx_busy_ ? std::max(now, tx_end_ns_) : now;
    return std::max(promised_ns_, next_start + head_ns_);
}

// Sends one message; while the socket is full, what the other side sent is
// taken in, so that neither side waits on the other's reading.
void SocketAir::send(AirMessage m, uint64_t clock) {
    if (alone_ || (ended_ && m.kind != kLeave)) {
        return;
    }
    m.magic = kMagic;
    m.clock_ns = clock;
    m.horizon_ns = horizon();
    if (m.kind == kPromise && last_sent_.kind == kPromise && m.clock_ns == last_sent_.clock_ns &&
        m.horizon_ns == last_sent_.horizon_ns && m.need_clock_ns == last_sent_.need_clock_ns &&
        m.need_horizon_ns == last_sent_.need_horizon_ns) {
        return; // the other side knows it already
    }
    last_sent_ = m;
    promised_ns_ = m.horizon_ns;
    next_promise_ns_ = report_.now_ns() + kPromiseEveryNs;
    if (fd_ < 0) {
        join(false);
    }
    if (fd_ < 0) {
        // Kept for the other side, which has not come yet; only what it
        // needs: a promise replaces the one before.
        if (m.kind == kPromise && !outbox_.empty() && outbox_.back().kind == kPromise) {
            outbox_.back() = m;
        } else {
            outbox_.push_back(m);
        }
        return;
    }
    for (;;) {
        const ssize_t n = ::send(fd_, &m, sizeof m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof m)) {
            return;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // The other side is gone: what it said before it went (its
            // leave, with its time) is still to be read.
            while (take(false)) {
            }
            if (!peer_left_) {
                AirMessage gone;
                gone.kind = kLeave;
                gone.clock_ns = peer_clock_ns_;
                handle(gone);
            }
            return;
        }
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        ::poll(&p, 1, kWaitSliceMs);
        report_.waiting();
        while (take(false)) {
        }
    }
}

// Takes in one message (waiting for it when asked); false when none came.
bool SocketAir::take(bool wait) {
    if (alone_ || peer_left_) {
        return false;
    }
    if (fd_ < 0) {
        join(wait);
        if (fd_ < 0) {
            return false;
        }
    }
    AirMessage m;
    const int64_t since = wall_ms();
    for (;;) {
        const ssize_t n = recv(fd_, &m, sizeof m, wait ? 0 : MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof m) && m.magic == kMagic) {
            inbox_.push_back(m);
            break;
        }
        if (n < 0 && errno == ECONNRESET) {
            // Closed with messages of this side unread: said once, and what
            // it sent before it went (its leave) is still to be read.
            continue;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // Closed without a word: gone at the last time it told.
            AirMessage gone;
            gone.kind = kLeave;
            gone.clock_ns = peer_clock_ns_;
            inbox_.push_back(gone);
            break;
        }
        if (n > 0) {
            report_.note("air: a message that is not the air's, ignored");
            continue;
        }
        if (!wait) {
            return false;
        }
        // A slice over (or a signal): nothing yet.
        report_.waiting();
        if (wall_ms() - since > kSilenceLimitMs) {
            errno = ETIMEDOUT;
            report_.fail("the other side has said nothing for " +
                         std::to_string(kSilenceLimitMs / 1000) + " s");
        }
    }
    while (!inbox_.empty()) {
        const AirMessage next = inbox_.front();
        inbox_.pop_front();
        handle(next);
    }
    return true;
}

void SocketAir::handle(const AirMessage& m) {
    peer_clock_ns_ = std::max(peer_clock_ns_, m.clock_ns);
    peer_horizon_ns_ = std::max(peer_horizon_ns_, m.horizon_ns);
    // Its latest word says whether it waits, and for what.
    peer_need_clock_ns_ = m.need_clock_ns;
    peer_need_horizon_ns_ = m.need_horizon_ns;
    switch (m.kind) {
    case kPacket:
        if (m.seq > last_seq_ + 1) {
            report_.counts().air_gaps += m.seq - last_seq_ - 1;
        } else if (m.seq <= last_seq_) {
            report_.counts().air_reordered++;
        }
        last_seq_ = std::max(last_seq_, m.seq);
        if (turn_open_ && turn_.budget_ns == 0 && m.start_ns >= fell_ns_) {
            turn_.budget_ns = m.sync_end_ns - fell_ns_;
            close_turn();
        }
        pending_.push_back(m);
        break;
    case kAskEnd:
        if (!peer_asked_) {
            peer_asked_ = true;
            peer_ask_ns_ = m.clock_ns;
        }
        break;
    case kLeave:
        peer_left_ = true;
        peer_left_ns_ = m.clock_ns;
        peer_horizon_ns_ = UINT64_MAX;
        break;
    default:
        break;
    }
    settle(peer_clock_ns_, peer_left_);
}

// The fate of this side's packets as far as the other side's clock tells:
// a packet whose sync word ended before the other left had a receiver.
void SocketAir::settle(uint64_t peer_clock, bool peer_left) {
    AirCounts& c = report_.counts();
    while (!unsettled_.empty()) {
        const uint64_t sync_end = unsettled_.front();
        if (peer_left && sync_end > peer_left_ns_) {
            c.air_nobody++;
        } else if (sync_end <= peer_clock) {
            c.air_sent++;
        } else {
            return;
        }
        unsettled_.pop_front();
    }
}

// Blocked until the other side has got on: this side's clock to it, with
// what it waits for, so that the other says its own as soon as it has got
// that far (not only at its next periodic promise).
void SocketAir::wait_for_peer(uint64_t need_clock, uint64_t need_horizon) {
    AirMessage m;
    m.kind = kPromise;
    m.need_clock_ns = need_clock;
    m.need_horizon_ns = need_horizon;
    send(m, report_.now_ns());
    take(true);
}

// This side's clock and horizon to the other, so that it can go on.
void SocketAir::promise() {
    AirMessage m;
    m.kind = kPromise;
    send(m, report_.now_ns());
}

void SocketAir::poll() {
    if (alone_) {
        return;
    }
    const uint64_t now = report_.now_ns();
    const bool needed = (peer_need_clock_ns_ != 0 && now >= peer_need_clock_ns_) ||
                        (peer_need_horizon_ns_ != 0 && horizon() > peer_need_horizon_ns_);
    if (!needed && now < next_promise_ns_) {
        return;
    }
    peer_need_clock_ns_ = 0;
    peer_need_horizon_ns_ = 0;
    promise();
    while (pending_.size() < kMostPendingAtPoll && take(false)) {
    }
    // In the error state nothing that arrives can be heard: it is decided as
    // it comes (its fate rests on the strobes before it alone), so that the
    // queue stays short however long the program sits there.
    const Segment& s = segments_.back();
    if (!s.listening && s.why == OffWhy::kError && !receiving_) {
        while (!pending_.empty() && pending_.front().sync_end_ns <= report_.now_ns()) {
            const AirMessage p = pending_.front();
            pending_.pop_front();
            decide(p);
        }
    }
}

// The receiver's segment at time t (the strobes before t decide it).
const SocketAir::Segment& SocketAir::segment_at(uint64_t t) const {
    for (size_t i = segments_.size(); i-- > 1;) {
        if (segments_[i].from_ns <= t) {
            return segments_[i];
        }
    }
    return segments_.front();
}

// A strobe sets what the receiver does from now on. Packets not yet known
// whose sync word ends before now are decided by the segments before.
void SocketAir::set_segment(bool listening, OffWhy why) {
    Segment s;
    s.from_ns = report_.now_ns();
    s.listening = listening;
    s.why = why;
    while (!segments_.empty() && segments_.back().from_ns >= s.from_ns) {
        segments_.pop_back();
    }
    segments_.push_back(s);
    // Only the segment that holds decided_ns_ and those after it matter.
    while (segments_.size() > 1 && segments_[1].from_ns <= decided_ns_) {
        segments_.pop_front();
    }
}

// Everything the other side did that reaches this one by time t is known
// and decided (waiting for the other side when asked to): the packets whose
// sync word ends by t, the reception that ends by t.
void SocketAir::sync_to(uint64_t t, bool wait) {
    while (wait && !alone_ && !peer_left_ && peer_horizon_ns_ <= t) {
        wait_for_peer(0, t);
    }
    const uint64_t known = alone_ || peer_left_    ? t
                           : peer_horizon_ns_ == 0 ? 0
                                                   : std::min(t, peer_horizon_ns_ - 1);
    while (!pending_.empty() && pending_.front().sync_end_ns <= known) {
        const AirMessage p = pending_.front();
        pending_.pop_front();
        if (receiving_ && current_.end_ns <= p.sync_end_ns) {
            deliver();
        }
        decide(p);
    }
    if (receiving_ && current_.end_ns <= known) {
        deliver();
    }
    decided_ns_ = std::max(decided_ns_, known);
    if (wait) {
        // Decided up to t on every run: where this side's leave is.
        waited_to_ns_ = std::max(waited_to_ns_, t);
    }
}

// Off now: not listening, or listening but the packet received since the
// last receive strobe is over.
bool SocketAir::off_now() const {
    const Segment& s = segments_.back();
    return !receiving_ && (!s.listening || (fell_ && fell_ns_ > s.from_ns));
}

double SocketAir::uniform() {
    if (!rng_ready_) {
        rng_.seed(scenario_.seed * 0x9E3779B97F4A7C15ull + 0xA12);
        rng_ready_ = true;
    }
    // What std::uniform_real_distribution<double>(0, 1) makes of one draw
    // of the 64-bit engine (its generate_canonical: the draw over 2^64, kept
    // below 1), without the logarithms it works out at every call: the
    // same numbers, so the same errors for the same seed.
    const double u = static_cast<double>(rng_() - std::mt19937_64::min()) * 0x1p-64;
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

// The channel's work on one heard packet: false when it is lost.
bool SocketAir::apply_channel(const AirMessage& p) {
    const Scenario& s = scenario_;
    if (s.channel_loss > 0 && uniform() < s.channel_loss) {
        return false;
    }
    current_payload_.fill(0x00);
    memcpy(current_payload_.data(), p.payload, std::min<size_t>(p.len, 64));
    current_flips_ = 0;
    const bool bursts = s.channel_burst_enter > 0;
    if (s.channel_ber <= 0 && !bursts) {
        return true;
    }
    for (unsigned bit = 0; bit < 8 * std::min<unsigned>(p.len, 64); bit++) {
        if (bursts) {
            const double u = uniform();
            bad_state_ = bad_state_ ? u >= s.channel_burst_leave : u < s.channel_burst_enter;
        }
        const double q = bad_state_ ? s.channel_burst_ber : s.channel_ber;
        if (q > 0 && uniform() < q) {
            current_payload_[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
            current_flips_++;
        }
    }
    return true;
}

void SocketAir::not_heard(const AirMessage& p, OffWhy why, const char* words) {
    AirCounts& c = report_.counts();
    c.air_not_heard++;
    if (why == OffWhy::kAfterPacket) {
        c.not_heard_busy++;
    } else if (why == OffWhy::kError) {
        c.not_heard_error++;
    } else {
        c.not_heard_bringup++;
    }
    report_.note("air: packet " + std::to_string(p.seq) + " not heard (" + words + ")");
}

void SocketAir::decide(const AirMessage& p) {
    if (receiving_) {
        not_heard(p, OffWhy::kAfterPacket, "receiving another");
        return;
    }
    const Segment& s = segment_at(p.sync_end_ns);
    if (!s.listening) {
        not_heard(p, s.why,
                  s.why == OffWhy::kError         ? "in the error state"
                  : s.why == OffWhy::kAfterPacket ? "busy with the packet before"
                                                  : "bringing up");
        return;
    }
    if (fell_ && fell_ns_ > s.from_ns && fell_ns_ <= p.sync_end_ns) {
        not_heard(p, OffWhy::kAfterPacket, "busy with the packet before");
        return;
    }
    if (!apply_channel(p)) {
        report_.counts().air_lost++;
        report_.note("air: packet " + std::to_string(p.seq) + " lost");
        return;
    }
    current_ = p;
    receiving_ = true;
}

void SocketAir::deliver() {
    device_->receive(current_payload_);
    AirCounts& c = report_.counts();
    c.bits_flipped += current_flips_;
    if (current_flips_) {
        c.packets_with_errors++;
    }
    report_.note("air: packet " + std::to_string(current_.seq) + " received, " +
                 std::to_string(current_flips_) + " bits flipped");
    receiving_ = false;
    fell_ = true;
    fell_ns_ = current_.end_ns;
    turn_open_ = true;
    turn_listened_ = false;
    turn_ = TurnaroundSample{};
    // The next packet may be known already.
    for (const AirMessage& p : pending_) {
        if (p.start_ns >= fell_ns_) {
            turn_.budget_ns = p.sync_end_ns - fell_ns_;
            break;
        }
    }
}

// A sample is complete once the next receive strobe and the next packet are
// both known.
void SocketAir::close_turn() {
    if (turn_open_ && turn_listened_ && turn_.budget_ns != 0) {
        report_.turnaround(turn_);
        turn_open_ = false;
    }
}

// The air brought up to now (returned): a reception still under way at a
// strobe is cut off.
uint64_t SocketAir::cut_off(const char* words) {
    const uint64_t now = report_.now_ns();
    sync_to(now, false);
    if (receiving_ && current_.end_ns > now) {
        receiving_ = false;
        not_heard(current_, OffWhy::kAfterPacket, words);
    }
    return now;
}

void SocketAir::listen() {
    const uint64_t now = cut_off("cut off by a new reception");
    if (turn_open_ && !turn_listened_) {
        turn_.turnaround_ns = now - fell_ns_;
        turn_.spi_bytes = report_.turn_spi_bytes();
        turn_listened_ = true;
        close_turn();
    }
    set_segment(true, OffWhy::kBringUp);
}

void SocketAir::stop_listening() {
    cut_off("cut off");
    if (segments_.back().listening) {
        set_segment(false, OffWhy::kBringUp);
    }
}

void SocketAir::reset() {
    const uint64_t now = cut_off("cut off");
    set_segment(false, OffWhy::kBringUp);
    turn_open_ = false;
    if (tx_busy_) {
        tx_busy_ = false;
        tx_end_ns_ = std::min(tx_end_ns_, now);
    }
}

void SocketAir::error_state() {
    if (!segments_.back().listening) {
        set_segment(false, OffWhy::kError);
    }
}

void SocketAir::transmit(const uint8_t* bytes, size_t len) {
    AirMessage m;
    m.kind = kPacket;
    m.seq = ++seq_;
    m.len = static_cast<uint32_t>(std::min(len, sizeof m.payload));
    memcpy(m.payload, bytes, m.len);
    // A packet never begins before the horizon this side has promised
    // (only a strobe right after a reset could come that early).
    m.start_ns = std::max(report_.now_ns(), promised_ns_ > head_ns_ ? promised_ns_ - head_ns_ : 0);
    m.sync_end_ns = m.start_ns + head_ns_;
    m.end_ns =
        m.start_ns +
        bits_ns(8ull * (scenario_.air_preamble + scenario_.air_sync + m.len + scenario_.air_crc));
    tx_busy_ = true;
    tx_end_ns_ = m.end_ns;
    if (alone_) {
        report_.counts().air_nobody++;
        report_.note("air: packet " + std::to_string(m.seq) + " sent, nobody on the air");
        return;
    }
    unsettled_.push_back(m.sync_end_ns);
    send(m, report_.now_ns());
    report_.note("air: packet " + std::to_string(m.seq) + " sent");
    settle(peer_clock_ns_, peer_left_);
}

bool SocketAir::busy_line() {
    const uint64_t now = report_.now_ns();
    if (tx_busy_) {
        if (now < tx_end_ns_) {
            return true;
        }
        tx_busy_ = false;
    }
    if (!segments_.back().listening && !receiving_) {
        return false;
    }
    sync_to(now, true);
    return !off_now();
}

// While the program only reads the busy line, nothing on this side changes
// but what the air brings: what it brings within the preamble's time is
// decided now (the other side can always get that far without this one).
uint64_t SocketAir::busy_steady_until(uint64_t now) {
    if (tx_busy_) {
        return tx_end_ns_;
    }
    if (off_now()) {
        return 0;
    }
    if (!receiving_) {
        const uint64_t ahead = now + bits_ns(8ull * std::max(1u, scenario_.air_preamble));
        sync_to(ahead, true);
        if (!receiving_) {
            if (off_now()) {
                return fell_ns_;
            }
            return alone_ || nothing_more_by(ahead) ? UINT64_MAX : ahead;
        }
    }
    return current_.end_ns;
}

bool SocketAir::peer_gone_by(uint64_t t) {
    if (alone_) {
        return true;
    }
    const uint64_t lookahead = bits_ns(8ull * scenario_.air_preamble);
    const uint64_t known = t > lookahead ? t - lookahead : 0;
    while (!peer_left_ && peer_clock_ns_ < known) {
        wait_for_peer(known, 0);
    }
    return (peer_left_ && peer_left_ns_ <= known) || (peer_asked_ && peer_ask_ns_ <= known);
}

// Once the other side's leave is known for sure: a receiver that reads its
// busy line that late has taken in every message sent before the leave.
bool SocketAir::nothing_more_by(uint64_t t) {
    return !alone_ && !tx_busy_ && peer_left_ && t >= peer_left_ns_ + head_ns_ &&
           pending_.empty() && !receiving_;
}

void SocketAir::ask_peer_to_end() {
    AirMessage m;
    m.kind = kAskEnd;
    send(m, report_.now_ns());
}

// This side leaves: the other is told its clock (it comes first, if it has
// not come yet), and a transmitter waits until it knows whether its last
// packets had a receiver.
void SocketAir::end() {
    if (ended_) {
        return;
    }
    if (alone_) {
        ended_ = true;
        return;
    }
    join(true);
    const uint64_t now = report_.now_ns();
    sync_to(now, true);
    if (receiving_) {
        receiving_ = false;
        not_heard(current_, OffWhy::kAfterPacket, "cut off by the end of the run");
    }
    // Left once all that it has decided is behind it.
    AirMessage m;
    m.kind = kLeave;
    send(m, std::max(now, waited_to_ns_));
    ended_ = true;
    while (!unsettled_.empty() && !peer_left_) {
        take(true);
    }
    settle(peer_clock_ns_, true);
    if (fd_ >= 0) {
        // What the other side sent last, read, so that the close is a plain
        // end for it.
        while (take(false)) {
        }
        close(fd_);
        fd_ = -1;
    }
}

} // namespace k2780sim
