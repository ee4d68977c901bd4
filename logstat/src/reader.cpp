/*
 * Opens the inputs as descriptors and pumps one at a time from read() through an optional copy to
 * standard output and an optional decompressor into the parser. The names go through open_inputs
 * first, and read_input then takes one opened Input per call, fills in its times and compression,
 * and closes it at a normal end unless it is standard input. The signal handler and the read loop
 * share one flag, which nothing here resets. The read buffer and the time of the last status line
 * are static, so two reads must not run at once.
 */
#include "reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "decompress.h"
#include "live.h"

namespace logstat {

namespace {

// Large enough to make reads rare, small enough that the copy out of the
// page cache stays in the CPU cache: bigger buffers measured slower.
constexpr std::size_t kReadBuffer = 64 << 10;
constexpr long long kStatusIntervalNs = 250'000'000; // four updates a second at most

// Stays set once raised: a later read_input call skips its loop and returns Interrupted.
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
    g_interrupted = 1;
}

// The monotonic clock, so that setting the system's time during a run does not bend the elapsed
// times.
long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A write may take fewer bytes than it is given, so the loop goes on from where it stopped. On
// failure errno is left for the caller's message.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

bool open_inputs(const std::vector<std::string>& names, std::vector<Input>& inputs,
                 std::string& error) {
    for (const std::string& n : names) {
        if (n == "-") {
            Input in;
            in.name = "-";
            in.fd = STDIN_FILENO;
            struct stat st;
            if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
                in.mtime = static_cast<long long>(st.st_mtime);
            }
            inputs.push_back(in);
            continue;
        }
        int fd = ::open(n.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot read " + n + ": " + std::strerror(errno);
            return false;
        }
        Input in;
        in.name = n;
        in.fd = fd;
        struct stat st;
        if (fstat(fd, &st) == 0) {
            // Opening a directory for reading succeeds and only read() would fail, so it is turned
            // away here, before any input is read.
            if (S_ISDIR(st.st_mode)) {
                error = "cannot read " + n + ": " + std::strerror(EISDIR);
                ::close(fd);
                return false;
            }
            if (S_ISREG(st.st_mode)) {
                // Advice to the kernel's read-ahead; the result is ignored because reading works
                // the same without it.
                posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
                in.mtime = static_cast<long long>(st.st_mtime);
            }
        }
        inputs.push_back(in);
    }
    return true;
}

void catch_interrupts() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocked read returns at Ctrl-C
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

ReadEnd read_input(Input& in, Parser& parser, const ReadOptions& o, std::string& error) {
    static std::unique_ptr<char[]> buf(new char[kReadBuffer]);
    // Static, so that the limit on updates holds across inputs as well.
    static long long last_status = 0;
    ReadEnd end = ReadEnd::Done;
    const long long start = now_ns();
    LiveLine live;
    auto show_status = [&](long long t) {
        last_status = t;
        std::string text =
            live.line(live_figures(parser.summary(), static_cast<double>(t - start) * 1e-9));
        // Within one line of the terminal, or the carriage return cannot take it back.
        winsize ws{};
        // On 80 columns a text of 80 bytes or more is cut to 79. Where the width cannot be had,
        // the text stays whole.
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 &&
            text.size() >= ws.ws_col) {
            text.resize(ws.ws_col - 1);
        }
        // The escape sequence erases to the end of the line, which removes the tail of a longer
        // line shown before.
        const std::string line = "\r" + text + "\x1b[K";
        write_all(STDERR_FILENO, line.data(), line.size());
    };
    in.started = static_cast<long long>(std::time(nullptr));
    // The first bytes tell whether the input is compressed.
    std::string head;
    bool decided = false;
    std::unique_ptr<Decompressor> decoder;
    const Decompressor::Output to_parser = [&](const char* p, std::size_t n) { parser.feed(p, n); };
    auto decide = [&] {
        const Compression c =
            detect_compression(reinterpret_cast<const unsigned char*>(head.data()), head.size());
        in.compression = to_string(c);
        if (c != Compression::None) {
            decoder = std::make_unique<Decompressor>(c);
        }
        decided = true;
    };
    // Returns false with error set when the decoder refuses the bytes; plain text goes straight to
    // the parser.
    auto take = [&](const char* p, std::size_t n) {
        if (!decoder) {
            parser.feed(p, n);
            return true;
        }
        std::string why;
        if (!decoder->decode(p, n, to_parser, why)) {
            error = "cannot read " + in.shown() + ": " + why;
            return false;
        }
        return true;
    };
    while (!g_interrupted) {
        if (o.status) {
            // The line keeps its clock going while nothing comes.
            pollfd p = {in.fd, POLLIN, 0};
            // Waits 250 ms at most. A result of 0 means nothing came, so the line is redrawn and
            // the wait starts again without a read that would block.
            if (poll(&p, 1, static_cast<int>(kStatusIntervalNs / 1'000'000)) == 0) {
                show_status(now_ns());
                continue;
            }
        }
        ssize_t n = ::read(in.fd, buf.get(), kReadBuffer);
        if (n < 0) {
            // Back to the loop's condition, which ends the loop if the signal was Ctrl-C and reads
            // again if it was another.
            if (errno == EINTR) {
                continue;
            }
            error = "cannot read " + in.name + ": " + std::strerror(errno);
            return ReadEnd::Failed;
        }
        if (n == 0) {
            break;
        }
        // The copy is made before decompression, so a compressed input is passed through still
        // compressed.
        if (o.tee && !write_all(STDOUT_FILENO, buf.get(), static_cast<std::size_t>(n))) {
            error = std::string("cannot write standard output: ") + std::strerror(errno);
            return ReadEnd::Failed;
        }
        const long long t = now_ns();
        // Set before the parser sees the block, since its packets are stamped while it is fed.
        // Packets that arrive in one block share one time.
        if (o.clock) {
            o.clock->set_time(static_cast<double>(t - start) * 1e-9);
        }
        if (!decided) {
            // A pipe may deliver less than kMagicBytes at first. Bytes are held back until there
            // are enough to tell the format, then fed in one piece.
            head.append(buf.get(), static_cast<std::size_t>(n));
            if (head.size() < kMagicBytes) {
                continue;
            }
            decide();
            if (!take(head.data(), head.size())) {
                return ReadEnd::Failed;
            }
        } else if (!take(buf.get(), static_cast<std::size_t>(n))) {
            return ReadEnd::Failed;
        }
        if (o.status) {
            if (t - last_status >= kStatusIntervalNs) {
                show_status(t);
            }
        }
    }
    // The input ended before kMagicBytes came: the format is judged from what there is, and the
    // held bytes still reach the parser.
    if (!decided && !head.empty()) {
        decide();
        if (!take(head.data(), head.size())) {
            return ReadEnd::Failed;
        }
    }
    // Skipped after an interrupt, where a stream that stops midway is expected and deserves no
    // message.
    if (decoder && !g_interrupted) {
        std::string why;
        if (!decoder->finish(to_parser, why)) {
            // Read up to there, as a log cut short is.
            std::fprintf(stderr, "k2780-logstat: %s: %s; read up to there\n", in.shown().c_str(),
                         why.c_str());
        }
    }
    in.ended = static_cast<long long>(std::time(nullptr));
    // Reached after an interrupt too, so that a live run's last figures are complete; the Failed
    // returns above do not come here.
    parser.end_of_file();
    if (in.fd != STDIN_FILENO) {
        ::close(in.fd);
    }
    if (g_interrupted) {
        end = ReadEnd::Interrupted;
    }
    return end;
}

void clear_status() {
    write_all(STDERR_FILENO, "\r\x1b[K", 4);
}

} // namespace logstat
