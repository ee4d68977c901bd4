#include "bus_log.h"

#include <fstream>
#include <sstream>

#include "testkit/hex.h"

namespace campaign {

namespace {

using testkit::hex_byte;

std::vector<unsigned> parse_hex(const std::string& s) {
    std::vector<unsigned> v;
    std::istringstream in(s);
    std::string w;
    while (in >> w) {
        v.push_back(static_cast<unsigned>(std::stoul(w, nullptr, 16)));
    }
    return v;
}

} // namespace

std::vector<Frame> read_frames(const std::string& bus_log_path) {
    std::ifstream log(bus_log_path);
    std::vector<Frame> frames;
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream in(line);
        std::string number, call;
        in >> number >> call;
        if (call.rfind("spi_transfer", 0) != 0 && call != "spi_writenb") {
            continue;
        }
        const size_t out_at = line.find(" out="), in_at = line.find(" in=");
        if (out_at == std::string::npos || in_at == std::string::npos) {
            continue;
        }
        Frame f;
        f.call = call;
        f.out = parse_hex(line.substr(out_at + 5, in_at - out_at - 5));
        f.in = parse_hex(line.substr(in_at + 4));
        frames.push_back(f);
    }
    return frames;
}

std::string describe(const Frame& f) {
    const unsigned c = f.out.empty() ? 0 : f.out[0];
    if (f.call == "spi_transfer") {
        return "strobe " + hex_byte(c);
    }
    if (f.call == "spi_writenb") {
        if (c == 0x06 && f.out.size() == 9) {
            return "identity write";
        }
        if (c == 0x05) {
            return "FIFO write (" + std::to_string(f.out.size() - 1) + " bytes)";
        }
        if (c == 0x03 && f.out.size() == 3) {
            return "FIFO length " + hex_byte(f.out[1]) + " " + hex_byte(f.out[2]);
        }
        if (f.out.size() == 2) {
            return hex_byte(c) + " <- " + hex_byte(f.out[1]);
        }
    }
    if (f.call == "spi_transfern") {
        if (c == 0x46) {
            return "identity read";
        }
        if (c == 0x7F) {
            return "trim block read";
        }
        if (c == 0x45) {
            return "FIFO read";
        }
        if (f.out.size() == 2) {
            return "read " + hex_byte(c & 0x3F) + " (" + hex_byte(f.in.size() > 1 ? f.in[1] : 0) +
                   ")";
        }
    }
    return f.call + " of " + std::to_string(f.out.size()) + " bytes";
}

} // namespace campaign
