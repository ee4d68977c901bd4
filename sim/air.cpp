// The air between simulated Pis: one transmitter and up to 8 receivers, each
// receiver joined to the transmitter by a Unix sequenced-packet socket of
// its own that carries the packets and keeps the virtual clocks together.
//
// Time. Each side has its own virtual clock (run control's), which moves
// only by what the program does. Nothing on the wall clock decides what
// happens on the air: the sides synchronise conservatively, as simulators of
// several devices on one medium do. Every message a side sends carries its
// clock and a horizon: no packet it has not sent yet ends its sync word
// before the horizon (a packet's sync word ends the transmitter's settling,
// the preamble and the sync word after its strobe, so the horizon is at
// least that far ahead of the clock; while a packet is on the air the next
// cannot begin before it ends). A receiver decides what reached it by time
// t (at a strobe while it listens, at a read of its busy line) only once
// the transmitter's horizon has passed t, blocked on the socket until then,
// and only there: so every decision, and the bus log's note of it, falls at
// the same point of the receiver's run whatever arrived when. A side that
// ends the run when the others leave waits at its strobes until each
// other's clock is past its own less the preamble. Nobody ever sleeps for
// the air.
//
// Joining and leaving. The clocks start at 0, each at its own program's
// start, whenever on the wall clock that is. On each link the first side to
// come binds the link's path, the other connects, and a side waits for the
// other only when it needs to know what the other did (a receiver reading
// its busy line). So a receiver started before its transmitter, or after
// it, has the same run (air.peer = none: the side is alone and nobody hears
// it). The path stays bound while the link is in use: a third program that
// connects to it is told at once that the air is taken. A side that ends
// leaves with its clock; a transmitter's packet whose sync word ends after a
// receiver has left had no receiver there, and the transmitter waits at its
// end until it knows the fate of each on every link. The transmitter's
// messages and its run are the same for any number of receivers, and each
// receiver decides from them alone: a receiver's run is the same whether it
// is the only one or one of eight.
//
// Hearing. A receiver hears a packet when it is listening (after strobe
// 0xC0, not locked on to another packet, not after the packet it received
// since), and had been since early enough to settle and take in the
// preamble bits it needs: its strobe came air.rx_settle_us and
// air.preamble_bits before the sync word began, or earlier. Otherwise the
// packet is not heard, counted by why: busy with the packet before (reading
// and printing it), bringing the transceiver up, or in the error state. A
// strobe at time t sets the state from t on, t included. A heard packet goes
// through the receiver's channel: it is lost whole, or its payload bits are
// flipped by a seeded two-state (Gilbert-Elliott) generator drawn packet
// after packet, so that the same seed and the same packets heard give the
// same errors. The sequence number travels beside the payload, never in it.
//
// The transceiver's figures (estimates for a sub-GHz FSK transceiver of this
// kind, not measurements; each a key of its own). After a strobe out of
// standby the synthesiser locks before either direction works: data sheets
// of such parts give some 60 to 150 us; a receiver then settles its gain and
// bit clock on the preamble, which they ask to be 8 to 16 bits at least.
// Both ends are the same transceiver and lock alike, so the transmitter's
// preamble is late by the lock (120 us) and the receiver by the lock and
// its receive chain (150 us), needing 16 bits: the receiver's figures at
// the slow end, so that a margin measured here is one a Pi can expect.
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
// The most packets a receiver takes in ahead of need, at a call or while it
// waits to send: beyond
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
      head_ns_(bits_ns(8ull * (scenario.air_preamble + scenario.air_sync))),
      tx_settle_ns_(uint64_t{scenario.air_tx_settle_us} * 1000),
      lookback_ns_(bits_ns(8ull * scenario.air_sync + scenario.air_preamble_bits) +
                   uint64_t{scenario.air_rx_settle_us} * 1000) {}

SocketAir::~SocketAir() {
    for (Link& l : links_) {
        if (l.fd >= 0) {
            close(l.fd);
        }
        if (l.listener >= 0) {
            close(l.listener);
            unlink(l.path.c_str());
        }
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
    // A transmitter has a link to each of its receivers, a receiver one to
    // its transmitter: receiver 1's at the path, receiver I's at PATH.I.
    const std::string& path = scenario_.air;
    auto link_path = [&](unsigned i) { return i == 1 ? path : path + "." + std::to_string(i); };
    if (!scenario_.air_receiver_list.empty()) {
        for (unsigned i : scenario_.air_receiver_list) {
            links_.push_back(Link{});
            links_.back().path = link_path(i);
        }
    } else if (scenario_.air_receivers > 1) {
        for (unsigned i = 1; i <= scenario_.air_receivers; i++) {
            links_.push_back(Link{});
            links_.back().path = link_path(i);
        }
    } else {
        links_.push_back(Link{});
        links_.back().path = link_path(scenario_.air_receiver);
    }
    for (Link& l : links_) {
        if (l.path.size() >= sizeof(sockaddr_un{}.sun_path)) {
            report_.fail("the link's path " + l.path + " is longer than a socket's " +
                         std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes");
        }
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    // On each link the first of the two binds the path (replacing a socket
    // an earlier run left), the second connects; the directory's lock makes
    // that choice one at a time.
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || flock(dir_fd, LOCK_EX) != 0) {
        report_.fail("the air's directory " + dir + ": " + strerror(errno));
    }
    for (Link& l : links_) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, l.path.c_str(), l.path.size() + 1);
        const sockaddr* sa = reinterpret_cast<const sockaddr*>(&addr);
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            report_.fail(std::string("socket: ") + strerror(errno));
        }
        if (connect(fd, sa, sizeof addr) == 0) {
            l.fd = fd;
            joined(l);
            continue;
        }
        struct stat st;
        if (lstat(l.path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                report_.fail(l.path + " is not a socket");
            }
            unlink(l.path.c_str());
        }
        if (bind(fd, sa, sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            report_.fail("bind " + l.path + ": " + strerror(errno));
        }
        open_as_directory(dir_fd, l.path);
        l.listener = fd;
    }
    close(dir_fd);
}

// The socket is as open as its directory: the other side may run as another
// user (each program on a virtual Pi started by root has its own), who may
// connect where the directory lets it make a socket of its own, through the
// directory's group (set-group-ID, so that the socket is the group's too) or
// as any user.
void SocketAir::open_as_directory(int dir_fd, const std::string& path) {
    struct stat dir, sock;
    if (fstat(dir_fd, &dir) != 0 || lstat(path.c_str(), &sock) != 0) {
        return;
    }
    const mode_t shared = dir.st_mode & (S_IWGRP | S_IWOTH);
    if ((sock.st_mode & shared) != shared) {
        chmod(path.c_str(), (sock.st_mode & 0777) | shared);
    }
}

// The other side has come: what this one sent meanwhile goes to it. (When
// that is on the wall clock is no part of the run: no note says it.)
void SocketAir::joined(Link& l) {
    // A wait for the other side blocks in recv, a slice at a time, so that
    // the signals that end a run are looked at meanwhile.
    timeval slice{0, kWaitSliceMs * 1000};
    setsockopt(l.fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    std::deque<AirMessage> out;
    out.swap(l.outbox);
    for (const AirMessage& m : out) {
        for (;;) {
            const ssize_t n = ::send(l.fd, &m, sizeof m, MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(sizeof m) || (n < 0 && errno != EINTR)) {
                break;
            }
        }
    }
}

// Takes the other side in when it has come (waiting for it when asked).
void SocketAir::join(Link& l, bool wait) {
    const int64_t since = wall_ms();
    while (l.fd < 0 && l.listener >= 0) {
        pollfd p{l.listener, POLLIN, 0};
        const int n = ::poll(&p, 1, wait ? kWaitSliceMs : 0);
        if (n > 0) {
            const int fd = accept4(l.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                l.fd = fd;
                joined(l);
                return;
            }
        }
        if (!wait) {
            return;
        }
        report_.waiting();
        if (wall_ms() - since > kSilenceLimitMs) {
            errno = ETIMEDOUT;
            report_.fail("nobody joined " + l.path + " in " +
                         std::to_string(kSilenceLimitMs / 1000) + " s");
        }
    }
}

// A program that connects to a link in use is told so, and left.
void SocketAir::refuse_newcomers(Link& l) {
    if (l.fd < 0 || l.listener < 0) {
        return;
    }
    for (;;) {
        const int fd = accept4(l.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        AirMessage m;
        m.magic = kAirMagic;
        m.kind = kAirTaken;
        ::send(fd, &m, sizeof m, MSG_DONTWAIT | MSG_NOSIGNAL);
        close(fd);
    }
}

uint64_t SocketAir::horizon() const {
    const uint64_t now = report_.now_ns();
    const uint64_t next_strobe = tx_busy_ ? std::max(now, tx_end_ns_) : now;
    return std::max(promised_ns_, next_strobe + tx_settle_ns_ + head_ns_);
}

// Sends one message to every other side.
void SocketAir::send(AirMessage m, uint64_t clock) {
    if (alone_ || (ended_ && m.kind != kAirLeave)) {
        return;
    }
    m.magic = kAirMagic;
    m.clock_ns = clock;
    m.horizon_ns = horizon();
    if (m.kind == kAirPromise && last_sent_.kind == kAirPromise &&
        m.clock_ns == last_sent_.clock_ns && m.horizon_ns == last_sent_.horizon_ns &&
        m.need_clock_ns == last_sent_.need_clock_ns &&
        m.need_horizon_ns == last_sent_.need_horizon_ns) {
        return; // the others know it already
    }
    last_sent_ = m;
    promised_ns_ = m.horizon_ns;
    next_promise_ns_ = report_.now_ns() + kPromiseEveryNs;
    for (Link& l : links_) {
        send_on(l, m);
    }
}

// While the socket is full, what the other side sent is taken in, so that
// neither side waits on the other's reading.
void SocketAir::send_on(Link& l, const AirMessage& m) {
    if (l.fd < 0) {
        join(l, false);
    }
    if (l.fd < 0) {
        // Kept for the other side, which has not come yet; only what it
        // needs: a promise replaces the one before.
        if (m.kind == kAirPromise && !l.outbox.empty() && l.outbox.back().kind == kAirPromise) {
            l.outbox.back() = m;
        } else {
            l.outbox.push_back(m);
        }
        return;
    }
    for (;;) {
        const ssize_t n = ::send(l.fd, &m, sizeof m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof m)) {
            return;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // The other side is gone: what it said before it went (its
            // leave, with its time) is still to be read.
            while (take(l, false)) {
            }
            if (!l.peer_left) {
                AirMessage gone;
                gone.kind = kAirLeave;
                gone.clock_ns = l.peer_clock_ns;
                handle(l, gone);
            }
            return;
        }
        // A receiver that holds as many packets ahead as a poll takes in
        // leaves the rest in the socket here too, and waits for room: the
        // transmitter takes this side's messages in while it waits to send
        // its own.
        const bool take_in = pending_.size() < kMostPendingAtPoll;
        pollfd p{l.fd, static_cast<short>(take_in ? POLLIN | POLLOUT : POLLOUT), 0};
        ::poll(&p, 1, kWaitSliceMs);
        report_.waiting();
        while (pending_.size() < kMostPendingAtPoll && take(l, false)) {
        }
    }
}

// Takes in one message (waiting for it when asked); false when none came.
bool SocketAir::take(Link& l, bool wait) {
    if (alone_ || l.peer_left) {
        return false;
    }
    if (l.fd < 0) {
        join(l, wait);
        if (l.fd < 0) {
            return false;
        }
    }
    refuse_newcomers(l);
    AirMessage m;
    const int64_t since = wall_ms();
    for (;;) {
        const ssize_t n = recv(l.fd, &m, sizeof m, wait ? 0 : MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof m) && m.magic == kAirMagic) {
            break;
        }
        if (n < 0 && errno == ECONNRESET) {
            // Closed with messages of this side unread: said once, and what
            // it sent before it went (its leave) is still to be read.
            continue;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // Closed without a word: gone at the last time it told.
            m = AirMessage{};
            m.kind = kAirLeave;
            m.clock_ns = l.peer_clock_ns;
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
        refuse_newcomers(l);
        report_.waiting();
        if (wall_ms() - since > kSilenceLimitMs) {
            errno = ETIMEDOUT;
            report_.fail("the other side has said nothing for " +
                         std::to_string(kSilenceLimitMs / 1000) + " s");
        }
    }
    handle(l, m);
    return true;
}

void SocketAir::handle(Link& l, const AirMessage& m) {
    l.peer_clock_ns = std::max(l.peer_clock_ns, m.clock_ns);
    l.peer_horizon_ns = std::max(l.peer_horizon_ns, m.horizon_ns);
    // Its latest word says whether it waits, and for what.
    l.peer_need_clock_ns = m.need_clock_ns;
    l.peer_need_horizon_ns = m.need_horizon_ns;
    switch (m.kind) {
    case kAirPacket:
        if (m.seq > last_seq_ + 1) {
            report_.counts().air_gaps += m.seq - last_seq_ - 1;
        } else if (m.seq <= last_seq_) {
            report_.counts().air_reordered++;
        }
        last_seq_ = std::max(last_seq_, m.seq);
        pending_.push_back(m);
        break;
    case kAirAskEnd:
        if (!l.peer_asked) {
            l.peer_asked = true;
            l.peer_ask_ns = m.clock_ns;
        }
        break;
    case kAirLeave:
        l.peer_left = true;
        l.peer_left_ns = m.clock_ns;
        l.peer_last_horizon_ns = l.peer_horizon_ns;
        l.peer_horizon_ns = UINT64_MAX;
        break;
    case kAirTaken:
        report_.fail("taken: two programs are on " + l.path +
                     " already, and an air joins one transmitter to each receiver");
    default:
        break;
    }
    settle(l);
}

// The fate of this side's packets on a link as far as the other side's
// clock tells: a packet whose sync word ended before the other left had a
// receiver there. Each packet is counted once every link knows.
void SocketAir::settle(Link& l) {
    while (l.next_settle < fates_base_ + fates_.size()) {
        Fate& f = fates_[l.next_settle - fates_base_];
        if (l.peer_left && f.sync_end_ns > l.peer_left_ns) {
            // Nobody on this link for it.
        } else if (f.sync_end_ns <= l.peer_clock_ns) {
            f.reached = true;
        } else {
            break;
        }
        f.open--;
        l.next_settle++;
    }
    AirCounts& c = report_.counts();
    while (!fates_.empty() && fates_.front().open == 0) {
        (fates_.front().reached ? c.air_sent : c.air_nobody)++;
        fates_.pop_front();
        fates_base_++;
    }
}

SocketAir::Link& SocketAir::receiver_link() {
    return links_.front();
}

// Blocked until the other side has got on: this side's clock to it, with
// what it waits for, so that the other says its own as soon as it has got
// that far (not only at its next periodic promise).
void SocketAir::wait_for_peer(Link& l, uint64_t need_clock, uint64_t need_horizon) {
    AirMessage m;
    m.kind = kAirPromise;
    m.need_clock_ns = need_clock;
    m.need_horizon_ns = need_horizon;
    send(m, report_.now_ns());
    take(l, true);
}

// This side's clock and horizon to the others, so that they can go on.
void SocketAir::promise() {
    AirMessage m;
    m.kind = kAirPromise;
    send(m, report_.now_ns());
}

void SocketAir::poll() {
    if (alone_) {
        return;
    }
    const uint64_t now = report_.now_ns();
    bool needed = false;
    for (const Link& l : links_) {
        needed = needed || (l.peer_need_clock_ns != 0 && now >= l.peer_need_clock_ns) ||
                 (l.peer_need_horizon_ns != 0 && horizon() > l.peer_need_horizon_ns);
    }
    if (!needed && now < next_promise_ns_) {
        return;
    }
    for (Link& l : links_) {
        l.peer_need_clock_ns = 0;
        l.peer_need_horizon_ns = 0;
    }
    promise();
    for (Link& l : links_) {
        while (pending_.size() < kMostPendingAtPoll && take(l, false)) {
        }
        refuse_newcomers(l);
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

// The receiver's segment at time t (the strobes at t and before decide it).
const SocketAir::Segment& SocketAir::segment_at(uint64_t t) const {
    for (size_t i = segments_.size(); i-- > 1;) {
        if (segments_[i].from_ns <= t) {
            return segments_[i];
        }
    }
    return segments_.front();
}

// A strobe sets what the receiver does from now on. Packets not yet
// decided are decided by the segments they fall in.
void SocketAir::set_segment(bool listening, OffWhy why) {
    Segment s;
    s.from_ns = report_.now_ns();
    s.listening = listening;
    s.why = why;
    while (!segments_.empty() && segments_.back().from_ns >= s.from_ns) {
        segments_.pop_back();
    }
    segments_.push_back(s);
    // Only the segments that the packets not decided yet can look back to.
    const uint64_t needed = decided_ns_ > lookback_ns_ ? decided_ns_ - lookback_ns_ : 0;
    while (segments_.size() > 1 && segments_[1].from_ns <= needed) {
        segments_.pop_front();
    }
}

// Everything the transmitter did that reaches this side by time t is known
// and decided, waiting for the transmitter to get that far: the packets
// whose sync word ends by t (before t, at a strobe at t: the strobe's state
// decides those of t), the reception that ends by t. Decided here only, on
// the virtual clock, whatever arrived when.
void SocketAir::sync_to(uint64_t t, bool before_t) {
    // A side alone on the air has no link to wait on.
    if (!alone_) {
        Link& l = receiver_link();
        while (!l.peer_left && l.peer_horizon_ns <= t) {
            wait_for_peer(l, 0, t);
        }
    }
    while (!pending_.empty() && pending_.front().sync_end_ns <= t &&
           !(before_t && pending_.front().sync_end_ns == t)) {
        const AirMessage p = pending_.front();
        pending_.pop_front();
        if (receiving_ && current_.end_ns <= p.sync_end_ns) {
            deliver();
        }
        decide(p);
    }
    if (receiving_ && current_.end_ns <= t) {
        deliver();
    }
    decided_ns_ = std::max(decided_ns_, before_t && t > 0 ? t - 1 : t);
    // Decided up to t on every run: where this side's leave is.
    waited_to_ns_ = std::max(waited_to_ns_, t);
}

// Off now: not listening, or listening but the packet received since the
// last receive strobe is over.
bool SocketAir::off_now() const {
    const Segment& s = segments_.back();
    return !receiving_ && (!s.listening || (fell_ && fell_ns_ > s.from_ns));
}

double SocketAir::uniform() {
    if (!rng_ready_) {
        // Each receiver of an air its own generator, whoever else listens.
        rng_.seed(scenario_.seed * 0x9E3779B97F4A7C15ull + 0xA12 +
                  (scenario_.air_receiver - 1) * 0xD1B54A32D192ED03ull);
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

void SocketAir::not_heard(const AirMessage& p, OffWhy why) {
    not_heard(p, why,
              why == OffWhy::kError         ? "in the error state"
              : why == OffWhy::kAfterPacket ? "busy with the packet before"
                                            : "bringing up");
}

// The latest receive strobe from which the receiver hears the packet.
uint64_t SocketAir::listen_by(const AirMessage& p) const {
    return p.sync_end_ns > lookback_ns_ ? p.sync_end_ns - lookback_ns_ : 0;
}

void SocketAir::decide(const AirMessage& p) {
    if (turn_open_ && !turn_budget_known_ && p.start_ns >= fell_ns_) {
        const uint64_t by = listen_by(p);
        turn_.budget_ns = by > fell_ns_ ? by - fell_ns_ : 0;
        turn_budget_known_ = true;
        close_turn();
    }
    if (receiving_) {
        not_heard(p, OffWhy::kAfterPacket, "receiving another");
        return;
    }
    const Segment& s = segment_at(p.sync_end_ns);
    if (!s.listening) {
        not_heard(p, s.why);
        return;
    }
    if (fell_ && fell_ns_ > s.from_ns && fell_ns_ <= p.sync_end_ns) {
        not_heard(p, OffWhy::kAfterPacket);
        return;
    }
    if (s.from_ns > listen_by(p)) {
        // Listening, but since too late to have settled on the preamble:
        // not heard for what it did before.
        const Segment& before = segment_at(s.from_ns - 1);
        not_heard(p, before.listening ? OffWhy::kAfterPacket : before.why);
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
    turn_budget_known_ = false;
    turn_ = TurnaroundSample{};
}

// A sample is complete once the next receive strobe is made and the next
// packet decided.
void SocketAir::close_turn() {
    if (turn_open_ && turn_listened_ && turn_budget_known_) {
        report_.turnaround(turn_);
        turn_open_ = false;
    }
}

// The air brought up to a strobe now: a reception still under way is cut
// off. Only a receiver that listens can be hearing anything: one that does
// not has nothing to learn here, and does not wait.
void SocketAir::cut_off(const char* words) {
    const uint64_t now = report_.now_ns();
    if (segments_.back().listening || receiving_) {
        sync_to(now, true);
    }
    if (receiving_ && current_.end_ns > now) {
        receiving_ = false;
        not_heard(current_, OffWhy::kAfterPacket, words);
    }
}

void SocketAir::listen() {
    if (!listened_) {
        listened_ = true;
        if (links_.size() > 1) {
            report_.fail(
                "a receiver with air.receivers = " + std::to_string(scenario_.air_receivers) +
                ": that key is the transmitter's (a receiver names itself with "
                "air.receiver)");
        }
        if (scenario_.air_preamble_bits > 8ull * scenario_.air_preamble) {
            report_.fail("the receiver needs air.preamble_bits = " +
                         std::to_string(scenario_.air_preamble_bits) + " and the preamble has " +
                         std::to_string(8ull * scenario_.air_preamble));
        }
    }
    const uint64_t now = report_.now_ns();
    cut_off("cut off by a new reception");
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
    const uint64_t now = report_.now_ns();
    cut_off("cut off");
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
    m.kind = kAirPacket;
    m.seq = ++seq_;
    m.len = static_cast<uint32_t>(std::min(len, sizeof m.payload));
    memcpy(m.payload, bytes, m.len);
    // The preamble begins once the transmitter has settled, and never
    // before the horizon this side has promised (only a strobe right after
    // a reset could come that early).
    m.start_ns = std::max(report_.now_ns() + tx_settle_ns_,
                          promised_ns_ > head_ns_ ? promised_ns_ - head_ns_ : 0);
    m.sync_end_ns = m.start_ns + head_ns_;
    m.end_ns =
        m.start_ns +
        bits_ns(8ull * (scenario_.air_preamble + scenario_.air_sync + m.len + scenario_.air_crc));
    tx_busy_ = true;
    tx_end_ns_ = m.end_ns;
    if (alone_) {
        report_.counts().air_nobody++;
        report_.note("air: packet " + std::to_string(m.seq) + " sent, nobody on the air");
        fates_base_++;
        return;
    }
    fates_.push_back(Fate{m.sync_end_ns, links_.size(), false});
    send(m, report_.now_ns());
    report_.note("air: packet " + std::to_string(m.seq) + " sent");
    for (Link& l : links_) {
        settle(l);
    }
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
    sync_to(now, false);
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
        sync_to(ahead, false);
        if (!receiving_) {
            if (off_now()) {
                return fell_ns_;
            }
            return alone_ || nothing_more_by(ahead) ? UINT64_MAX : ahead;
        }
    }
    return current_.end_ns;
}

// Whether every other side has left or asked this one to end by t less the
// preamble: known for sure once each other's clock is past that time, for a
// message of a side comes after those with earlier clocks.
bool SocketAir::peer_gone_by(uint64_t t) {
    if (alone_) {
        return true;
    }
    const uint64_t lookahead = bits_ns(8ull * scenario_.air_preamble);
    const uint64_t known = t > lookahead ? t - lookahead : 0;
    bool gone = true;
    for (Link& l : links_) {
        while (!l.peer_left && l.peer_clock_ns <= known) {
            wait_for_peer(l, known + 1, 0);
        }
        gone = gone && ((l.peer_left && l.peer_left_ns <= known) ||
                        (l.peer_asked && l.peer_ask_ns <= known));
    }
    return gone;
}

// Once the other side's leave is known for sure (past every horizon it gave
// before it, the busy line's read waited for the leave itself): a receiver
// that reads its busy line that late has taken in every message sent before
// the leave.
bool SocketAir::nothing_more_by(uint64_t t) {
    if (alone_ || links_.empty()) {
        return false;
    }
    const Link& l = links_.front();
    return !tx_busy_ && l.peer_left && t >= l.peer_left_ns + head_ns_ &&
           t >= l.peer_last_horizon_ns && pending_.empty() && !receiving_;
}

void SocketAir::ask_peer_to_end() {
    AirMessage m;
    m.kind = kAirAskEnd;
    send(m, report_.now_ns());
}

// This side leaves: the others are told its clock (each comes first, if it
// has not come yet), and a transmitter waits until it knows whether its
// last packets had a receiver on each link.
void SocketAir::end() {
    if (ended_) {
        return;
    }
    if (alone_) {
        ended_ = true;
        return;
    }
    for (Link& l : links_) {
        join(l, true);
    }
    const uint64_t now = report_.now_ns();
    if (seq_ == 0) {
        // What has reached a receiver by its end is decided.
        sync_to(now, false);
        if (receiving_) {
            receiving_ = false;
            not_heard(current_, OffWhy::kAfterPacket, "cut off by the end of the run");
        }
    }
    // Left once all that it has decided is behind it.
    AirMessage m;
    m.kind = kAirLeave;
    send(m, std::max(now, waited_to_ns_));
    ended_ = true;
    for (Link& l : links_) {
        while (l.next_settle <= seq_ && !l.peer_left) {
            take(l, true);
        }
        settle(l);
    }
    for (Link& l : links_) {
        if (l.fd >= 0) {
            // What the other side sent last, read, so that the close is a
            // plain end for it.
            while (take(l, false)) {
            }
            close(l.fd);
            l.fd = -1;
        }
        if (l.listener >= 0) {
            close(l.listener);
            l.listener = -1;
            unlink(l.path.c_str());
        }
    }
}

} // namespace k2780sim
