/*
 * Turns the bus log of a simulated run into SPI frames and puts each frame into words. read_frames
 * keeps the order of the log, and describe looks at one frame by itself, so neither keeps state
 * between calls. The call and the first byte sent choose the wording.
 */
#include "bus_log.h"

#include "host/temp_dir.h"
#include "testkit/hex.h"

#include <utility>

namespace campaign {

using testkit::hex_byte;

// The simulation's own reader of its bus log.
std::vector<Frame> read_frames(const std::string& bus_log_path) {
    std::vector<Frame> frames;
    for (Frame& f : k2780sim::read_bus_log_frames(k2780host::read_file(bus_log_path))) {
        // The prefix test takes both spi_transfer and spi_transfern; anything else in the log is
        // dropped.
        if (f.call.rfind("spi_transfer", 0) == 0 || f.call == "spi_writenb") {
            frames.push_back(std::move(f));
        }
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
            // The mask strips the read bit, so 0x42 is shown as register 0x02; the value is the
            // second byte received, or 0 without one.
            return "read " + hex_byte(c & 0x3F) + " (" + hex_byte(f.in.size() > 1 ? f.in[1] : 0) +
                   ")";
        }
    }
    return f.call + " of " + std::to_string(f.out.size()) + " bytes";
}

} // namespace campaign
