// A link test of one pair of Pis, from the checks to the report's files, and
// the report of all the pairs of one call.
#ifndef K2780_LINKTOOL_LINK_RUN_H
#define K2780_LINKTOOL_LINK_RUN_H

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "linkrun/remote.h"
#include "linkrun/side.h"
#include "options.h"

namespace linktool {

// What every pair of one call shares.
struct Context {
    Options options;
    linkrun::Settings settings; // every side's, from the options
    linkrun::Ssh ssh;
    linkrun::LocalPrograms programs; // for sides on this PC, beside the tool
    std::string out;                 // the report directory, absolute
    std::string logstat;
    std::string run_id; // names the run directories on the Pis
    const volatile sig_atomic_t* interrupted = nullptr;
};

enum class Verdict { Passed, Failed, Trouble, Unfinished, NotRun };
const char* verdict_name(Verdict v);

// One row of the report: a receiver of a pair with its transmitter.
struct PairResult {
    int index = 0;
    std::string rx, tx;
    // Its files, relative to the report's directory: "pair-1", or with
    // several receivers "pair-1/rx-2" (the transmitter's in "pair-1").
    std::string dir;
    Verdict verdict = Verdict::NotRun;
    std::string note; // why, when it is not a plain verdict of the figures
    bool figures = false;
    uint64_t sent = 0, read = 0, not_read = 0;
    double per_sent = -1, ber = -1;
    // How long the transmitter sent: on the wall clock from its first
    // packet, or on virtual time; < 0: not known.
    double sending_seconds = -1;
    bool virtual_time = false;
};

// The directory of pair N in the report.
std::string pair_dir(const Context& c, int index);

// Runs pair N (from 1) to its end: checks, receivers, transmitter,
// progress, stop, logs, k2780-logstat's files in its directory. A row per
// receiver.
std::vector<PairResult> run_pair(const Context& c, int index, const Pair& pair);

// A pair as its directory left it: finished now (stopped and fetched) when
// its run lost its connection, read back when it was done. *started is false
// for a pair the run had not reached.
std::vector<PairResult> finish_pair(const Context& c, int index, const Pair& pair, bool* started);

// The rows of a pair not run.
std::vector<PairResult> not_run(const Context& c, int index, const Pair& pair);

// report.txt: the header, a row per pair, then each pair.
bool write_report(const Context& c, const std::vector<PairResult>& pairs);

// 0 when every pair passed, 1 when one failed and none had trouble, else 2.
int exit_status(const std::vector<PairResult>& pairs);

} // namespace linktool

#endif
