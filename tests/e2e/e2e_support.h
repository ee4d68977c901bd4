// Support for the end-to-end tests: the two simulated executables, the
// pattern, and checks of whole runs against the program's line formats.
// Processes, scenario files and the simulation's summary come from the test
// kit.
#ifndef K2780_E2E_SUPPORT_H
#define K2780_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace e2e {

using k2780host::Clock;
using k2780host::parse_sim_summary;
using k2780host::Process;
using k2780host::RunResult;
using k2780host::SimSummary;
using k2780host::TempDir;

// The two simulated executables, and what tells them apart on the console.
struct Role {
    const char* name;
    const char* exe;
    const char* prefix; // "RX_" or "TX_"
    bool transmitter;
    line_format::Role lines; // the role of its own lines
};
const Role& receiver();
const Role& transmitter();

// A simulated executable with the scenario file (none: the default scenario).
k2780host::Command sim_command(const Role& role, const std::string& scenario = "");
// A whole run of it, kept in memory: a short one, ended after
// k2780test::kShortRun when it hangs.
RunResult run_sim(const Role& role, const std::string& scenario = "");

// The test pattern, built from its definition.
const std::vector<uint8_t>& pn9();
int bits_differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The three progress lines of one bring-up and link set-up, with the
// configuration messages before them.
std::vector<std::string> bring_up_messages(const Role& role);

// Reset check lines: the read of register 0x27 as configured, and after a
// transceiver reset.
extern const char kLvrHealthy[];
extern const char kLvrReset[];

// Every line is whole and of one of the program's formats, within the
// program's ranges, and none is of the other role's.
testing::AssertionResult all_lines_known(const std::vector<std::string>& lines, const Role& role);

// Equal line lists; on failure names the first line that differs.
testing::AssertionResult same_lines(const std::vector<std::string>& expected,
                                    const std::vector<std::string>& actual);

// The skeleton of a run: the messages and progress lines, and the reset
// checks (reads of register 0x27), in order.
std::vector<std::string> milestones(const std::vector<std::string>& lines);
// The skeleton of a run of the given number of packets, with the transceiver
// resetting before the packets in `resets`, up to where the simulated Pi
// ends the run: at the first strobe after the last packet.
std::vector<std::string> expected_milestones(const Role& role, int packets,
                                             const std::set<int>& resets = {});

} // namespace e2e

#endif
