// Running k2780-logstat and the simulated Pi as processes, for the tests.
#ifndef LOGSTAT_TESTS_SUPPORT_H
#define LOGSTAT_TESTS_SUPPORT_H

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace logstat_test {

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out; // standard output, byte for byte
    std::string err;
    bool timed_out = false;
};

// Runs a program of this build with standard input from stdin_path ("" for
// /dev/null): a short run, ended when it hangs.
inline Result
run_captured(k2780host::Command c, const std::string& stdin_path = "",
             k2780host::Clock::duration timeout = k2780test::limit(k2780test::kShortRun)) {
    if (!stdin_path.empty()) {
        c.in = k2780host::Stream::file(stdin_path);
    }
    const k2780host::RunResult r = k2780host::run(c, timeout);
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
    return run_captured(k2780host::program(LOGSTAT_BIN, args), stdin_path);
}

struct SimLog {
    std::string path;
    k2780host::SimSummary sim;
    bool timed_out = false;
};

// A log of the simulated receiver or transmitter in dir; an empty scenario
// runs the simulation's default one. timeout: of a short run unless given.
inline SimLog sim_log(const k2780host::TempDir& dir, const std::string& name, bool tx,
                      const std::string& scenario,
                      k2780host::Clock::duration timeout = k2780test::limit(k2780test::kShortRun)) {
    k2780host::Command c = k2780host::program(tx ? K2780_TX_SIM_BIN : K2780_RX_SIM_BIN);
    if (!scenario.empty()) {
        c.scenario = dir.write(name + ".scn", scenario);
    }
    const Result r = run_captured(c, "", timeout);
    return {dir.write(name + ".log", r.out), k2780host::parse_sim_summary(r.err), r.timed_out};
}

} // namespace logstat_test

#endif
