// The virtual Pi run as users run it: k2780-virtual-pi with a program linked
// with the real bcm2835 library.
#include "host/process.h"
#include "host/sim_summary.h"
#include "host/temp_dir.h"
#include "launcher_run.h"
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

const char* const kBoards[] = {"pi3", "pi4"};

// The real-library programs: the build's own, or others (the arm64
// package's, see vpi/test-package.sh) named by K2780_VPI_RX_PROGRAM and
// K2780_VPI_TX_PROGRAM.
std::string program_or(const char* variable, const char* built) {
    const char* other = std::getenv(variable);
    return other != nullptr && *other != '\0' ? other : built;
}
const std::string kRxProgram = program_or("K2780_VPI_RX_PROGRAM", K2780_RX_HW);
const std::string kTxProgram = program_or("K2780_VPI_TX_PROGRAM", K2780_TX_HW);

struct Output {
    int status = -1;
    std::string out; // standard output, every byte
    std::string err;
};

// A run, its whole standard output as one text.
Output run_vpi(k2780host::Command command, const std::string& scenario = "") {
    command.scenario = scenario;
    const k2780host::RunResult r = k2780host::run(command);
    Output o;
    o.status = r.status;
    o.out = k2780vpitest::stdout_text(r);
    o.err = r.err;
    return o;
}

using k2780vpitest::launcher;

struct MisuseCase {
    const char* wrong;
    const char* pi3_reason; // part of the "sim: misuse:" line; null: as on pi4
    const char* pi4_reason;
};

const MisuseCase kMisuse[] = {
    {"mode1", nullptr, "a frame clocked with SPI0 in mode 1"},
    {"mode2", nullptr, "a frame clocked with SPI0 in mode 2"},
    {"cs1", nullptr, "a frame clocked on chip select 1"},
    {"cs_high", nullptr, "chip select 0 active high"},
    {"divider128", nullptr, "clock divided by 128 (CLK), the K2780 needs 256"},
    {"divider512", nullptr, "clock divided by 512 (CLK), the K2780 needs 256"},
    {"busy_output", nullptr, "GPIO 4 read while set as output"},
    {"busy_pull_up", "GPIO 4 read with pull up (set through GPPUD and GPPUDCLK0)",
     "GPIO 4 read with pull up (set through GPIO_PUP_PDN_CNTRL_REG0)"},
    // GPIO 4 comes out of reset pulled up.
    {"busy_no_pull", nullptr, "GPIO 4 read with pull up"},
    {"busy_other_board_pull", "GPIO 4 read with pull up (set through GPPUD and GPPUDCLK0)",
     "GPIO 4 read with pull up (set through GPIO_PUP_PDN_CNTRL_REG0)"},
    {"gpio7_input", nullptr, "GPIO 7 set as input, not in its SPI function (alt0)"},
    {"gpio8_input", nullptr, "GPIO 8 set as input, not in its SPI function (alt0)"},
    {"gpio9_input", nullptr, "GPIO 9 set as input, not in its SPI function (alt0)"},
    {"gpio10_input", nullptr, "GPIO 10 set as input, not in its SPI function (alt0)"},
    {"gpio11_input", nullptr, "GPIO 11 set as input, not in its SPI function (alt0)"},
    // bcm2835_spi_end gives the pins back to GPIO: the next frame has no bus.
    {"spi_end", nullptr, "a frame clocked with GPIO 7 set as input"},
    {"narrow_store", nullptr,
     "a 1-byte store to offset 0x204008 (SPI0 +0x008), the peripherals "
     "take 32-bit stores"},
    // A 64-bit load of CS reads the FIFO after it too, which is empty.
    {"wide_access", nullptr, "SPI0 FIFO read with the receive FIFO empty"},
};

TEST(VirtualPiMisuse, EachWrongSettingEndsTheRunWithItsReason) {
    for (const char* board : kBoards) {
        for (const auto& c : kMisuse) {
            SCOPED_TRACE(std::string(board) + " " + c.wrong);
            const auto r = run_vpi(launcher({"--board", board, K2780_VPI_MISUSE_PROGRAM, c.wrong}));
            EXPECT_EQ(r.status, 5) << r.err;
            const char* reason =
                std::string(board) == "pi3" && c.pi3_reason ? c.pi3_reason : c.pi4_reason;
            EXPECT_NE(r.err.find(std::string("sim: misuse: ")), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        }
    }
}

// The pull set on a Pi 3 without the datasheet's waits between the steps.
TEST(VirtualPiMisuse, APi3PullWithoutItsWaits) {
    const auto r = run_vpi(launcher({"--board", "pi3", K2780_VPI_MISUSE_PROGRAM, "pull_no_waits"}));
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("sim: misuse: GPPUDCLK0 set 100 ns after GPPUD was written, the chip "
                         "needs 150 cycles (600 ns)"),
              std::string::npos)
        << r.err;
}

TEST(VirtualPiMisuse, TheRightSetUpClocksItsFrame) {
    const struct {
        const char* how;
        const char* out;
    } kRight[] = {
        {"right", "busy line 0\nframe 00 00 00\n"},
        // CS after the set-up: its second byte clear (spi_begin cleared REN), its
        // upper half TXD, the transmit FIFO empty.
        {"narrow_access", "busy line 0\ncs 00 0004\nframe 00 00 00\n"},
        {"compiled_forms", "busy line 0\nforms ok\nframe 00 00 00\n"},
        {"patched_elsewhere", "busy line 0\nelsewhere ok\nframe 00 00 00\n"},
        {"own_segv_handler", "busy line 0\nframe 00 00 00\nown fault caught\n"},
        {"two_threads", "busy line 0\nthreads ok\nframe 00 00 00\n"},
    };
    for (const char* board : kBoards) {
        for (const auto& c : kRight) {
            SCOPED_TRACE(std::string(board) + " " + c.how);
            const auto r = run_vpi(launcher({"--board", board, K2780_VPI_MISUSE_PROGRAM, c.how}));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.out);
            EXPECT_NE(r.err.find("sim: end=exit status=0 "), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("sim: virtual Pi: the program sets its own SIGSEGV handler; the "
                                 "virtual Pi keeps its own") != std::string::npos,
                      std::string(c.how) == "own_segv_handler")
                << r.err;
        }
    }
}

// The forms program as gcc and clang build it at each optimisation level:
// whatever instructions they chose for its accesses are carried out.
TEST(VirtualPiForms, EachCompilerAndLevel) {
    std::vector<std::string> programs;
    std::string list = K2780_VPI_FORMS_PROGRAMS;
    for (size_t at = 0; at <= list.size();) {
        const size_t end = std::min(list.find(':', at), list.size());
        programs.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_GE(programs.size(), 4u);
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        const auto r = run_vpi(launcher({program}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "forms ok\n");
    }
}

TEST(VirtualPi, UnprivilegedTheProgramCannotStartSpi) {
    for (const std::string& program : {kRxProgram, kTxProgram}) {
        for (const char* board : kBoards) {
            SCOPED_TRACE(program + " " + board);
            const auto r = run_vpi(launcher({"--board", board, "--unprivileged", program}));
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.out, "bcm2835_SPI_啟動失敗\n");
        }
    }
}

// Stopped by timeout(1), which signals the launcher and then the whole process
// group: the program hears the request more than once and ends its run once,
// with its summary.
TEST(VirtualPi, StoppedByTimeoutTheRunEndsWithItsSummary) {
    k2780host::TempDir dir("k2780-vpi-test");
    const std::string scenario = dir.write("endless.scn", "end.packets = 0\n");
    for (const std::string& program : {kRxProgram, kTxProgram}) {
        SCOPED_TRACE(program);
        std::vector<std::string> words = {"-s", "TERM", "5"};
        const std::vector<std::string> vpi = k2780host::command_line(launcher({program}));
        words.insert(words.end(), vpi.begin(), vpi.end());
        const auto r = run_vpi(k2780host::system_program("timeout", words), scenario);
        EXPECT_EQ(r.status, 124) << r.err;
        EXPECT_EQ(k2780host::parse_sim_summary(r.err).end(), "signal") << r.err;
    }
}

// The same program, the same scenario: the simulation and the virtual Pi
// give the same output byte for byte and end the same way.
TEST(VirtualPiAgainstSimulation, SameOutputAndStatus) {
    const struct {
        const char* name;
        const char* scenario;
    } kScenarios[] = {
        {"healthy, default scenario", ""},
        {"healthy, payloads and busy line of every kind",
         "payload = errors 2\npayload.3 = fill A5\npayload.5 = pn9\nbusy.high_reads = 0\n"
         "busy.high_reads.4 = 40\ncal.busy_reads = 0\ncal.group_busy_reads = 3\n"
         "end.packets = 8\n"},
        {"identity code", "id = flip 7\n"},
        {"calibration failed", "cal.result = F4\n"},
        {"channel group calibration failed", "cal.group_result = C0 D0 C0\n"},
        {"trim block refused", "trim = 00 00 00 00 00 00 00 00\n"},
        {"resets before packets", "reset.before_packet = 2 5\nend.packets = 8\n"},
        {"reset after a frame of bring-up", "reset.after_frame = 40\nend.packets = 3\n"},
        // Both reach the endless wait long before the limit of calls.
        {"busy line never falls", "busy.high_reads = never\nend.calls = 30000\n"},
        {"bcm2835_init fails", "init = fail\n"},
        {"bcm2835_spi_begin fails", "spi_begin = fail\n"},
        // Every poll of SPI0 turns as on a Pi: the same bytes, the same output.
        {"exact polls", "polls = exact\nend.packets = 3\n"},
    };
    const struct {
        std::string hw;
        const char* sim;
    } kRoles[] = {{kRxProgram, K2780_RX_SIM}, {kTxProgram, K2780_TX_SIM}};
    k2780host::TempDir dir("k2780-vpi-test");
    for (const auto& s : kScenarios) {
        const std::string path = *s.scenario ? dir.write("compare.scn", s.scenario) : "";
        for (const auto& role : kRoles) {
            for (const char* board : kBoards) {
                SCOPED_TRACE(std::string(s.name) + ", " + role.hw + ", " + board);
                // The simulation told the board in its scenario; the virtual
                // Pi only by --board, whose figures of time it then follows.
                const std::string sim_path =
                    dir.write("compare-" + std::string(board) + ".scn",
                              "board = " + std::string(board) + "\n" +
                                  (*s.scenario ? s.scenario : k2780sim::kDefaultScenarioText));
                const auto sim = run_vpi(k2780host::program(role.sim), sim_path);
                const auto vpi = run_vpi(launcher({"--board", board, role.hw}), path);
                EXPECT_EQ(vpi.status, sim.status) << vpi.err;
                EXPECT_EQ(vpi.out, sim.out);
                // Every field of the summary but the count of calls (the
                // virtual Pi's are register accesses). On a Pi 3 the
                // library's bcm2835_gpio_set_pud waits 10 us twice while it
                // clocks the pull in: 20 us more delay once bcm2835_init has
                // succeeded.
                auto vpi_fields = k2780host::parse_sim_summary(vpi.err).fields;
                auto sim_fields = k2780host::parse_sim_summary(sim.err).fields;
                ASSERT_FALSE(sim_fields.empty()) << sim.err;
                EXPECT_EQ(vpi_fields.erase("calls"), 1u) << vpi.err;
                sim_fields.erase("calls");
                // The virtual clock too: the virtual Pi's costs are its
                // register accesses', the simulation's its calls'.
                vpi_fields.erase("clock_us");
                sim_fields.erase("clock_us");
                if (sim_fields["end"] == "calls") {
                    // Ended by the count of calls: at another read of the busy line.
                    vpi_fields.erase("gpio_reads");
                    sim_fields.erase("gpio_reads");
                }
                const bool init_fails = std::string(s.scenario).find("init = fail") == 0;
                if (std::string(board) == "pi3" && !init_fails) {
                    sim_fields["delay_us"] =
                        std::to_string(std::stoul(sim_fields["delay_us"]) + 20);
                }
                EXPECT_EQ(vpi_fields, sim_fields) << vpi.err;
            }
        }
    }
}

// A patched access site (aarch64) carries out what the trap would: the same
// runs with patching switched off give the same standard output, byte for
// byte, and the same standard error (the summary, every field).
TEST(VirtualPiSitePatching, SameRunWithPatchingOff) {
    const char* const kScenarios[] = {
        "",
        "payload = errors 2\npayload.3 = fill A5\nbusy.high_reads.4 = 40\nend.packets = 8\n",
        "reset.before_packet = 2 5\nreset.after_frame = 40\nend.packets = 8\n",
        "busy.high_reads = never\nend.calls = 30000\n",
    };
    k2780host::TempDir dir("k2780-vpi-test");
    std::vector<std::vector<std::string>> runs;
    for (const char* how : {"right", "compiled_forms", "patched_elsewhere", "narrow_access"}) {
        runs.push_back({K2780_VPI_MISUSE_PROGRAM, how});
    }
    for (const std::string& program : {kRxProgram, kTxProgram}) {
        runs.push_back({program});
    }
    for (const auto& run : runs) {
        for (const char* scenario : kScenarios) {
            if (run.size() > 1 && *scenario) {
                continue; // the misuse program's runs need no scenario
            }
            for (const char* board : kBoards) {
                SCOPED_TRACE(run.back() + ", " + board + ", scenario: " + scenario);
                const std::string path = *scenario ? dir.write("patch.scn", scenario) : "";
                std::vector<std::string> args = {"--board", board};
                args.insert(args.end(), run.begin(), run.end());
                k2780host::Command off = launcher(args);
                off.env.emplace_back("K2780_VPI_PATCH", "off");
                const auto unpatched = run_vpi(off, path);
                const auto patched = run_vpi(launcher(args), path);
                EXPECT_EQ(patched.status, unpatched.status) << patched.err;
                EXPECT_EQ(patched.out, unpatched.out);
                EXPECT_EQ(patched.err, unpatched.err);
            }
        }
    }
}

// One board reaches the run however it is given: --board, else the
// scenario's, else pi3, the default of every tool.
TEST(VirtualPiLauncher, TheBoardIsGivenOnce) {
    const struct {
        std::vector<std::string> options;
        const char* scenario; // before the default scenario's lines
        const char* board;
    } cases[] = {
        {{}, "", "pi3"},
        {{}, "board = pi4\n", "pi4"},
        {{"--board", "pi4"}, "board = pi3\n", "pi4"},
        {{"--board", "pi3"}, "board = pi4\n", "pi3"},
    };
    k2780host::TempDir dir("k2780-vpi-board");
    for (const auto& c : cases) {
        const std::string scenario =
            dir.write("board.scn", c.scenario + std::string(k2780sim::kDefaultScenarioText));
        std::vector<std::string> args = c.options;
        args.push_back(kRxProgram);
        const auto r = run_vpi(launcher(args), scenario);
        EXPECT_EQ(k2780host::parse_sim_summary(r.err).fields["board"], c.board)
            << c.scenario << r.err;
    }
    // k2780-sim-link names its board in the scenarios it writes.
    for (const char* board : kBoards) {
        const auto r = run_vpi(k2780host::program(
            K2780_SIM_LINK, {"--virtual-pi", "--board", board, "--packets", "5", "--verbose",
                             "--rx-program", kRxProgram, "--tx-program", kTxProgram}));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string other = std::string(board) == "pi3" ? "pi4" : "pi3";
        EXPECT_NE(r.err.find(std::string("board=") + board), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("board=" + other), std::string::npos) << r.err;
    }
}

#if defined(__aarch64__)
// On aarch64 each access site traps once, then is a call: as many traps as
// sites patched, whatever the run's length (the sandbox lets the patching
// map its stubs and write the code).
TEST(VirtualPiSitePatching, EachSiteTrapsOnce) {
    k2780host::TempDir dir("k2780-vpi-test");
    const std::string scenario = dir.write("patch.scn", "end.packets = 20\n");
    for (const std::string& program : {kRxProgram, kTxProgram}) {
        SCOPED_TRACE(program);
        k2780host::Command c = launcher({program});
        c.env.emplace_back("K2780_VPI_STATS", "1");
        const auto r = run_vpi(c, scenario);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            r.err, m,
            std::regex("traps=([0-9]+) patched_sites=([0-9]+) patched_accesses=([0-9]+)")))
            << r.err;
        EXPECT_EQ(m[1].str(), m[2].str()) << r.err;
        EXPECT_GT(std::stoul(m[3].str()), 20 * 100ul) << r.err;
    }
}
#endif

// Two virtual Pis over the simulated air: the log tool counts in the
// receiver's log what the channel did to the packets the receiver read.
TEST(VirtualPiLink, LogCountsEqualWhatTheChannelDid) {
    const auto r = run_vpi(k2780host::program(
        K2780_SIM_LINK, {"--virtual-pi", "--packets", "150", "--ber", "1e-3", "--seed", "5",
                         "--rx-program", kRxProgram, "--tx-program", kTxProgram}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch channel, counted;
    const std::regex kChannel(
        "receiver read ([0-9]+), ([0-9]+) of them with ([0-9]+) bits flipped");
    const std::regex kCounted("total: packets ([0-9]+), with errors ([0-9]+), wrong bits ([0-9]+)");
    ASSERT_TRUE(std::regex_search(r.err, channel, kChannel)) << r.err;
    ASSERT_TRUE(std::regex_search(r.out, counted, kCounted)) << r.out;
    EXPECT_GE(std::stoul(counted[1]), 150u);
    EXPECT_GT(std::stoul(counted[3]), 0u) << "a BER of 1e-3 flips bits in 150 packets";
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(counted[i].str(), channel[i].str()) << r.err << r.out;
    }
}

} // namespace
