// The logic analyser's capture read back by another tool: sigrok-cli's SPI
// decoder finds in the VCD the frames of the run's bus log, byte for byte,
// for both roles, both boards, the -sim programs and the virtual Pi; and
// k2780-sim-link's captures of its two sides.
#include "bus_log.h"
#include "host/process.h"
#include "host/temp_dir.h"
#include "launcher_run.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned>;

// The transfers sigrok-cli's SPI decoder finds in the capture, one
// direction ("mosi" or "miso") at a time, in order.
std::vector<Bytes> decoded(const std::string& vcd, const std::string& direction) {
    // Idle times compressed: the 1 ns steps of a run's quiet stretches
    // would otherwise all be samples.
    k2780host::Command c = k2780host::system_program(
        "sigrok-cli", {"-i", vcd, "-I", "vcd:compress=1000", "-P",
                       "spi:clk=sclk:mosi=mosi:miso=miso:cs=cs:cpol=0:cpha=0", "-A",
                       "spi=" + direction + "-transfer"});
    const k2780host::RunResult r = k2780host::run(c);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Bytes> transfers;
    for (const std::string& line : r.lines) {
        const size_t colon = line.find(": ");
        if (line.rfind("spi-1", 0) != 0 || colon == std::string::npos) {
            continue;
        }
        std::istringstream words(line.substr(colon + 2));
        Bytes b;
        std::string w;
        while (words >> w) {
            b.push_back(static_cast<unsigned>(std::stoul(w, nullptr, 16)));
        }
        transfers.push_back(b);
    }
    return transfers;
}

struct CapturedRun {
    const char* name;
    bool virtual_pi;
    bool transmitter;
};

const CapturedRun kRuns[] = {
    {"k2780-rx-sim", false, false},
    {"k2780-tx-sim", false, true},
    {"k2780-rx on the virtual Pi", true, false},
    {"k2780-tx on the virtual Pi", true, true},
};

TEST(Capture, SigrokDecodesTheBusLogsFramesFromIt) {
    ASSERT_FALSE(k2780host::find_in_path("sigrok-cli").empty())
        << "sigrok-cli is missing (Debian: sigrok-cli; scripts/deps.sh installs the test packages)";
    for (const char* board : {"pi3", "pi4"}) {
        for (const CapturedRun& run : kRuns) {
            SCOPED_TRACE(std::string(run.name) + ", " + board);
            k2780host::TempDir dir("k2780-capture");
            const std::string scenario =
                dir.write("run.scn", std::string("board = ") + board +
                                         "\nend.packets = 2\nbuslog = " + dir.file("bus.log") +
                                         "\ncapture = " + dir.file("run.vcd") + "\n");
            k2780host::Command c =
                run.virtual_pi
                    ? k2780vpitest::launcher(
                          {"--board", board, run.transmitter ? K2780_TX_HW : K2780_RX_HW})
                    : k2780host::program(run.transmitter ? K2780_TX_SIM : K2780_RX_SIM);
            c.scenario = scenario;
            const k2780host::RunResult r = k2780host::run(c);
            ASSERT_EQ(r.status, 0) << r.err;

            std::vector<k2780sim::LoggedFrame> logged =
                k2780sim::read_bus_log_frames(k2780host::read_file(dir.file("bus.log")));
            ASSERT_GT(logged.size(), 200u); // a bring-up and two packets
            const std::vector<Bytes> mosi = decoded(dir.file("run.vcd"), "mosi");
            const std::vector<Bytes> miso = decoded(dir.file("run.vcd"), "miso");
            ASSERT_EQ(mosi.size(), logged.size());
            ASSERT_EQ(miso.size(), logged.size());
            for (size_t i = 0; i < logged.size(); i++) {
                EXPECT_EQ(mosi[i], logged[i].out) << "frame " << i + 1;
                EXPECT_EQ(miso[i], logged[i].in) << "frame " << i + 1;
            }
        }
    }
}

// k2780-sim-link --capture: a capture of each side, the receiver reading
// packets from its FIFO, the transmitter loading its own.
TEST(Capture, SimLinkCapturesBothSides) {
    k2780host::TempDir dir("k2780-capture");
    const k2780host::RunResult r = k2780host::run(
        k2780host::program(K2780_SIM_LINK, {"--packets", "3", "--capture", dir.file("link")}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [side, fifo] : {std::pair<const char*, unsigned>{"rx", 0x45},
                                     std::pair<const char*, unsigned>{"tx", 0x05}}) {
        SCOPED_TRACE(side);
        const std::vector<Bytes> mosi =
            decoded(dir.file(std::string("link.") + side + ".vcd"), "mosi");
        ASSERT_GT(mosi.size(), 200u);
        unsigned fifo_frames = 0;
        for (const Bytes& frame : mosi) {
            fifo_frames += frame.size() == 65 && frame[0] == fifo;
        }
        EXPECT_GE(fifo_frames, 3u);
    }
}

} // namespace
