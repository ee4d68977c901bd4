/*
 * Runs a simulated program once and decides whether the way it ended is allowed. run_sim turns the
 * finished process into a Run, and check_end reads that Run, adds faults to the caller's Verdict
 * and returns the end in words, which the campaigns use to choose their further checks. Trouble in
 * the campaign itself, such as a file that cannot be written, exits with status 2, while
 * misbehaviour of the simulated program becomes a fault and lets the other runs go on.
 */
#include "campaign_run.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "host/line_format.h"
#include "host/process.h"
#include "host/temp_dir.h"

namespace campaign {

Run run_sim(const std::string& program, const std::string& scenario_path, int timeout_s) {
    k2780host::Command command = k2780host::program(program);
    command.scenario = scenario_path;
    k2780host::RunResult r = k2780host::run(command, std::chrono::seconds(timeout_s));
    // A negative status without a timeout leaves no run to judge, so the whole campaign stops. A
    // timeout is passed on, and check_end reports it as a hang.
    if (r.status < 0 && !r.timed_out) {
        fprintf(stderr, "campaign: %s\n", r.err.c_str());
        exit(2);
    }
    Run run;
    run.lines = std::move(r.lines);
    run.tail = std::move(r.tail);
    // The standard error text is used twice: as lines for check_end and whole for the summary, so
    // it is not moved out like the output.
    run.err = k2780host::split_lines(r.err);
    run.status = r.status;
    run.timed_out = r.timed_out;
    run.summary = k2780host::parse_sim_summary(r.err);
    return run;
}

void write_or_exit(const std::string& path, const std::string& text) {
    if (!k2780host::write_file(path, text)) {
        fprintf(stderr, "campaign: cannot write %s\n", path.c_str());
        exit(2);
    }
}

namespace {

// Why a line is not one the program prints in this role; nullptr when it is.
const char* line_fault(const std::string& text, Role role) {
    const line_format::Line l = line_format::classify(text);
    if (l.kind == line_format::LineKind::Unknown || l.cut || l.glued != 0) {
        return "in no known format";
    }
    if (l.kind == line_format::LineKind::RxFinished && l.count > line_format::kMaxRxCount) {
        return "with a count past 16 bits";
    }
    const line_format::Role own =
        role == Role::Receiver ? line_format::Role::Rx : line_format::Role::Tx;
    const line_format::Role r = line_format::role_of(l);
    // A line whose role is Unknown is accepted from both programs.
    if (r != line_format::Role::Unknown && r != own) {
        return "of the other role";
    }
    return nullptr;
}

// The text a frame operation prints before its frame: what an unfinished
// last line may hold when a run is stopped inside an endless wait.
bool is_open_trace_prefix(const std::string& tail) {
    const line_format::Line l = line_format::classify(tail);
    return l.cut && l.glued == 0 && line_format::is_trace(l.kind);
}

} // namespace

std::string check_end(const Run& run, Role role, Verdict* v) {
    // A hang or a crash returns at once, before the output is judged. Later checks mostly add a
    // fault and carry on, so one run can report several.
    if (run.timed_out) {
        v->fail("hung: no end within the time limit");
        return "hang";
    }
    // A status of 139, for example, is reported as signal 11.
    if (run.status >= 128) {
        v->fail("killed by signal " + std::to_string(run.status - 128));
        return "crash";
    }
    for (size_t i = 0; i < run.lines.size(); i++) {
        if (const char* fault = line_fault(run.lines[i], role)) {
            v->fail("line " + std::to_string(i + 1) + " " + fault + ": \"" + run.lines[i] + "\"");
        }
    }
    for (const std::string& l : run.err) {
        if (l.rfind("sim: ", 0) != 0) {
            v->fail("standard error line not from the sim: \"" + l + "\"");
        }
        if (l.rfind("sim: misuse", 0) == 0) {
            v->fail(l);
        }
    }
    const std::string end = run.end();
    // Each allowed end has one status, and both the process and the summary must give it: end=idle
    // needs 3 in both places. A missing summary gives end "?", which is not in the map and so is a
    // fault.
    const std::map<std::string, int> statuses = {{"packets", 0}, {"idle", 3}, {"calls", 4}};
    auto it = statuses.find(end);
    if (it == statuses.end()) {
        v->fail("ended with end=" + end + " status " + std::to_string(run.status));
        return "end=" + end;
    }
    if (run.status != it->second || run.sum("status") != it->second) {
        v->fail("end=" + end + " with exit status " + std::to_string(run.status));
    }
    // Only the call limit may stop the program in the middle of a line.
    if (end != "calls" && !run.tail.empty()) {
        v->fail("unfinished last line \"" + run.tail + "\" at end=" + end);
    }
    if (end == "packets") {
        return "packet loop";
    }
    if (end == "idle") {
        return "Err_State";
    }
    // An endless wait: the last thing printed tells which.
    const std::string& last = !run.tail.empty()   ? run.tail
                              : run.lines.empty() ? std::string()
                                                  : run.lines.back();
    if (!run.tail.empty() && !is_open_trace_prefix(run.tail)) {
        v->fail("unfinished last line \"" + run.tail + "\" in no trace format");
    }
    if (last == "Receiving Rx Data" || last == "TX Data Sending") {
        return "busy-line poll";
    }
    // Matched as a prefix, so it holds both for a finished line and for one stopped before its
    // value.
    if (last.rfind("Read Address:0x42", 0) == 0) {
        return "calibration poll";
    }
    v->fail("stopped by the call limit outside the program's endless waits, after \"" + last +
            "\"");
    return "endless wait?";
}

} // namespace campaign
