// k2780-logstat: reads link test logs (files or standard input) and tells
// what happened: bring-ups, resets, packets, losses, error rates, where each
// ended; optionally a pass or fail check and a report page.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "cli.h"
#include "html.h"
#include "junit.h"
#include "log_parser.h"
#include "model.h"
#include "output_file.h"
#include "packets_csv.h"
#include "reader.h"
#include "report.h"
#include "timeline.h"

#ifndef LOGSTAT_VERSION
#define LOGSTAT_VERSION "unknown"
#endif

namespace {

using namespace logstat;
using nlohmann::json;

constexpr int kExitCheckFailed = 1;
constexpr int kExitTrouble = 2;
constexpr int kExitInterrupted = 130;

int fail(const std::string& what) {
    std::fprintf(stderr, "k2780-logstat: %s\n", what.c_str());
    return kExitTrouble;
}

// One input as it is read: its parser, and its packets over time.
struct Log {
    Input in;
    bool timed = false; // a stream read live
    std::unique_ptr<Timeline> timeline;
    std::unique_ptr<Parser> parser;
    const Summary& summary() const {
        return parser->summary();
    }
};

// The files the summary, the packet rows, the page and the JUnit results go to. Each file is
// written whole or not at all (see output_file.h); "-" is standard output.
struct Outputs {
    std::FILE* summary = stdout;
    std::FILE* packets = nullptr;
    std::FILE* html = nullptr;
    std::FILE* junit = nullptr;
    OutputFile summary_file, packets_file, html_file, junit_file;
};

// The outputs by their option, as the checks name them.
struct NamedOutput {
    const char* option;
    const char* placeholder; // what the option takes, for "did you mean"
    const std::string* path;
};
std::vector<NamedOutput> named_outputs(const Options& o) {
    std::vector<NamedOutput> all = {{"-o", "FILE", &o.output_path},
                                    {"--html", "PAGE", &o.html_path},
                                    {"--junit", "XML", &o.junit_path},
                                    {"--packets", "CSV", &o.packets_path}};
    std::vector<NamedOutput> given;
    for (const NamedOutput& n : all) {
        if (!n.path->empty()) {
            given.push_back(n);
        }
    }
    return given;
}

// Refuses, before anything is read or written, a run that would destroy a
// log or could not mean what it says; why says so, with what was likely meant.
bool refuse(const Options& o, std::string& why) {
    const std::vector<NamedOutput> outs = named_outputs(o);
    std::vector<std::string> to_stdout;
    if (o.tee) {
        to_stdout.push_back("--tee");
    }
    for (const NamedOutput& n : outs) {
        if (*n.path == "-") {
            to_stdout.push_back(std::string(n.option) + " -");
        }
    }
    if (to_stdout.size() > 1) {
        why = "standard output can take one of " + to_stdout[0] + " and " + to_stdout[1] +
              ", not both";
        return true;
    }
    const std::vector<std::string> inputs = o.inputs();
    struct Named {
        std::string shown;
        FileId id;
    };
    std::vector<Named> input_ids;
    for (const std::string& name : inputs) {
        input_ids.push_back(name == "-" ? Named{"standard input", file_id(STDIN_FILENO)}
                                        : Named{name, file_id(name)});
    }
    for (std::size_t i = 0; i < outs.size(); i++) {
        const std::string& path = *outs[i].path;
        if (path == "-") {
            continue;
        }
        const std::string meant = std::string("; did you mean `") + outs[i].option + " " +
                                  outs[i].placeholder + " " + path + "`?";
        const FileId id = file_id(path);
        for (const Named& in : input_ids) {
            if (id.same(in.id)) {
                why = path + (in.shown == path ? " is an input" : " is " + in.shown) +
                      " and the output of " + outs[i].option + meant;
                return true;
            }
        }
        // Two outputs may share a device such as /dev/null, not a file.
        for (std::size_t j = 0; j < i && (!id.exists || id.regular); j++) {
            if (*outs[j].path == path || id.same(file_id(*outs[j].path))) {
                why = path + " is the output of both " + outs[j].option + " and " + outs[i].option;
                return true;
            }
        }
        const std::string held = precious_contents(path);
        if (!held.empty()) {
            why = path + " is " + held + (held == "a log" ? "" : ", perhaps a log") + meant;
            return true;
        }
    }
    const FileId out = file_id(STDOUT_FILENO);
    for (const Named& in : input_ids) {
        if (out.regular && out.same(in.id)) {
            why = "standard output is " + in.shown + ", an input";
            return true;
        }
    }
    if (!o.names_given && isatty(STDIN_FILENO)) {
        why = "no log named, and standard input is a terminal; did you mean "
              "`k2780-logstat LOG` or `k2780-rx | k2780-logstat --live`?";
        return true;
    }
    return false;
}

bool open_one(const std::string& path, OutputFile& file, std::FILE*& f, std::string& error) {
    if (path == "-") {
        f = stdout;
        return true;
    }
    if (!file.open(path, error)) {
        return false;
    }
    f = file.file();
    return true;
}

bool open_outputs(const Options& o, Outputs& out, std::string& error) {
    if (!o.packets_path.empty() &&
        !open_one(o.packets_path, out.packets_file, out.packets, error)) {
        return false;
    }
    if (!o.html_path.empty() && !open_one(o.html_path, out.html_file, out.html, error)) {
        return false;
    }
    if (!o.junit_path.empty() && !open_one(o.junit_path, out.junit_file, out.junit, error)) {
        return false;
    }
    // Standard output carries the log with --tee, or an output given as "-":
    // the summary then goes to standard error.
    const bool stdout_taken =
        o.tee || o.packets_path == "-" || o.html_path == "-" || o.junit_path == "-";
    out.summary = stdout_taken ? stderr : stdout;
    if (!o.output_path.empty()) {
        return open_one(o.output_path, out.summary_file, out.summary, error);
    }
    return true;
}

bool put(std::FILE* f, const std::string& text, const std::string& path, std::string& error) {
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
        ((f == stdout || f == stderr) && std::fflush(f) != 0)) {
        error = "cannot write " +
                (f == stdout   ? std::string("standard output")
                 : f == stderr ? std::string("standard error")
                               : path) +
                ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Writes what is left and renames every output into place.
bool finish_outputs(const Options& o, Outputs& out, const std::string& summary,
                    const std::string* page, const std::string* junit, std::string& error) {
    if (!put(out.summary, summary, o.output_path, error) ||
        (page && !put(out.html, *page, o.html_path, error)) ||
        (junit && !put(out.junit, *junit, o.junit_path, error))) {
        return false;
    }
    if (out.packets == stdout && std::fflush(stdout) != 0) {
        error = std::string("cannot write standard output: ") + std::strerror(errno);
        return false;
    }
    // Every output complete before the first replaces its old file.
    return out.packets_file.finish(error) && out.html_file.finish(error) &&
           out.junit_file.finish(error) && out.summary_file.finish(error) &&
           out.packets_file.commit(error) && out.html_file.commit(error) &&
           out.junit_file.commit(error) && out.summary_file.commit(error);
}

// The path of what a descriptor has open when it is a regular file, relative
// to the working directory when it is inside it; empty otherwise.
std::string file_name_of(int fd) {
    if (!file_id(fd).regular) {
        return "";
    }
    char buf[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) {
        return "";
    }
    std::string path(buf, static_cast<std::size_t>(n));
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) {
        const std::string dir = std::string(cwd) + "/";
        if (path.compare(0, dir.size(), dir) == 0) {
            path = path.substr(dir.size());
        }
    }
    return path;
}

// Standard input by the file --tee copies it to: the page and the summary of
// a live run name the log that was kept.
std::string standard_input_name(const Options& o) {
    const std::string kept = o.tee ? file_name_of(STDOUT_FILENO) : "";
    return kept.empty() ? "" : kept + " (standard input, copied by --tee)";
}

// Logs of every input; a stream read live gets its packets stamped on arrival.
std::vector<Log> make_logs(const Options& o, const std::vector<Input>& inputs, PacketSink* csv) {
    std::vector<Log> logs;
    for (const Input& in : inputs) {
        Log l;
        l.in = in;
        l.timed = in.name == "-" && (o.live || o.tee);
        l.timeline = std::make_unique<Timeline>(csv);
        l.parser = std::make_unique<Parser>(l.timeline.get());
        logs.push_back(std::move(l));
    }
    return logs;
}

LogInput log_input(const Log& l) {
    LogInput in;
    in.name = l.in.shown();
    in.compression = l.in.compression;
    if (l.timed) {
        in.logged = {date_text(l.in.started), "live", date_text(l.in.ended)};
    } else if (l.in.mtime >= 0) {
        in.logged = {date_text(l.in.mtime), "file_mtime", ""};
    }
    in.summary = &l.summary();
    in.timeline = l.timeline.get();
    return in;
}

// The boards of the command line, each with its logs (in the order of
// Options::inputs()).
std::vector<BoardInput> board_inputs(const Options& o, const std::vector<Log>& logs) {
    std::vector<BoardInput> boards;
    std::size_t next = 0;
    for (const BoardArgs& b : o.boards) {
        BoardInput in;
        in.label = b.label;
        if (!b.tx.empty()) {
            in.tx = log_input(logs[next++]);
        }
        in.log = log_input(logs[next++]);
        boards.push_back(in);
    }
    return boards;
}

std::string dump(const json& j) {
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    switch (parse_options(argc, argv, o, error)) {
    case Parsed::Help:
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    case Parsed::Version:
        std::puts("k2780-logstat " LOGSTAT_VERSION);
        return 0;
    case Parsed::BadUsage:
        std::fprintf(stderr, "k2780-logstat: %s; try --help\n", error.c_str());
        return kExitTrouble;
    case Parsed::Run:
        break;
    }

    const std::vector<std::string> names = o.inputs();
    if (refuse(o, error)) {
        return fail(error);
    }
    std::vector<Input> inputs;
    Outputs out;
    if (!open_inputs(names, inputs, error) || !open_outputs(o, out, error)) {
        return fail(error);
    }
    remove_temporaries_on_signals(o.live);
    for (Input& in : inputs) {
        if (in.name == "-") {
            in.shown_as = standard_input_name(o);
        }
    }
    bool any_timed = false;
    for (const Input& in : inputs) {
        any_timed = any_timed || (in.name == "-" && (o.live || o.tee));
    }
    std::unique_ptr<PacketsCsv> csv;
    if (out.packets) {
        csv = std::make_unique<PacketsCsv>(out.packets, any_timed);
    }
    std::vector<Log> logs = make_logs(o, inputs, csv.get());
    ReadOptions ro;
    ro.tee = o.tee;
    ro.status = o.live && isatty(STDERR_FILENO);
    if (o.live) {
        catch_interrupts();
    }

    int rc = 0;
    for (Log& l : logs) {
        ro.clock = l.timed ? l.timeline.get() : nullptr;
        if (csv) {
            csv->set_log(l.in.shown(), ro.clock);
        }
        const ReadEnd end = read_input(l.in, *l.parser, ro, error);
        if (end == ReadEnd::Failed) {
            return fail(error);
        }
        if (end == ReadEnd::Interrupted) {
            rc = kExitInterrupted;
            break;
        }
    }
    for (Log& l : logs) {
        l.parser->finish();
    }
    if (ro.status) {
        clear_status();
    }

    const std::vector<BoardInput> boards = board_inputs(o, logs);
    for (const BoardInput& b : boards) {
        const std::string problem = input_problem(b);
        if (!problem.empty()) {
            return fail(problem);
        }
    }
    const Report report = build_report(boards, o.limits, report_date(), LOGSTAT_VERSION);
    const std::string summary = o.json ? dump(json_report(report)) : text_report(report);
    std::string html;
    std::string* page = o.html_path.empty() ? nullptr : &html;
    if (page) {
        html = html_report(report);
    }
    std::string xml;
    std::string* junit = o.junit_path.empty() ? nullptr : &xml;
    if (junit) {
        xml = junit_report(report);
    }
    if (!finish_outputs(o, out, summary, page, junit, error)) {
        return fail(error);
    }
    for (const Log& l : logs) {
        if (l.summary().state == EndState::Empty) {
            std::fprintf(stderr,
                         "k2780-logstat: warning: %s is empty: not one line of the program "
                         "(not started yet, or its output went elsewhere)\n",
                         l.in.shown().c_str());
        }
    }
    for (const std::string& f : report.failures()) {
        std::fprintf(stderr, "k2780-logstat: check failed: %s\n", f.c_str());
    }
    if (rc == 0 && !report.passed()) {
        rc = kExitCheckFailed;
    }
    return rc;
}
