// k2780-sim-link: a whole link test on one machine. Starts a simulated
// receiver and a simulated transmitter on a fresh air with the channel the
// options set, stops them when the run is done (the transmitter first), and
// ends with k2780-logstat's summary of the two logs paired: what the receiver
// read, and what the transmitter sent and was not read. The exit status says
// whether the run itself worked; the summary says how the link did.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/process.h"
#include "host/temp_dir.h"
#include <nlohmann/json.hpp>

#include "link.h"
#include "linkrun/settings.h"
#include "options.h"

namespace {

using namespace simlink;

volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) {
    g_interrupted = 1;
}

std::string self_dir() {
    const std::string dir = k2780host::own_directory();
    return dir.empty() ? "." : dir;
}

// A companion program: beside this one, as the packages install them
// (/usr/bin) and as the build links them (simlink/ holds links to the
// programs it runs). Empty when there is none.
std::string companion(const std::string& name) {
    const std::string path = self_dir() + "/" + name;
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

// A log path, tried without changing what is there: a file that exists is
// opened for writing (not truncated), a new one made (and removed after).
struct LogProbe {
    bool ok = false;
    bool created = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

LogProbe probe_log(const std::string& option, const std::string& path, std::string* error) {
    LogProbe p;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        p.created = fd >= 0;
    }
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = "cannot write " + option + " " + path + ": " + strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return p;
    }
    close(fd);
    p.ok = true;
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    return p;
}

// The logs named on the command line can be written, and are two files.
bool check_logs(const Options& o, std::string* error) {
    LogProbe rx, tx;
    bool ok = true;
    if (!o.log.empty()) {
        rx = probe_log("--log", o.log, error);
        ok = rx.ok;
    }
    if (ok && !o.tx_log.empty()) {
        tx = probe_log("--tx-log", o.tx_log, error);
        ok = tx.ok;
    }
    if (ok && rx.ok && tx.ok && rx.dev == tx.dev && rx.ino == tx.ino) {
        *error = "--log " + o.log + " and --tx-log " + o.tx_log +
                 " are the same file: each side needs a log of its own";
        ok = false;
    }
    if (rx.created) {
        unlink(o.log.c_str());
    }
    if (tx.created) {
        unlink(o.tx_log.c_str());
    }
    return ok;
}

// The programs of the run, or why they cannot be had.
struct Programs {
    std::string rx, tx, logstat, launcher;
};

bool find_programs(const Options& o, Programs* p, std::string* error) {
    p->logstat = companion("k2780-logstat");
    if (p->logstat.empty()) {
        *error = "cannot find k2780-logstat beside this program, in " + self_dir() +
                 " (Debian: the package k2780-logstat)";
        return false;
    }
    if (!o.virtual_pi) {
        p->rx = companion("k2780-rx-sim");
        p->tx = companion("k2780-tx-sim");
        if (p->rx.empty() || p->tx.empty()) {
            *error = "cannot find " + std::string(p->rx.empty() ? "k2780-rx-sim" : "k2780-tx-sim") +
                     " beside this program, in " + self_dir();
            return false;
        }
        return true;
    }
    // A program the user named comes first: a wrong path is the mistake to
    // hear of, whatever else is missing.
    for (const auto& [option, path] :
         {std::pair{"--rx-program", o.rx_program}, {"--tx-program", o.tx_program}}) {
        if (!path.empty() && access(path.c_str(), X_OK) != 0) {
            *error = std::string("cannot run ") + option + " " + path + ": " + strerror(errno);
            return false;
        }
    }
    p->launcher = companion("k2780-virtual-pi");
    if (p->launcher.empty()) {
        *error = "--virtual-pi needs k2780-virtual-pi beside this program, in " + self_dir() +
                 " (Debian: the package k2780-virtual-pi)";
        return false;
    }
    p->rx = o.rx_program.empty() ? companion("k2780-rx") : o.rx_program;
    p->tx = o.tx_program.empty() ? companion("k2780-tx") : o.tx_program;
    if (p->rx.empty() || p->tx.empty()) {
        // Installed, there are none: no PC package holds the real-library
        // programs.
        *error = std::string("--virtual-pi needs the programs linked with the real bcm2835 "
                             "library, and there is no ") +
                 (p->rx.empty() ? "k2780-rx" : "k2780-tx") +
                 " beside this program: give --rx-program and --tx-program, such as the arm64 "
                 "package's (dpkg-deb -x k2780-linktest_VERSION_arm64.deb pkg, then "
                 "--rx-program pkg/usr/bin/k2780-rx --tx-program pkg/usr/bin/k2780-tx)";
        return false;
    }
    return true;
}

// The sides' own lines, each under the side's name.
void forward(const char* side, const std::string& err) {
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        fprintf(stderr, "%s: %s\n", side, line.c_str());
    }
}

// What the channel did, by the simulations' own counts: of the packets sent,
// those read, those lost by the channel and those not heard (sent while the
// receiver was not listening, or with no receiver on the air to take them).
void report_channel(const std::string& who, const std::string& ber, const std::string& loss,
                    const std::string& burst, const std::string& seed, const SideResult& receiver,
                    const LinkResult& r) {
    const k2780host::SimSummary& rx = receiver.summary;
    const k2780host::SimSummary& tx = r.tx.summary;
    if (!rx.found()) {
        return;
    }
    auto n = [](const k2780host::SimSummary& s, const char* key) {
        return static_cast<unsigned long long>(s.number(key, 0));
    };
    const unsigned long long nobody = n(tx, "air_nobody");
    const unsigned long long lost = n(rx, "air_lost");
    const unsigned long long not_heard = n(rx, "air_not_heard") + nobody;
    fprintf(stderr,
            "k2780-sim-link: %schannel: ber %s, loss %s%s%s, seed %s: transmitter sent %llu, "
            "receiver read %llu, %llu of them with %llu bits flipped; not read %llu: lost %llu "
            "by the channel, not heard %llu (%llu busy with the packet before, %llu bringing up, "
            "%llu in the error state, %llu with no receiver on the air)\n",
            who.c_str(), ber.c_str(), loss.c_str(), burst.empty() ? "" : ", bursts ", burst.c_str(),
            seed.c_str(), n(tx, "packets_sent"), n(rx, "packets_received"),
            n(rx, "packets_with_errors"), n(rx, "bits_flipped"), lost + not_heard, lost, not_heard,
            n(rx, "not_heard_busy"), n(rx, "not_heard_bringup"), n(rx, "not_heard_error"), nobody);
}

// The receiver's turnaround (the busy line's fall to its next receive
// strobe) and its budget (that fall to the latest receive strobe that still
// hears the next packet), in microseconds, from the receiver's summary.
struct Spread {
    bool known = false;
    double min = 0, median = 0, max = 0;
};

Spread spread(const k2780host::SimSummary& s, const std::string& name) {
    Spread out;
    const std::string lo = s[name + "_min_us"], mid = s[name + "_median_us"],
                      hi = s[name + "_max_us"];
    if (lo.empty() || mid.empty() || hi.empty()) {
        return out;
    }
    out.known = true;
    out.min = std::stod(lo);
    out.median = std::stod(mid);
    out.max = std::stod(hi);
    return out;
}

std::string timing_text(const Options& o, const k2780host::SimSummary& rx) {
    const Spread turn = spread(rx, "turnaround"), budget = spread(rx, "budget"),
                 margin = spread(rx, "margin");
    if (!turn.known) {
        return "";
    }
    char text[1024];
    int n =
        snprintf(text, sizeof text,
                 "receiver's timing on a %s (virtual time):\n"
                 "  turnaround  min %.1f us, median %.1f us, max %.1f us (busy line's fall to the "
                 "next receive strobe)\n"
                 "  budget      min %.1f us, median %.1f us, max %.1f us (the fall to the "
                 "latest receive strobe that hears the next packet)\n"
                 "  margin      min %.1f us, median %.1f us, max %.1f us%s\n",
                 o.board.c_str(), turn.min, turn.median, turn.max, budget.min, budget.median,
                 budget.max, margin.min, margin.median, margin.max,
                 margin.min < 0 ? ": the receiver is late, packets go unheard" : "");
    // The worst case: the receiver at its lowest core clock, the transmitter
    // at its own; the break-even is the work a packet more that would bring
    // the smallest margin to zero.
    const Spread worst = spread(rx, "margin_worst");
    const std::string lowest = rx["core_clock_min_hz"];
    if (worst.known && !lowest.empty() && n > 0 && static_cast<size_t>(n) < sizeof text) {
        snprintf(text + n, sizeof text - static_cast<size_t>(n),
                 "  worst case  margin min %.1f us, median %.1f us, max %.1f us (the receiver's "
                 "core clock at its lowest, %.0f MHz)%s\n"
                 "  break-even  %s us more work a packet would bring the margin to 0, %s us at "
                 "the lowest core clock\n",
                 worst.min, worst.median, worst.max, std::stod(lowest) / 1e6,
                 worst.min < 0 ? ": at that clock every other packet goes unheard" : "",
                 rx["break_even_us"].c_str(), rx["break_even_worst_us"].c_str());
    }
    return text;
}

nlohmann::json timing_json(const Options& o, const k2780host::SimSummary& rx) {
    nlohmann::json j;
    j["board"] = o.board;
    for (const char* name : {"turnaround", "budget", "margin", "margin_worst"}) {
        const Spread v = spread(rx, name);
        if (v.known) {
            j[std::string(name) + "_us"] = {{"min", v.min}, {"median", v.median}, {"max", v.max}};
        }
    }
    for (const char* name : {"break_even_us", "break_even_worst_us"}) {
        if (rx.has(name)) {
            j[name] = std::stod(rx[name]);
        }
    }
    if (rx.has("core_clock_min_hz")) {
        j["core_clock_min_hz"] = rx.number("core_clock_min_hz");
    }
    return j;
}

// A temporary log is gone when the summary is read: it is named as such.
std::string without_temporary_name(std::string text, const std::string& temporary,
                                   const std::string& kept) {
    for (std::size_t at = text.find(temporary); at != std::string::npos;
         at = text.find(temporary, at + kept.size())) {
        text.replace(at, temporary.size(), kept);
    }
    return text;
}

// k2780-logstat's summary of the two logs, paired, on standard output: the
// receiver's figures and the packets the transmitter sent. Its exit status.
int summarise(const Options& o, const std::string& logstat, const LinkSetup& setup,
              const k2780host::SimSummary& rx) {
    std::vector<std::string> args;
    if (o.json) {
        args.push_back("--json");
    }
    args.insert(args.end(), {"--tx", setup.tx_log});
    for (const auto& [option, path] : {std::pair{"--html", o.html}, {"--junit", o.junit}}) {
        if (!path.empty()) {
            args.insert(args.end(), {option, path});
        }
    }
    // Each receiver paired with the transmitter: one board each.
    for (std::size_t i = 0; i < setup.rx_logs.size(); i++) {
        if (i > 0) {
            args.insert(args.end(), {"--tx", setup.tx_log});
        }
        args.push_back(setup.rx_logs[i]);
    }
    k2780host::Command c = k2780host::program(logstat, args);
    c.err = k2780host::Stream::inherit();
    fflush(stdout);
    fflush(stderr);
    k2780host::Process p(c);
    if (!p.started()) {
        fprintf(stderr, "k2780-sim-link: %s\n", p.error().c_str());
        return -1;
    }
    std::string summary;
    p.read_to_end([&](const std::string& line) { summary += line + "\n"; },
                  k2780host::Clock::time_point::max());
    summary += p.unterminated_tail();
    if (o.tx_log.empty()) {
        summary = without_temporary_name(summary, setup.tx_log,
                                         "(a temporary log: --tx-log FILE keeps it)");
    }
    if (o.log.empty() && setup.rx_logs.size() == 1) {
        summary =
            without_temporary_name(summary, setup.rx_log, "(a temporary log: --log FILE keeps it)");
    }
    for (std::size_t i = 0; setup.rx_logs.size() > 1 && i < setup.rx_logs.size(); i++) {
        summary = without_temporary_name(
            summary, setup.rx_logs[i], "(receiver " + std::to_string(i + 1) + "'s temporary log)");
    }
    // The receiver's timing after k2780-logstat's figures (one receiver).
    if (setup.rx_logs.size() > 1) {
        // Each receiver's own in its side's lines (--verbose).
    } else if (o.json) {
        nlohmann::json j = nlohmann::json::parse(summary, nullptr, false);
        if (j.is_object()) {
            j["timing"] = timing_json(o, rx);
            summary = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        }
    } else {
        summary += timing_text(o, rx);
    }
    fputs(summary.c_str(), stdout);
    fflush(stdout);
    return p.wait(k2780host::Clock::time_point::max());
}

int run(const Options& o) {
    std::string error;
    Programs programs;
    if (!check_logs(o, &error) || !find_programs(o, &programs, &error)) {
        fprintf(stderr, "k2780-sim-link: %s\n", error.c_str());
        return kExitUsage;
    }

    // The sides' files in a private directory, removed on every way out.
    k2780host::TempDir work("k2780-sim-link");
    if (!work.ok()) {
        fprintf(stderr, "k2780-sim-link: %s\n", work.error().c_str());
        return kExitFailed;
    }
    LinkSetup setup;
    setup.options = o;
    setup.work_dir = work.path();
    setup.rx_log = o.log.empty() ? work.file("rx.log") : o.log;
    if (o.receivers.size() > 1) {
        for (std::size_t i = 1; i <= o.receivers.size(); i++) {
            setup.rx_logs.push_back(work.file("rx-" + std::to_string(i) + ".log"));
        }
        setup.rx_log = setup.rx_logs.front();
    } else {
        setup.rx_logs = {setup.rx_log};
    }
    setup.tx_log = o.tx_log.empty() ? work.file("tx.log") : o.tx_log;
    if (o.virtual_pi) {
        setup.programs.launcher = programs.launcher;
        setup.programs.rx_real = programs.rx;
        setup.programs.tx_real = programs.tx;
    } else {
        setup.programs.rx_sim = programs.rx;
        setup.programs.tx_sim = programs.tx;
    }

    k2780host::catch_stop_signals(on_signal);
    const LinkResult r = run_link(setup, &g_interrupted);
    // The sides' own lines (their summaries, "ended by signal TERM") are
    // the launcher's business when the run worked.
    const bool show_sides = o.verbose || !r.failure.empty();
    auto forward_sides = [&] {
        for (std::size_t i = 0; i < r.rxs.size(); i++) {
            forward(r.rxs.size() > 1 ? ("rx-" + std::to_string(i + 1)).c_str() : "rx",
                    r.rxs[i].err);
        }
        forward("tx", r.tx.err);
    };
    if (show_sides) {
        forward_sides();
    }
    if (o.receivers.empty()) {
        report_channel("", o.ber, o.loss, o.burst, o.seed, r.rx, r);
    }
    for (std::size_t i = 0; i < o.receivers.size() && i < r.rxs.size(); i++) {
        linkrun::SideChoice s;
        std::string ignored;
        linkrun::parse_side(o.receivers[i].empty() ? "sim" : "sim," + o.receivers[i], &s, &ignored);
        report_channel("receiver " + std::to_string(i + 1) + ": ", s.channel.ber, s.channel.loss,
                       s.channel.burst, s.channel.seed, r.rxs[i], r);
    }

    std::string failure = r.failure;
    const int summary_status = summarise(o, programs.logstat, setup, r.rx.summary);
    if (failure.empty() && summary_status != 0) {
        failure = "k2780-logstat ended with status " + std::to_string(summary_status);
        if (!show_sides) {
            forward_sides();
        }
    }
    if (g_interrupted) {
        fprintf(stderr, "k2780-sim-link: interrupted\n");
        return kExitInterrupted;
    }
    if (!failure.empty()) {
        fprintf(stderr, "k2780-sim-link: the run did not work: %s\n", failure.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    switch (parse_options(argc, argv, &o, &error)) {
    case Parsed::Help:
        fputs(help_text().c_str(), stdout);
        return kExitOk;
    case Parsed::Version:
        printf("k2780-sim-link %s\n", K2780_VERSION);
        return kExitOk;
    case Parsed::BadUsage:
        fprintf(stderr, "k2780-sim-link: %s; try --help\n", error.c_str());
        return kExitUsage;
    case Parsed::Run:
        break;
    }
    return run(o);
}
