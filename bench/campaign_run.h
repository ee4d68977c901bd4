// One run of a simulated program in a campaign, what every run must satisfy
// whatever the campaign, and the running of many runs.
#ifndef K2780_BENCH_CAMPAIGN_RUN_H
#define K2780_BENCH_CAMPAIGN_RUN_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/sim_summary.h"

namespace campaign {

struct Options {
    std::string rx, tx, work;
    bool short_run = false;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    unsigned runs = 200;
    uint64_t seed = 2780;
    int timeout_s = 60;
    unsigned idle_ms = 300;
};

enum class Role { Receiver, Transmitter };

// One run of a sim executable.
struct Run {
    std::vector<std::string> lines; // complete stdout lines
    std::string tail;               // an unfinished last line, if any
    std::vector<std::string> err;   // stderr lines
    int status = -1;                // exit status, 128 + signal
    bool timed_out = false;
    k2780host::SimSummary summary;

    // A summary field as a number, -1 when missing.
    long sum(const std::string& key) const {
        return static_cast<long>(summary.number(key));
    }
    std::string end() const {
        return summary.found() ? summary.end() : "?";
    }
};

Run run_sim(const std::string& program, const std::string& scenario_path, int timeout_s);

// Writes a campaign's file; exits with status 2 when it cannot.
void write_or_exit(const std::string& path, const std::string& text);

struct Verdict {
    std::vector<std::string> faults;
    void fail(const std::string& why) {
        faults.push_back(why);
    }
};

// Where the run ended, in words; faults for anything outside the program's
// known ends and line formats.
std::string check_end(const Run& run, Role role, Verdict* v);

// Runs every job's run(), `parallel` at a time. One at a time goes without
// threads: under qemu-user a process spawned while other threads run can
// hang before it reaches exec.
template <typename Job> void run_all(std::vector<Job>& jobs, unsigned parallel) {
    if (parallel <= 1) {
        for (Job& job : jobs) {
            job.run();
        }
        return;
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < parallel; t++) {
        pool.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                jobs[i].run();
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
}

} // namespace campaign

#endif
