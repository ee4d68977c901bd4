// Checks the output of a long simulated run as it streams by, without
// keeping it: every line in one of the program's formats and of its role,
// every packet line of the receiver in order (1 .. 65535, 0, 1, ...), 64
// byte lines before each, or the transmitter's packet lines; and the
// memory of the running program (VmRSS, VmHWM from /proc/PID/status) at 5%,
// 50% and 99% of the packets.
//
// k2780-soak-check --rx|--tx --packets N [--pid PID] < program output
// Prints one report line per memory sample and a last line "soak-check: ...";
// exit status 0 when every line was as due.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "host/line_format.h"

namespace {

struct Memory {
    long rss_kb = -1, hwm_kb = -1;
};

Memory read_memory(long pid) {
    Memory m;
    if (pid <= 0) {
        return m;
    }
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        return m;
    }
    char line[256];
    while (fgets(line, sizeof line, f)) {
        sscanf(line, "VmRSS: %ld", &m.rss_kb);
        sscanf(line, "VmHWM: %ld", &m.hwm_kb);
    }
    fclose(f);
    return m;
}

// CPU time of a process so far, in seconds (utime + stime of /proc/PID/stat).
double read_cpu_seconds(long pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        return -1;
    }
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    // Fields after the command name, which is in parentheses.
    const char* p = strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (!p ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
        return -1;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char** argv) {
    bool rx = true;
    unsigned long long want = 0;
    long pid = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--rx")) {
            rx = true;
        } else if (!strcmp(argv[i], "--tx")) {
            rx = false;
        } else if (!strcmp(argv[i], "--packets") && i + 1 < argc) {
            want = strtoull(argv[++i], nullptr, 10);
        } else if (!strcmp(argv[i], "--pid") && i + 1 < argc) {
            pid = strtol(argv[++i], nullptr, 10);
        } else {
            fprintf(stderr, "usage: k2780-soak-check --rx|--tx --packets N [--pid PID]\n");
            return 2;
        }
    }
    const unsigned long long marks[3] = {want / 20, want / 2, want - want / 100};
    unsigned next_mark = 0;
    Memory first, last;
    double program_cpu = -1;

    unsigned long long packets = 0, lines = 0, faults = 0;
    unsigned bytes_in_packet = 0;
    static char buf[1 << 20];
    std::string carry;
    size_t have = 0;
    auto fault = [&](const char* what, const char* p, size_t n) {
        if (faults++ < 10) {
            fprintf(stderr, "soak-check: line %llu: %s: \"%.*s\"\n", lines, what,
                    static_cast<int>(n < 120 ? n : 120), p);
        }
    };
    const line_format::Role own = rx ? line_format::Role::Rx : line_format::Role::Tx;
    auto line = [&](const char* p, size_t n) {
        lines++;
        const line_format::Line l = line_format::classify(std::string_view(p, n));
        if (l.kind == line_format::LineKind::Unknown || l.cut || l.glued != 0) {
            fault("line in no known format", p, n);
            return;
        }
        const line_format::Role role = line_format::role_of(l);
        if (role != line_format::Role::Unknown && role != own) {
            fault("line of the other role", p, n);
            return;
        }
        if (l.kind == line_format::LineKind::RxByte) {
            bytes_in_packet++;
            return;
        }
        if (l.kind ==
            (rx ? line_format::LineKind::RxFinished : line_format::LineKind::TxFinished)) {
            packets++;
        } else {
            return;
        }
        if (rx) {
            if (l.count != (packets & line_format::kMaxRxCount)) {
                fault("packet count out of order", p, n);
            }
            if (bytes_in_packet != 64) {
                fault("packet without its 64 byte lines", p, n);
            }
            bytes_in_packet = 0;
        }
        while (next_mark < 3 && packets >= marks[next_mark]) {
            Memory m = read_memory(pid);
            if (next_mark == 0) {
                first = m;
            }
            last = m;
            if (next_mark == 2) {
                program_cpu = read_cpu_seconds(pid);
            }
            printf("soak-check: at packet %llu (%d%%): VmRSS %ld kB, VmHWM %ld kB\n", packets,
                   next_mark == 0   ? 5
                   : next_mark == 1 ? 50
                                    : 99,
                   m.rss_kb, m.hwm_kb);
            fflush(stdout);
            next_mark++;
        }
    };
    // The program writes a line at a time: a big pipe and a short nap after
    // a short read let its lines gather, so that a read takes many of them.
#ifdef F_SETPIPE_SZ
    (void)fcntl(0, F_SETPIPE_SZ, 1 << 20);
#endif
    for (;;) {
        ssize_t n = read(0, buf + have, sizeof buf - have);
        if (n > 0 && n < (1 << 16)) {
            timespec nap = {0, 2000000};
            nanosleep(&nap, nullptr);
        }
        if (n <= 0) {
            break;
        }
        size_t len = have + static_cast<size_t>(n);
        size_t at = 0;
        for (const char* nl; (nl = static_cast<const char*>(memchr(buf + at, '\n', len - at)));) {
            line(buf + at, static_cast<size_t>(nl - (buf + at)));
            at = static_cast<size_t>(nl - buf) + 1;
        }
        have = len - at;
        if (have == sizeof buf) {
            fault("line longer than 1 MiB", buf, have);
            have = 0;
        }
        memmove(buf, buf + at, have);
    }
    if (have > 0) {
        fault("unfinished last line", buf, have);
    }
    if (want && packets != want) {
        fprintf(stderr, "soak-check: %llu packets, %llu due\n", packets, want);
        faults++;
    }
    const long growth = first.hwm_kb >= 0 && last.hwm_kb >= 0 ? last.hwm_kb - first.hwm_kb : 0;
    rusage self;
    getrusage(RUSAGE_SELF, &self);
    const double own_cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                           static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    printf("soak-check: CPU of this checker %.2f s, of the program up to 99%% %.2f s\n", own_cpu,
           program_cpu);
    printf("soak-check: %s %llu packets, %llu lines, %llu faults, peak memory growth %ld kB\n",
           rx ? "rx" : "tx", packets, lines, faults, growth);
    return faults == 0 ? 0 : 1;
}
