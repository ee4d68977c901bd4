// Running k2780-logstat and the simulated Pi as processes, for the tests.
#ifndef LOGSTAT_TESTS_SUPPORT_H
#define LOGSTAT_TESTS_SUPPORT_H

#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/sim_summary.h"
#include "testkit/temp_dir.h"

namespace logstat_test {

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out; // standard output, byte for byte
    std::string err;
    bool timed_out = false;
};

// Runs a program of this build with standard input from stdin_path ("" for
// /dev/null).
inline Result run_captured(testkit::Command c, const std::string& stdin_path = "",
                           testkit::Clock::duration timeout = testkit::kSafetyTimeout) {
    if (!stdin_path.empty()) {
        c.in = testkit::Stream::file(stdin_path);
    }
    const testkit::RunResult r = testkit::run(c, timeout);
    Result out;
    out.status = r.status;
    for (const std::string& l : r.lines) {
        out.out += l + "\n";
    }
    out.out += r.tail;
    out.err = r.err;
    out.timed_out = r.timed_out;
    return out;
}

inline Result logstat(const std::vector<std::string>& args, const std::string& stdin_path = "") {
    return run_captured(testkit::program(LOGSTAT_BIN, args), stdin_path);
}

struct SimLog {
    std::string path;
    testkit::SimSummary sim;
    bool timed_out = false;
};

// A log of the simulated receiver or transmitter in dir; an empty scenario
// runs the simulation's default one. A long run under a sanitizer or an
// emulator takes minutes: timeout is its safety net.
inline SimLog sim_log(const testkit::TempDir& dir, const std::string& name, bool tx,
                      const std::string& scenario,
                      testkit::Clock::duration timeout = testkit::kSafetyTimeout) {
    testkit::Command c = testkit::program(tx ? K2780_TX_SIM_BIN : K2780_RX_SIM_BIN);
    if (!scenario.empty()) {
        c.scenario = dir.write(name + ".scn", scenario);
    }
    const Result r = run_captured(c, "", timeout);
    return {dir.write(name + ".log", r.out), testkit::parse_sim_summary(r.err), r.timed_out};
}

} // namespace logstat_test

#endif
