// The bus log: the writer of run control and the reader of its frames.
#include "bus_log.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unistd.h>

namespace k2780sim {

// Turns each finished call into one text line, and later picks the SPI frames back out of such
// text. Writer and reader share only the line layout, so the " out=" and " in=" markers, the order
// of the first three fields and the time format must change on both sides together. An empty path
// means no log, even when a descriptor is given.
FILE* open_bus_log(const std::string& path, int fd) {
    if (path.empty()) {
        return nullptr;
    }
    FILE* log = fd >= 0 ? fdopen(fd, "w") : fopen(path.c_str(), "w");
    if (!log) {
        const std::string text =
            "sim: cannot write the bus log " + path + ": " + strerror(errno) + "\n";
        fputs(text.c_str(), stderr);
        // _exit flushes no stdio buffers; the message still gets out because stderr is unbuffered.
        _exit(kExitScenario);
    }
    fprintf(log, "# k2780 simulated bus log: call number, virtual time (us), call, bytes out, "
                 "bytes in\n");
    return log;
}

void bus_log_write(FILE* log, const Call& call, uint64_t ns) {
    // The %03u keeps leading zeros in the nanosecond part: 1234005 ns is written as 1234.005.
    fprintf(log, "%lu %llu.%03u %s", call.number, static_cast<unsigned long long>(ns / 1000),
            static_cast<unsigned>(ns % 1000), call.name.c_str());
    for (long a : call.args) {
        fprintf(log, " %ld", a);
    }
    if (!call.out.empty()) {
        fprintf(log, " out=%s in=%s", hex(call.out).c_str(), hex(call.in).c_str());
    }
    if (call.has_result) {
        fprintf(log, " -> %ld", call.result);
    }
    if (!call.text.empty()) {
        fprintf(log, " %s", call.text.c_str());
    }
    fputc('\n', log);
}

namespace {

// Two-digit hexadecimal words, up to the first word that is not one.
std::vector<unsigned> parse_hex(const std::string& s) {
    std::vector<unsigned> v;
    std::istringstream in(s);
    std::string w;
    while (in >> w && w.size() == 2 && isxdigit(static_cast<unsigned char>(w[0])) &&
           isxdigit(static_cast<unsigned char>(w[1]))) {
        v.push_back(static_cast<unsigned>(std::stoul(w, nullptr, 16)));
    }
    return v;
}

// "1234.560" (microseconds, three decimals) as nanoseconds.
uint64_t microseconds_to_ns(const std::string& s) {
    const size_t dot = s.find('.');
    uint64_t ns = std::strtoull(s.c_str(), nullptr, 10) * 1000;
    if (dot != std::string::npos) {
        std::string frac = s.substr(dot + 1, 3);
        // Padding on the right makes the digits count as nanoseconds: ".5" becomes "500", so 500
        // ns.
        frac.resize(3, '0');
        ns += std::strtoull(frac.c_str(), nullptr, 10);
    }
    return ns;
}

} // namespace

std::vector<LoggedFrame> read_bus_log_frames(const std::string& text) {
    std::istringstream log(text);
    std::vector<LoggedFrame> frames;
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream in(line);
        std::string number, time, call;
        in >> number >> time >> call;
        // Notes drop out here: in "# k2780 simulated ..." the third word does not start with spi_.
        if (call.rfind("spi_", 0) != 0) {
            continue;
        }
        const size_t out_at = line.find(" out="), in_at = line.find(" in=");
        // Setup calls such as spi_begin pass the prefix test but carry no bytes.
        if (out_at == std::string::npos || in_at == std::string::npos) {
            continue;
        }
        LoggedFrame f;
        f.call = call;
        f.ns = microseconds_to_ns(time);
        f.out = parse_hex(line.substr(out_at + 5, in_at - out_at - 5));
        // Parsing stops by itself at a following "->", which is not hexadecimal.
        f.in = parse_hex(line.substr(in_at + 4));
        frames.push_back(f);
    }
    return frames;
}

} // namespace k2780sim
