#include "run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "model.h"

namespace linkrun {

namespace {

using k2780host::Clock;

// A packet's time on the air at 250 kbit/s: preamble, sync word, payload, CRC.
constexpr std::chrono::microseconds kPacketAirTime{2368};
// A receiver has listened past the last packet once its log, waiting for
// the next one, has not changed for this long after that packet's air time.
constexpr std::chrono::milliseconds kSettled{300};
// The longest wait for that.
constexpr std::chrono::seconds kListenWait{5};
// A receiver on virtual time ends by itself after the transmitter; it is
// stopped only when its log has not grown for this long.
constexpr std::chrono::seconds kStalled{10};
// The exit status of a simulated side that ended because the other left.
constexpr int kEndedWithPeer = 9;
// How often a side on this PC is looked at.
constexpr std::chrono::milliseconds kLocalStep{20};

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class Sequence {
  public:
    Sequence(const Settings& s, Side& tx, const std::vector<Side*>& rxs,
             const volatile sig_atomic_t* interrupted, Observer& observer)
        : s_(s), tx_(tx), rxs_(rxs), interrupted_(interrupted), obs_(observer) {
        o_.rx_failures.assign(rxs.size(), "");
        virtual_time_ = tx.virtual_time();
        step_ = virtual_time_ ? Clock::duration(kLocalStep) : seconds(std::min(s.interval, 0.2));
    }

    Outcome run();

  private:
    bool sleep_step(Clock::duration d) {
        const auto until = Clock::now() + d;
        while (Clock::now() < until) {
            if (*interrupted_) {
                return false;
            }
            std::this_thread::sleep_for(
                std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
        }
        return !*interrupted_;
    }
    // Looks at a side; false when it counts as lost now.
    bool look(Side& side) {
        std::string why;
        if (!side.look(&why) && side.lost()) {
            o_.lost = &side;
            obs_.say("lost the connection to " + side.name() + ": " + why);
            return false;
        }
        return true;
    }
    bool start_receivers();
    // The transmitter first, then the receivers once it has ended; a side
    // lost meanwhile leaves the rest running, in that order, for a finish.
    void stop_all() {
        stop(tx_);
        o_.tx_stopped = tx_.ended();
        tx_end_ = Clock::now();
        if (o_.lost == nullptr) {
            stop_receivers(true);
        }
        if (o_.lost != nullptr) {
            o_.ending = Ending::Lost;
        }
    }
    bool start_transmitter();
    bool receivers_up(const std::vector<std::string>& failures);
    // Waits for the bring-up of the sides given; false when the run ends
    // here (lost, interrupted). failures: per side, why it failed.
    bool await_bringup(const std::vector<Side*>& sides, std::vector<std::string>* failures);
    void stop(Side& side);
    void stop_receivers(bool after_transmitter);
    void interrupted_now() {
        o_.interrupted = true;
    }

    const Settings& s_;
    Side& tx_;
    const std::vector<Side*>& rxs_;
    const volatile sig_atomic_t* interrupted_;
    Observer& obs_;
    Outcome o_;
    bool virtual_time_ = false;
    Clock::duration step_;
    Clock::time_point tx_end_; // when the transmitter's stop returned
};

bool Sequence::start_receivers() {
    // Over ssh each start is a connection of its own: all at once.
    std::vector<std::string> why(rxs_.size());
    std::vector<char> ok(rxs_.size(), 0);
    std::vector<std::thread> starts;
    for (std::size_t i = 0; i < rxs_.size(); i++) {
        starts.emplace_back([&, i] { ok[i] = rxs_[i]->start(&why[i]) ? 1 : 0; });
    }
    for (std::thread& t : starts) {
        t.join();
    }
    bool all = true;
    for (std::size_t i = 0; i < rxs_.size(); i++) {
        if (!ok[i]) {
            obs_.say(rxs_[i]->name() + ": the receiver could not be started: " + why[i]);
            o_.problem = "the receiver " + rxs_[i]->where() + " could not be started";
            all = false;
            continue;
        }
        obs_.started(*rxs_[i]);
        obs_.say(rxs_[i]->name() + ": started, " + rxs_[i]->started_text() +
                 "; waiting for its bring-up");
    }
    if (!all) {
        for (std::size_t i = 0; i < rxs_.size(); i++) {
            if (ok[i]) {
                stop(*rxs_[i]);
            }
        }
    }
    return all;
}

bool Sequence::await_bringup(const std::vector<Side*>& sides, std::vector<std::string>* failures) {
    const auto deadline = Clock::now() + seconds(s_.bringup_seconds);
    std::vector<char> done(sides.size(), 0);
    for (;;) {
        bool all = true;
        for (std::size_t i = 0; i < sides.size(); i++) {
            if (done[i]) {
                continue;
            }
            Side& side = *sides[i];
            if (!look(side)) {
                return false;
            }
            const LogWatch& w = side.watch();
            if (!w.failure().empty()) {
                (*failures)[i] = w.failure();
            } else if (w.in_loop()) {
                done[i] = 1;
                continue;
            } else if (side.ended()) {
                (*failures)[i] = "it ended with status " + std::to_string(side.status()) +
                                 " before its bring-up was done";
            } else if (Clock::now() >= deadline) {
                (*failures)[i] =
                    "its bring-up was not done after " + seconds_text(s_.bringup_seconds);
            } else {
                all = false;
                continue;
            }
            done[i] = 1;
        }
        if (all) {
            return true;
        }
        if (!sleep_step(step_)) {
            interrupted_now();
            return false;
        }
    }
}

void Sequence::stop(Side& side) {
    if (side.ended() || (&side == &tx_ && !o_.tx_started)) {
        return;
    }
    obs_.say(side.name() + ": stopping the " + role_name(side.role()));
    std::string why;
    if (side.stop(&why)) {
        return;
    }
    if (!side.virtual_time()) {
        // Over ssh a stop fails when the connection does: the program goes
        // on, to be finished later, as when a look finds it lost.
        o_.lost = &side;
        obs_.say("lost the connection to " + side.name() + ": " + why);
        return;
    }
    o_.stop_problem = side.name() + ": " + why;
    obs_.say(o_.stop_problem);
}

// Each receiver once the transmitter's last packet is behind it: on virtual
// time when it has ended by itself (it follows the transmitter's end);
// otherwise once that packet's air time is over and its log shows it
// waiting for the next one, unchanged for a while.
void Sequence::stop_receivers(bool after_transmitter) {
    if (after_transmitter && !virtual_time_) {
        std::this_thread::sleep_for(kPacketAirTime);
    }
    for (Side* rx : rxs_) {
        if (rx->ended()) {
            continue;
        }
        if (after_transmitter && virtual_time_) {
            auto grew = Clock::now();
            uint64_t bytes = rx->watch().bytes();
            while (!rx->ended() && Clock::now() - grew < kStalled) {
                std::this_thread::sleep_for(kLocalStep);
                std::string why;
                rx->look(&why);
                if (rx->watch().bytes() != bytes) {
                    bytes = rx->watch().bytes();
                    grew = Clock::now();
                }
            }
        } else if (after_transmitter) {
            const auto until = Clock::now() + kListenWait;
            auto same_since = Clock::now();
            uint64_t bytes = rx->watch().bytes();
            while (Clock::now() < until && !rx->ended()) {
                std::string why;
                rx->look(&why);
                if (rx->watch().bytes() != bytes || !rx->watch().listening()) {
                    bytes = rx->watch().bytes();
                    same_since = Clock::now();
                } else if (Clock::now() - same_since >= kSettled) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        stop(*rx);
    }
}

bool Sequence::start_transmitter() {
    std::string why;
    if (!tx_.start(&why)) {
        obs_.say(tx_.name() + ": the transmitter could not be started: " + why);
        o_.problem = "the transmitter could not be started";
        stop_receivers(false);
        o_.ending = Ending::NotStarted;
        return false;
    }
    o_.tx_started = true;
    obs_.started(tx_);
    obs_.say(tx_.name() + ": started, " + tx_.started_text() + "; waiting for its bring-up");
    return true;
}

// What the receivers' bring-up came to; false when the run ends here.
bool Sequence::receivers_up(const std::vector<std::string>& failures) {
    std::size_t listening = 0;
    for (std::size_t i = 0; i < rxs_.size(); i++) {
        o_.rx_failures[i] = failures[i];
        if (failures[i].empty()) {
            listening++;
            obs_.say(rxs_[i]->name() + ": waiting for packets");
        } else {
            obs_.say(rxs_[i]->name() + ": the bring-up failed: " + failures[i] +
                     (rxs_.size() > 1 ? ""
                      : o_.tx_started ? "; the transmitter is stopped"
                                      : "; the transmitter is not started"));
        }
    }
    if (listening > 0) {
        return true;
    }
    if (rxs_.size() > 1) {
        obs_.say(std::string("no receiver brought up: the transmitter is ") +
                 (o_.tx_started ? "stopped" : "not started"));
    }
    stop(tx_);
    o_.tx_stopped = o_.tx_started;
    stop_receivers(false);
    o_.ending = Ending::ReceiversFailed;
    return false;
}

Outcome Sequence::run() {
    // The receivers first, up and listening before anything is sent.
    if (!start_receivers()) {
        o_.ending = Ending::NotStarted;
        return o_;
    }
    // On virtual time both clocks start at 0 whenever each program starts,
    // and a receiver's log shows its bring-up only once the transmitter's
    // first promise on the air lets it go on: the transmitter starts at
    // once, and a receiver that fails stops it first all the same.
    if (virtual_time_ && !start_transmitter()) {
        return o_;
    }
    std::vector<std::string> failures(rxs_.size());
    if (!await_bringup(rxs_, &failures)) {
        if (o_.lost != nullptr) {
            o_.ending = Ending::Lost;
            return o_;
        }
        obs_.say("interrupted during the receivers' bring-up: stopping the run");
        stop(tx_);
        o_.tx_stopped = o_.tx_started;
        stop_receivers(false);
        return o_;
    }
    if (!receivers_up(failures)) {
        return o_;
    }
    if (*interrupted_) {
        obs_.say("interrupted before the transmitter's start: stopping the receivers");
        interrupted_now();
        stop(tx_);
        stop_receivers(false);
        return o_;
    }

    // Then the transmitter.
    if (!virtual_time_ && !start_transmitter()) {
        return o_;
    }
    std::vector<Side*> txs = {&tx_};
    std::vector<std::string> tx_failure(1);
    if (!await_bringup(txs, &tx_failure)) {
        if (o_.lost != nullptr) {
            o_.ending = Ending::Lost;
            return o_;
        }
        obs_.say("interrupted during the transmitter's bring-up: stopping the run");
    } else if (!tx_failure[0].empty()) {
        o_.tx_failure = tx_failure[0];
        obs_.say(tx_.name() + ": the bring-up failed: " + o_.tx_failure);
        o_.ending = Ending::TransmitterFailed;
    }
    if (o_.interrupted || o_.ending == Ending::TransmitterFailed) {
        stop_all();
        return o_;
    }
    obs_.say(
        tx_.name() + ": sending; the run takes " +
        (s_.packets > 0 ? std::to_string(s_.packets) + " packets read" : seconds_text(s_.seconds)) +
        (virtual_time_ ? " of virtual time" : ""));

    // The run: its sending time counts from the first packet.
    const auto first_packet = Clock::now();
    const auto give_up =
        s_.timeout > 0 ? first_packet + seconds(s_.timeout) : Clock::time_point::max();
    while (o_.problem.empty()) {
        // Over ssh a look at every interval, and the stop on time.
        const double left = s_.seconds - since(first_packet);
        if (!sleep_step(virtual_time_ ? step_
                                      : seconds(std::max(0.0, std::min(s_.interval, left))))) {
            interrupted_now();
            break;
        }
        // The receivers before the transmitter: a packet read has been sent.
        for (Side* rx : rxs_) {
            if (!look(*rx)) {
                break;
            }
        }
        if (o_.lost == nullptr) {
            look(tx_);
        }
        if (o_.lost != nullptr) {
            break;
        }
        obs_.progress(progress_of(tx_, rxs_, since(first_packet)), false);
        if (virtual_time_) {
            if (tx_.ended()) {
                break;
            }
            if (Clock::now() >= give_up) {
                o_.problem = "the run did not end within its time limit";
            }
        } else if (since(first_packet) >= s_.seconds) {
            break;
        } else if (tx_.ended()) {
            o_.problem =
                tx_.name() + " ended by itself, with status " + std::to_string(tx_.status());
        }
        for (std::size_t i = 0; i < rxs_.size(); i++) {
            Side* rx = rxs_[i];
            // On virtual time a receiver ends once the transmitter has left
            // the air, maybe before the transmitter's process has ended; one
            // whose bring-up failed may end in its error state.
            if ((virtual_time_ && rx->status() == kEndedWithPeer) || !o_.rx_failures[i].empty()) {
                continue;
            }
            if (rx->ended() && o_.problem.empty()) {
                o_.problem =
                    rx->name() + " ended by itself, with status " + std::to_string(rx->status());
            }
        }
    }
    if (o_.lost != nullptr) {
        if (o_.lost != &tx_) {
            // The transmitter can still be stopped first, as it should be.
            const Side* lost = o_.lost;
            stop(tx_);
            o_.tx_stopped = tx_.ended();
            o_.lost = lost;
        }
        o_.ending = Ending::Lost;
        return o_;
    }
    if (o_.interrupted) {
        obs_.say("interrupted: stopping the run");
    }
    if (!o_.problem.empty()) {
        obs_.say(o_.problem);
    }
    stop_all();
    o_.sending_seconds = std::chrono::duration<double>(tx_end_ - first_packet).count();
    if (o_.lost != nullptr) {
        return o_;
    }
    for (Side* rx : rxs_) {
        std::string ignored;
        rx->look(&ignored);
    }
    std::string why;
    tx_.look(&why);
    obs_.progress(progress_of(tx_, rxs_, o_.sending_seconds), true);
    return o_;
}

std::string number_text(const char* format, double v) {
    char buf[48];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

} // namespace

std::string seconds_text(double s) {
    char buf[48];
    if (s < 10) {
        snprintf(buf, sizeof buf, "%.1f s", s);
    } else if (s >= 3600) {
        snprintf(buf, sizeof buf, "%d h %02d m", static_cast<int>(s / 3600),
                 static_cast<int>(std::fmod(s, 3600) / 60));
    } else if (s >= 60) {
        snprintf(buf, sizeof buf, "%d m %02d s", static_cast<int>(s / 60),
                 static_cast<int>(std::fmod(s, 60)));
    } else {
        snprintf(buf, sizeof buf, "%.0f s", s);
    }
    return buf;
}

Progress progress_of(const Side& tx, const std::vector<Side*>& receivers, double sending) {
    Progress p;
    p.sending = sending;
    p.virtual_time = tx.virtual_time();
    p.sent = tx.watch().packets_sent();
    // The transmitter's log shows a packet once the next is on its way: a
    // packet read has been sent, whatever its log says yet.
    for (const Side* rx : receivers) {
        p.sent = std::max(p.sent, rx->watch().packets_read());
    }
    for (const Side* rx : receivers) {
        Progress::Receiver r;
        r.name = rx->where();
        r.read = rx->watch().packets_read();
        r.wrong = rx->watch().packets_wrong();
        r.not_read = p.sent - r.read;
        if (p.sent > 0) {
            const uint64_t bad = r.wrong + r.not_read;
            const logstat::Interval i = logstat::wilson95(bad, p.sent);
            r.per = static_cast<double>(bad) / static_cast<double>(p.sent);
            r.per_lo = i.lo;
            r.per_hi = i.hi;
        }
        p.receivers.push_back(r);
    }
    return p;
}

std::string progress_line(const Progress& p, const std::string& time) {
    std::string line = "sent " + std::to_string(p.sent);
    for (const Progress::Receiver& r : p.receivers) {
        line += " | " + (p.receivers.size() > 1 ? r.name + ": " : std::string()) + "read " +
                std::to_string(r.read) + ", not read " + std::to_string(r.not_read) + ", wrong " +
                std::to_string(r.wrong);
        if (p.sent > 0) {
            line += ", PER " + number_text("%.2e", r.per) + " [" + number_text("%.2e", r.per_lo) +
                    ", " + number_text("%.2e", r.per_hi) + "]";
        }
    }
    if (!time.empty()) {
        line += " | " + time;
    }
    return line;
}

Outcome run(const Settings& settings, Side& tx, const std::vector<Side*>& receivers,
            const volatile sig_atomic_t* interrupted, Observer& observer) {
    Sequence s(settings, tx, receivers, interrupted, observer);
    return s.run();
}

} // namespace linkrun
