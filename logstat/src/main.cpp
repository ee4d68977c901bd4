// k2780-logstat: reads a link test log (files or standard input) and tells
// what happened: bring-ups, resets, packets, error rates, where it ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_parser.h"
#include "report.h"

namespace {

// Large enough to make reads rare, small enough that the copy out of the
// page cache stays in the CPU cache: bigger buffers measured slower.
constexpr std::size_t kReadBuffer = 64 << 10;
constexpr long kStatusIntervalNs = 250'000'000; // four updates a second at most

volatile sig_atomic_t g_interrupted = 0;

void on_sigint(int) {
    g_interrupted = 1;
}

const char* const kUsage =
    "usage: k2780-logstat [options] [FILE...]\n"
    "Reads the log of a K2780 link test (receiver or transmitter) from the files\n"
    "given, or from standard input, and prints a summary.\n"
    "\n"
    "  --json            print the summary as one JSON object\n"
    "  --packets FILE    write one CSV row per received packet:\n"
    "                    packet,bringup,wrong_bytes,wrong_bits\n"
    "  --live            keep a status line on standard error (when it is a terminal)\n"
    "                    and print the summary at the end of input or on Ctrl-C\n"
    "  --tee             pass the log through unchanged to standard output; the\n"
    "                    summary then goes to standard error\n"
    "  -o, --output FILE write the summary to FILE\n"
    "  -h, --help        this text\n"
    "\n"
    "Exit status: 0 done, 1 bad usage, 2 an input could not be read or an output\n"
    "not written, 130 interrupted (--live; the summary is printed first).\n";

struct Input {
    std::string name;
    int fd;
};

class CsvSink : public logstat::PacketSink {
  public:
    explicit CsvSink(std::FILE* f) : f_(f) {
        std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
        std::fputs("packet,bringup,wrong_bytes,wrong_bits\n", f_);
    }
    void packet(const logstat::PacketRecord& r) override {
        std::fprintf(f_, "%llu,%llu,%u,%u\n", static_cast<unsigned long long>(r.number),
                     static_cast<unsigned long long>(r.bringup), r.wrong_bytes, r.wrong_bits);
    }

  private:
    std::FILE* f_;
};

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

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

int fail(const std::string& what) {
    std::fprintf(stderr, "k2780-logstat: %s\n", what.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool json = false, live = false, tee = false;
    std::string packets_path, output_path;
    std::vector<std::string> names;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](const char* opt) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "k2780-logstat: %s needs a file name\n%s", opt, kUsage);
                std::exit(1);
            }
            return argv[++i];
        };
        if (a == "--json") {
            json = true;
        } else if (a == "--live") {
            live = true;
        } else if (a == "--tee") {
            tee = true;
        } else if (a == "--packets") {
            packets_path = value("--packets");
        } else if (a == "-o" || a == "--output") {
            output_path = value("--output");
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--") {
            for (i++; i < argc; i++) {
                names.push_back(argv[i]);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "k2780-logstat: unknown option %s\n%s", a.c_str(), kUsage);
            return 1;
        } else {
            names.push_back(a);
        }
    }
    if (names.empty()) {
        names.push_back("-");
    }

    // Every input is opened before any is read: a wrong name fails at once.
    std::vector<Input> inputs;
    for (const std::string& n : names) {
        if (n == "-") {
            inputs.push_back({"-", STDIN_FILENO});
            continue;
        }
        int fd = ::open(n.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return fail("cannot read " + n + ": " + std::strerror(errno));
        }
        struct stat st;
        if (fstat(fd, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                return fail("cannot read " + n + ": " + std::strerror(EISDIR));
            }
            if (S_ISREG(st.st_mode)) {
                posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            }
        }
        inputs.push_back({n, fd});
    }

    std::FILE* packets_file = nullptr;
    std::unique_ptr<CsvSink> sink;
    if (!packets_path.empty()) {
        packets_file = std::fopen(packets_path.c_str(), "w");
        if (!packets_file) {
            return fail("cannot write " + packets_path + ": " + std::strerror(errno));
        }
        sink = std::make_unique<CsvSink>(packets_file);
    }
    std::FILE* out = tee ? stderr : stdout;
    if (!output_path.empty()) {
        out = std::fopen(output_path.c_str(), "w");
        if (!out) {
            return fail("cannot write " + output_path + ": " + std::strerror(errno));
        }
    }

    const bool status = live && isatty(STDERR_FILENO);
    if (live) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_sigint;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: a blocked read returns at Ctrl-C
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }

    logstat::Parser parser(sink.get());
    std::unique_ptr<char[]> buf(new char[kReadBuffer]);
    long long last_status = 0;
    int rc = 0;
    for (const Input& in : inputs) {
        for (;;) {
            if (g_interrupted) {
                break;
            }
            ssize_t n = ::read(in.fd, buf.get(), kReadBuffer);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail("cannot read " + in.name + ": " + std::strerror(errno));
            }
            if (n == 0) {
                break;
            }
            if (tee && !write_all(STDOUT_FILENO, buf.get(), static_cast<std::size_t>(n))) {
                return fail(std::string("cannot write standard output: ") + std::strerror(errno));
            }
            parser.feed(buf.get(), static_cast<std::size_t>(n));
            if (status) {
                const long long t = now_ns();
                if (t - last_status >= kStatusIntervalNs) {
                    last_status = t;
                    const std::string line =
                        "\r" + logstat::status_line(parser.summary()) + "\x1b[K";
                    write_all(STDERR_FILENO, line.data(), line.size());
                }
            }
        }
        parser.end_of_file();
        if (in.fd != STDIN_FILENO) {
            ::close(in.fd);
        }
        if (g_interrupted) {
            rc = 130;
            break;
        }
    }
    parser.finish();
    if (status) {
        write_all(STDERR_FILENO, "\r\x1b[K", 4);
    }

    std::vector<std::string> shown;
    for (const Input& in : inputs) {
        shown.push_back(in.name == "-" ? "(standard input)" : in.name);
    }
    const std::string text =
        json ? logstat::json_report(parser.summary(), shown)
                       .dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                   "\n"
             : logstat::text_report(parser.summary(), shown);
    std::fputs(text.c_str(), out);
    if (std::fflush(out) != 0 || (out != stdout && out != stderr && std::fclose(out) != 0)) {
        return fail("cannot write the summary: " + std::string(std::strerror(errno)));
    }
    if (packets_file && (std::fflush(packets_file) != 0 || std::fclose(packets_file) != 0)) {
        return fail("cannot write " + packets_path + ": " + std::strerror(errno));
    }
    return rc;
}
