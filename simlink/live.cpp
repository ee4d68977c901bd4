/*
 * Combines the status text of a k2780-logstat child with a count of the transmitter's packets into
 * one line on the terminal. The constructor gives the child a pipe for input and a pseudo-terminal
 * for its drawing; the receiver's log goes into the pipe through input_fd(). Each update() drains
 * the pseudo-terminal, counts new lines in the transmitter's log and redraws if enough time has
 * passed. finish() takes it all down, and input_fd_ at -1 marks an object that is not live.
 */
#include "live.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace simlink {

namespace {

constexpr std::chrono::milliseconds kDrawEvery{200};
const std::string kClearToEnd = "\x1b[K";
const std::string kSentLine = "Finish TX ";

// Carries on after a partial write or an interrupting signal. On another error the rest of the
// text is dropped, as it is only for display.
void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

LiveLine::LiveLine(const std::string& logstat, const std::string& tx_log) : tx_log_(tx_log) {
    if (!isatty(STDERR_FILENO)) {
        return;
    }
    // k2780-logstat draws its line only on a terminal: it gets one of its
    // own, whose other end this process reads.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Every early return closes what was opened so far and leaves input_fd_ at -1, which makes
    // update() do nothing.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) {
            close(master);
        }
        return;
    }
    const char* slave_name = ptsname(master);
    const int slave = slave_name ? open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    int pipe_fds[2];
    if (slave < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) {
        close(master);
        if (slave >= 0) {
            close(slave);
        }
        return;
    }
    // Non-blocking, so that draining the terminal returns at once when the child has drawn nothing
    // new.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    k2780host::Command c = k2780host::program(logstat, {"--live", "-o", "/dev/null"});
    c.in = k2780host::Stream::descriptor(pipe_fds[0]);
    c.out = k2780host::Stream::null();
    c.err = k2780host::Stream::descriptor(slave);
    logstat_ = std::make_unique<k2780host::Process>(c);
    // The child has these ends now. The parent's copies are closed, and the ends it keeps are
    // close-on-exec, so the child does not hold its own input open.
    close(pipe_fds[0]);
    close(slave);
    if (!logstat_->started()) {
        close(pipe_fds[1]);
        close(master);
        logstat_.reset();
        return;
    }
    // Set only once the child runs, so a half-built object never looks live.
    input_fd_ = pipe_fds[1];
    pty_fd_ = master;
}

LiveLine::~LiveLine() {
    finish();
}

// k2780-logstat's output on its terminal: status lines, each "\r" TEXT
// "\x1b[K"; anything else it says (a warning) is passed on whole.
void LiveLine::take_logstat_output() {
    char buf[4096];
    while (pty_fd_ >= 0) {
        const ssize_t n = read(pty_fd_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    // Splits at "\r" or "\n" and keeps an unfinished tail for the next call. From "\rA\x1b[K\rB"
    // the status becomes "A" and "B" stays pending. The empty pieces between separators are
    // skipped.
    std::size_t at = 0;
    while (true) {
        const std::size_t end = pending_.find_first_of("\r\n", at);
        if (end == std::string::npos) {
            break;
        }
        std::string piece = pending_.substr(at, end - at);
        if (piece.size() >= kClearToEnd.size() &&
            piece.compare(piece.size() - kClearToEnd.size(), kClearToEnd.size(), kClearToEnd) ==
                0) {
            piece.erase(piece.size() - kClearToEnd.size());
            if (!piece.empty()) {
                logstat_line_ = piece;
            }
        } else if (!piece.empty()) {
            write_all(STDERR_FILENO, "\r" + kClearToEnd + piece + "\n");
            // The message took the place of the status line, so the next draw need not wait for
            // kDrawEvery.
            drawn_ = false;
        }
        at = end + 1;
    }
    pending_.erase(0, at);
    // A status line not yet followed by "\r": complete once it has its end.
    if (pending_.size() >= kClearToEnd.size() &&
        pending_.compare(pending_.size() - kClearToEnd.size(), kClearToEnd.size(), kClearToEnd) ==
            0) {
        logstat_line_ = pending_.substr(0, pending_.size() - kClearToEnd.size());
        pending_.clear();
    }
}

// The transmitter's packet lines so far, read from its log as it grows.
unsigned long LiveLine::sent() {
    // Tried again at each call until the log exists. The descriptor then stays open, so each call
    // reads on from where the last one stopped.
    if (tx_fd_ < 0) {
        tx_fd_ = open(tx_log_.c_str(), O_RDONLY | O_CLOEXEC);
    }
    char buf[65536];
    while (tx_fd_ >= 0) {
        const ssize_t n = read(tx_fd_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            // A packet line is told by its start; the log is line by line.
            if (at_line_start_ && i + static_cast<ssize_t>(kSentLine.size()) <= n &&
                std::memcmp(buf + i, kSentLine.data(), kSentLine.size()) == 0) {
                sent_++;
            }
            // Kept between reads, so a packet line at the very start of a buffer still counts. The
            // same text in the middle of a line does not.
            at_line_start_ = buf[i] == '\n';
        }
    }
    return sent_;
}

void LiveLine::update(unsigned long read, const std::string& progress) {
    if (input_fd_ < 0) {
        return;
    }
    // Done before the time check, so the child's terminal is drained at each update and does not
    // fill up between draws.
    take_logstat_output();
    const auto now = k2780host::Clock::now();
    if (drawn_ && now - last_draw_ < kDrawEvery) {
        return;
    }
    last_draw_ = now;
    const unsigned long s = sent();
    std::string line = logstat_line_.empty() ? "" : logstat_line_ + " | ";
    // Guards the unsigned subtraction: 120 sent and 118 read give 2 not read, while 118 sent and
    // 120 read give 0, not a huge number.
    line += "sent " + std::to_string(s) + ", not read " + std::to_string(s > read ? s - read : 0) +
            " | " + progress;
    write_all(STDERR_FILENO, "\r" + line + kClearToEnd);
    drawn_ = true;
}

// The order matters: closing the pipe lets the child see the end of its input, then it gets up to
// five seconds to end, and only then does its terminal go. Each step resets what it released, so
// the destructor may call this again.
void LiveLine::finish() {
    if (input_fd_ >= 0) {
        close(input_fd_);
        input_fd_ = -1;
    }
    if (logstat_) {
        logstat_->wait(k2780host::Clock::now() + std::chrono::seconds(5));
        logstat_.reset();
    }
    if (pty_fd_ >= 0) {
        close(pty_fd_);
        pty_fd_ = -1;
        write_all(STDERR_FILENO, "\r" + kClearToEnd);
    }
    if (tx_fd_ >= 0) {
        close(tx_fd_);
        tx_fd_ = -1;
    }
}

} // namespace simlink
