// The capture's bounds: which frames and busy-line edges of a run it holds.
// (That its bytes decode as the bus log's is vpi/tests/capture_test.cpp.)
#include "spi_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using k2780sim::CaptureBounds;
using k2780sim::SpiCapture;

// Answers every byte with its complement.
class Echo final : public k2780sim::SpiDevice {
  public:
    void set_cs(bool selected) override {
        edges += selected ? "v" : "^";
    }
    uint8_t transfer(uint8_t mosi) override {
        return static_cast<uint8_t>(~mosi);
    }
    std::string edges;
};

// What the VCD holds of one line: "TIME:LEVEL" at each of its changes.
std::string changes(const std::string& vcd, char id) {
    std::istringstream in(vcd);
    std::string line, out, time;
    bool body = false;
    while (std::getline(in, line)) {
        if (line == "$enddefinitions $end") {
            body = true;
        } else if (body && !line.empty() && line[0] == '#') {
            time = line.substr(1);
        } else if (body && line.size() == 2 && line[1] == id) {
            out += (out.empty() ? "" : " ") + time + ":" + line[0];
        }
    }
    return out;
}

struct Frame {
    uint64_t at_ns;
    unsigned bytes;
};

struct BoundsCase {
    const char* what;
    CaptureBounds bounds;
    std::vector<Frame> frames;
    std::vector<std::pair<uint64_t, bool>> busy; // reads that found a new level, in time order
    uint64_t end_ns;
    const char* cs; // changes of CS (after its first value, "0:1")
    const char* busy_changes;
};

constexpr uint64_t kSclk = 640;       // a Pi 3 at the divider 256
constexpr uint64_t kByte = 9 * kSclk; // with the idle clock

const BoundsCase kCases[] = {
    {"the first frames",
     {0, 0, 2},
     {{1000, 1}, {20000, 2}, {40000, 1}},
     {},
     50000,
     "0:1 1000:0 6760:1 20000:0 31520:1",
     "0:0"},
    {"a window: the frames that begin in it, whole, and the busy line as it was at its start",
     {10000, 20000, 0},
     {{2000, 1}, {9000, 2}, {15000, 1}, {29000, 2}, {45000, 1}},
     {{5000, true}, {22000, false}, {42000, true}},
     60000,
     "10000:1 15000:0 20760:1 29000:0 40520:1",
     "10000:1 22000:0"},
    {"a frame the run's end cuts short is released there",
     {0, 0, 0},
     {{1000, 2}},
     {},
     12000,
     "0:1 1000:0 12000:1",
     "0:0"},
};

TEST(Capture, HoldsTheFramesAndBusyEdgesWithinItsBounds) {
    for (const BoundsCase& c : kCases) {
        SCOPED_TRACE(c.what);
        char path[] = "/tmp/k2780-capture-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        Echo device;
        {
            SpiCapture capture(device, fdopen(fd, "w"), c.bounds, "test");
            size_t busy = 0;
            for (const Frame& f : c.frames) {
                while (busy < c.busy.size() && c.busy[busy].first < f.at_ns) {
                    capture.busy_line(c.busy[busy].first, c.busy[busy].second);
                    busy++;
                }
                capture.wire_time(f.at_ns, kSclk);
                capture.set_cs(true);
                for (unsigned i = 0; i < f.bytes; i++) {
                    capture.wire_time(f.at_ns + i * kByte, kSclk);
                    EXPECT_EQ(capture.transfer(0x5A), 0xA5); // the device still answers
                }
                const uint64_t end = f.at_ns + f.bytes * kByte;
                if (end > c.end_ns) {
                    break; // the run ends within the frame
                }
                capture.wire_time(end, kSclk);
                capture.set_cs(false);
            }
            for (; busy < c.busy.size(); busy++) {
                capture.busy_line(c.busy[busy].first, c.busy[busy].second);
            }
            capture.finish(c.end_ns);
        }
        std::ifstream file(path);
        const std::string vcd{std::istreambuf_iterator<char>(file), {}};
        unlink(path);
        EXPECT_EQ(changes(vcd, 'c'), c.cs) << vcd;
        EXPECT_EQ(changes(vcd, 'b'), c.busy_changes);
        // The device sees every frame, captured or not.
        EXPECT_EQ(std::count(device.edges.begin(), device.edges.end(), 'v'), c.frames.size());
    }
}

} // namespace
