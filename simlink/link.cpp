#include "link.h"
#include "live.h"

#include "host/line_format.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace simlink {

namespace {

using k2780host::Clock;

constexpr std::chrono::seconds kStopGrace{5};
constexpr std::chrono::milliseconds kStep{5};

// The receiver's standard output on its way to the log (and to the live
// status line): every line is written out as it comes and counted.
class LogFollower {
  public:
    LogFollower(int log_fd, int live_fd) : log_fd_(log_fd), live_fd_(live_fd) {}

    // Takes what the receiver printed until the deadline.
    void take(k2780host::Process& rx, Clock::time_point deadline) {
        std::string line;
        while (rx.next_line(&line, deadline)) {
            line.push_back('\n');
            put(line);
            line.pop_back();
            if (line.compare(0, line_format::kRxFinishedText.size(),
                             line_format::kRxFinishedText) == 0) {
                packets_++;
            }
            if (Clock::now() >= deadline) {
                break;
            }
        }
    }
    // Bytes after the last newline once the receiver has ended.
    void finish(k2780host::Process& rx) {
        put(rx.unterminated_tail());
    }
    unsigned long packets() const {
        return packets_;
    }
    bool failed() const {
        return failed_;
    }

  private:
    void put(const std::string& text) {
        for (int fd : {log_fd_, live_fd_}) {
            const char* p = text.data();
            std::size_t left = text.size();
            while (fd >= 0 && left > 0) {
                const ssize_t n = write(fd, p, left);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    failed_ = failed_ || fd == log_fd_;
                    break;
                }
                p += n;
                left -= static_cast<std::size_t>(n);
            }
        }
    }

    int log_fd_, live_fd_;
    unsigned long packets_ = 0;
    bool failed_ = false;
};

// Asks a side to end (its simulation then ends the run with its summary),
// taking the receiver's output meanwhile; kills it after the grace time.
void stop(k2780host::Process& side, k2780host::Process& rx, LogFollower& follower) {
    side.signal(SIGTERM);
    const auto deadline = Clock::now() + kStopGrace;
    while (side.running() && Clock::now() < deadline) {
        follower.take(rx, Clock::now() + kStep);
        if (&side != &rx && !rx.running()) {
            std::this_thread::sleep_for(kStep);
        }
    }
    if (side.running()) {
        side.kill();
    }
}

SideResult result_of(k2780host::Process& p) {
    SideResult r;
    r.status = p.wait(Clock::now() + kStopGrace);
    r.err = p.stderr_text();
    r.summary = k2780host::parse_sim_summary(r.err);
    return r;
}

// How far the run is, for the status line: packets read, of the packets
// asked for or of a run of so many seconds.
std::string progress(const Options& o, unsigned long read) {
    if (o.packets > 0) {
        return std::to_string(std::min(read, o.packets)) + " of " + std::to_string(o.packets) +
               " packets";
    }
    return std::to_string(read) + " packets read of a run of " + [&] {
        char text[32];
        snprintf(text, sizeof text, "%g s", o.seconds);
        return std::string(text);
    }();
}

std::string status_text(int status) {
    return "exit status " + std::to_string(status);
}

} // namespace

LinkResult run_link(const LinkSetup& setup, const SideStarter& starter,
                    const volatile sig_atomic_t* interrupted) {
    const Options& o = setup.options;
    LinkResult result;
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int log_fd = open(setup.rx_log.c_str(), flags, 0644);
    if (log_fd < 0) {
        result.failure = "cannot write " + setup.rx_log + ": " + strerror(errno);
        return result;
    }
    // The receiver's log also goes through k2780-logstat --live for the
    // status line.
    std::unique_ptr<LiveLine> live;
    if (o.live) {
        live = std::make_unique<LiveLine>(setup.logstat, setup.tx_log);
    }
    const int live_fd = live ? live->input_fd() : -1;
    LogFollower follower(log_fd, live_fd);

    SideSetup side;
    side.air = setup.work_dir + "/air";
    side.bitrate = o.bitrate;
    side.ber = o.ber;
    side.loss = o.loss;
    side.burst = o.burst;
    side.seed = o.seed;
    side.board = o.board;
    side.real_time = o.real_time;
    side.work_dir = setup.work_dir;
    side.err = k2780host::Stream::pipe();

    // The two sides meet on the air at their first call and start their
    // virtual clocks there; each ends by itself, in virtual time: the
    // transmitter at --seconds (or when the receiver has read --packets and
    // asks it to), then the receiver, once the transmitter has left.
    std::string error;
    side.role = Role::Receiver;
    side.packets = o.packets;
    side.out = k2780host::Stream::pipe();
    const k2780host::Command rx_command = starter.command(side, &error);
    side.role = Role::Transmitter;
    side.packets = 0;
    side.seconds = o.packets > 0 ? 0 : o.seconds;
    side.out = k2780host::Stream::file(setup.tx_log);
    const k2780host::Command tx_command =
        error.empty() ? starter.command(side, &error) : k2780host::Command{};
    if (!error.empty()) {
        result.failure = error;
        close(log_fd);
        return result;
    }
    k2780host::Process rx(rx_command);
    k2780host::Process tx(tx_command);

    // The wall clock only gives up on a run that does not end.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(o.timeout));
    if (!rx.started() || !tx.started()) {
        result.failure = !rx.started() ? rx.error() : tx.error();
    }
    while (result.failure.empty() && rx.running()) {
        follower.take(rx, Clock::now() + kStep);
        if (*interrupted) {
            break;
        }
        if (Clock::now() >= deadline) {
            result.failure = "the run did not end within --timeout";
        }
        if (live) {
            live->update(follower.packets(), progress(o, follower.packets()));
        }
    }
    // Interrupted or out of time: the transmitter first, then the receiver.
    if (tx.started() && tx.running() && (!result.failure.empty() || *interrupted)) {
        stop(tx, rx, follower);
    }
    if (rx.started()) {
        if (rx.running()) {
            stop(rx, rx, follower);
        }
        // What it wrote last, to the end.
        follower.take(rx, Clock::now() + kStopGrace);
        result.rx = result_of(rx);
        follower.finish(rx);
    }
    if (tx.started()) {
        if (tx.running()) {
            stop(tx, rx, follower);
        }
        result.tx = result_of(tx);
    }
    if (live) {
        live->finish();
    }
    close(log_fd);
    result.packets_read = follower.packets();

    if (follower.failed() && result.failure.empty()) {
        result.failure = "cannot write " + setup.rx_log;
    }
    const std::string rx_end = result.rx.summary.end();
    const std::string tx_end = result.tx.summary.end();
    if (!result.failure.empty()) {
        // Said already.
    } else if (rx_end.empty()) {
        result.failure = "the receiver gave no summary (" + status_text(result.rx.status) + ")";
    } else if (tx_end.empty()) {
        result.failure = "the transmitter gave no summary (" + status_text(result.tx.status) + ")";
    } else if (rx_end != "peer" && !*interrupted) {
        result.failure = "the receiver's run ended with end=" + rx_end;
    } else if (tx_end != (o.packets > 0 ? "peer" : "seconds") && !*interrupted) {
        result.failure = "the transmitter's run ended with end=" + tx_end;
    } else if (result.rx.summary.number("packets_received", 0) == 0) {
        result.failure = "the receiver got no packets";
    }
    return result;
}

} // namespace simlink
