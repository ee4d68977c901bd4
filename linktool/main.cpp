// k2780-link: a link test on two Raspberry Pis from one place, over ssh. It
// checks both Pis, starts the receiver and then the transmitter, each
// detached in a run directory on its Pi, shows the progress, stops the
// transmitter first and the receiver once the last packet is in, fetches
// both logs compressed and writes k2780-logstat's report. Several pairs run
// one after the other. A run whose connection dropped is finished later
// from its report directory (--finish).
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "host/process.h"
#include "host/temp_dir.h"
#include "leftovers.h"
#include "link_run.h"
#include "linkrun/run_state.h"
#include "options.h"

namespace {

using namespace linktool;
using linkrun::RunState;

volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) {
    if (g_interrupted) {
        // A second Ctrl-C: out at once, the programs left running, this
        // machine's temporary directories gone.
        const char text[] = "\nk2780-link: interrupted again: the programs may still run on the "
                            "Pis; finish the run with k2780-link --finish\n";
        ssize_t n = write(2, text, sizeof text - 1);
        (void)n;
        remove_leftovers_now();
        _exit(kExitTrouble);
    }
    g_interrupted = 1;
}

// k2780-logstat next to this program (as installed, or the build's link), or
// in PATH.
bool find_logstat(Context* c) {
    const std::string here = k2780host::own_directory() + "/k2780-logstat";
    if (access(here.c_str(), X_OK) == 0) {
        c->logstat = here;
        return true;
    }
    c->logstat = k2780host::find_in_path("k2780-logstat");
    return !c->logstat.empty();
}

// The programs of sides on this PC: beside this one, as the packages
// install them (/usr/bin) and as the build links them; empty when missing.
linkrun::LocalPrograms local_programs() {
    auto beside = [](const char* name) {
        const std::string path = k2780host::own_directory() + "/" + name;
        return access(path.c_str(), X_OK) == 0 ? path : std::string();
    };
    linkrun::LocalPrograms p;
    p.rx_sim = beside("k2780-rx-sim");
    p.tx_sim = beside("k2780-tx-sim");
    p.launcher = beside("k2780-virtual-pi");
    p.rx_real = beside("k2780-rx");
    p.tx_real = beside("k2780-tx");
    return p;
}

// The one value every side of the run gets.
linkrun::Settings settings_of(const Options& o) {
    linkrun::Settings s;
    s.board = o.board;
    s.seconds = o.seconds;
    s.label = o.label;
    s.max_per = o.max_per;
    s.max_ber = o.max_ber;
    s.min_packets = o.min_packets;
    s.bringup_seconds = o.bringup_seconds;
    s.interval = o.interval;
    // A run on virtual time ends by itself; the wall clock only gives up
    // on one that does not.
    s.timeout = o.seconds * 100 + 120;
    return s;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) + "/" + path : path;
}

bool make_dirs(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); at++) {
        if (at == path.size() || path[at] == '/') {
            const std::string part = path.substr(0, at);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return true;
}

RunState state_of(const Options& o, const std::string& run_id) {
    RunState s;
    s.set("run_id", run_id);
    s.set("label", o.label);
    s.set("seconds", std::to_string(o.seconds));
    s.set("max_per", o.max_per);
    s.set("max_ber", o.max_ber);
    s.set("min_packets", o.min_packets);
    s.set("ssh", o.ssh);
    // What a --finish needs to run the pairs the run had not reached.
    s.set("rx_command", o.rx_command);
    s.set("tx_command", o.tx_command);
    s.set("remote_dir", o.remote_dir);
    s.set("spi_device", o.spi_device);
    s.set("board", o.board);
    s.set("clean_remote", o.clean_remote ? "1" : "0");
    s.set("bringup_seconds", std::to_string(o.bringup_seconds));
    s.set("interval", std::to_string(o.interval));
    for (const std::string& opt : o.ssh_options) {
        s.add("ssh_option", opt);
    }
    for (const Pair& p : o.pairs) {
        // Tabs between the sides: the receivers, then the transmitter.
        std::string sides;
        for (const std::string& rx : p.rx) {
            sides += rx + "\t";
        }
        s.add("pair", sides + p.tx);
    }
    return s;
}

// The settings of a run from its report directory; options given now for
// ssh come in front of the run's own.
bool restore(const std::string& dir, Options* o, std::string* run_id) {
    bool ok = false;
    const RunState s = RunState::load(dir + "/link.state", &ok);
    if (!ok) {
        return false;
    }
    *run_id = s.get("run_id");
    o->label = s.get("label");
    o->seconds = atof(s.get("seconds", "0").c_str());
    o->max_per = s.get("max_per");
    o->max_ber = s.get("max_ber");
    o->min_packets = s.get("min_packets");
    if (o->ssh == "ssh") {
        o->ssh = s.get("ssh", "ssh");
    }
    o->rx_command = s.get("rx_command", o->rx_command);
    o->tx_command = s.get("tx_command", o->tx_command);
    o->remote_dir = s.get("remote_dir", o->remote_dir);
    o->spi_device = s.get("spi_device", o->spi_device);
    o->board = s.get("board", o->board);
    o->clean_remote = o->clean_remote || s.get("clean_remote") == "1";
    for (auto [key, value] :
         {std::pair{"bringup_seconds", &o->bringup_seconds}, std::pair{"interval", &o->interval}}) {
        const double v = atof(s.get(key, "0").c_str());
        if (v > 0) {
            *value = v;
        }
    }
    for (const std::string& opt : s.all("ssh_option")) {
        o->ssh_options.push_back(opt);
    }
    for (const std::string& p : s.all("pair")) {
        std::vector<std::string> sides;
        std::size_t from = 0;
        for (std::size_t tab = p.find('\t'); tab != std::string::npos; tab = p.find('\t', from)) {
            sides.push_back(p.substr(from, tab - from));
            from = tab + 1;
        }
        Pair pair;
        if (sides.empty()) {
            // Written by an earlier version: "RX TX".
            const std::size_t sp = p.find(' ');
            pair = Pair{{p.substr(0, sp)}, sp == std::string::npos ? "" : p.substr(sp + 1)};
        } else {
            pair = Pair{sides, p.substr(from)};
        }
        o->pairs.push_back(pair);
    }
    return true;
}

std::string run_id_now() {
    const std::time_t now = std::time(nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", std::gmtime(&now));
    return buf;
}

} // namespace

int main(int argc, char** argv) {
    Context c;
    c.options = parse_options(argc, argv);
    c.interrupted = &g_interrupted;
    if (!find_logstat(&c)) {
        fprintf(stderr,
                "k2780-link: cannot find k2780-logstat (next to this program or in PATH)\n");
        return kExitTrouble;
    }
    k2780host::catch_stop_signals(on_signal);

    const bool finishing = !c.options.finish.empty();
    if (finishing) {
        c.out = absolute(c.options.finish);
        if (!restore(c.out, &c.options, &c.run_id)) {
            fprintf(stderr, "k2780-link: %s holds no run of k2780-link (no link.state)\n",
                    c.out.c_str());
            return kExitTrouble;
        }
    } else {
        c.out = absolute(c.options.out);
        if (access((c.out + "/link.state").c_str(), F_OK) == 0) {
            fprintf(stderr,
                    "k2780-link: %s holds a run already: finish it with --finish, or choose "
                    "another --out\n",
                    c.out.c_str());
            return kExitTrouble;
        }
        if (!make_dirs(c.out)) {
            fprintf(stderr, "k2780-link: cannot make %s: %s\n", c.out.c_str(), strerror(errno));
            return kExitTrouble;
        }
        c.run_id = run_id_now();
        if (!state_of(c.options, c.run_id).save(c.out + "/link.state")) {
            fprintf(stderr, "k2780-link: cannot write %s/link.state\n", c.out.c_str());
            return kExitTrouble;
        }
    }
    c.settings = settings_of(c.options);
    c.programs = local_programs();
    c.ssh.program = c.options.ssh;
    c.ssh.options = c.options.ssh_options;
    k2780host::TempDir control("k2780-link-ssh");
    const Leftover control_noted(control.path());
    // The shared connection outlives the looks by a little only.
    c.ssh.persist_seconds = static_cast<int>(c.options.interval) + 5;
    if (control.ok()) {
        c.ssh.control_dir = control.path();
    }

    std::vector<PairResult> results;
    bool go_on = true;
    for (std::size_t i = 0; i < c.options.pairs.size(); i++) {
        const int index = static_cast<int>(i) + 1;
        const Pair& p = c.options.pairs[i];
        std::vector<PairResult> rows;
        bool started = false;
        if (finishing) {
            rows = finish_pair(c, index, p, &started);
        }
        auto unfinished = [&rows] {
            return std::any_of(rows.begin(), rows.end(), [](const PairResult& r) {
                return r.verdict == Verdict::Unfinished;
            });
        };
        if (started) {
            go_on = go_on && !unfinished();
        } else if (go_on && !g_interrupted) {
            // The boards share a channel: one pair at a time. A finish runs
            // the pairs its run had not reached once the others are done.
            rows = run_pair(c, index, p);
            go_on = !unfinished();
        } else {
            rows = not_run(c, index, p);
        }
        results.insert(results.end(), rows.begin(), rows.end());
    }
    std::vector<std::string> hosts;
    for (const Pair& p : c.options.pairs) {
        std::vector<std::string> sides = p.rx;
        sides.push_back(p.tx);
        for (const std::string& side : sides) {
            linkrun::SideChoice choice;
            std::string ignored;
            if (linkrun::parse_side(side, &choice, &ignored) && choice.kind == linkrun::Kind::Ssh) {
                hosts.push_back(choice.where);
            }
        }
    }
    linkrun::close_connections(c.ssh, hosts);
    if (!write_report(c, results)) {
        fprintf(stderr, "k2780-link: cannot write %s/report.txt\n", c.out.c_str());
        return kExitTrouble;
    }
    const int status = exit_status(results);
    fprintf(stderr, "k2780-link: %s: report in %s/report.txt\n",
            status == kExitPassed   ? "passed"
            : status == kExitFailed ? "failed"
                                    : "trouble",
            c.out.c_str());
    return status;
}
