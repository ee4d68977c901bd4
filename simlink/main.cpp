// k2780-sim-link: a whole link test on one machine. Starts a simulated
// receiver and a simulated transmitter on a fresh air with the channel the
// options set, stops them when the run is done (the transmitter first), and
// ends with k2780-logstat's summary of the two logs paired: what the receiver
// read, and what the transmitter sent and was lost. The exit status says
// whether the run itself worked; the summary says how the link did.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/process.h"
#include "host/temp_dir.h"
#include "link.h"
#include "options.h"
#include "side.h"

namespace {

using namespace simlink;

volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) {
    g_interrupted = 1;
}

void catch_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
}

std::string self_dir() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return "";
    }
    buf[n] = '\0';
    const std::string path = buf;
    return path.substr(0, path.rfind('/'));
}

// A program next to this one, or where the build put it.
std::string find_program(const std::string& name, const char* built) {
    const std::string here = self_dir() + "/" + name;
    if (access(here.c_str(), X_OK) == 0) {
        return here;
    }
    if (*built != '\0' && access(built, X_OK) == 0) {
        return built;
    }
    fprintf(stderr, "k2780-sim-link: cannot find %s (next to this program or at \"%s\")\n",
            name.c_str(), built);
    exit(kExitUsage);
}

// The sides' own lines, each under the side's name.
void forward(const char* side, const std::string& err) {
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        fprintf(stderr, "%s: %s\n", side, line.c_str());
    }
}

// What the channel did, by the simulations' own counts.
void report_channel(const Options& o, const LinkResult& r) {
    const k2780host::SimSummary& rx = r.rx.summary;
    const k2780host::SimSummary& tx = r.tx.summary;
    if (!rx.found()) {
        return;
    }
    auto n = [](const k2780host::SimSummary& s, const char* key) {
        return static_cast<unsigned long long>(s.number(key, 0));
    };
    fprintf(stderr,
            "k2780-sim-link: channel: ber %s, loss %s%s%s, seed %s: transmitter sent %llu "
            "(%llu reached the receiver, %llu while nobody listened); receiver read %llu, %llu "
            "of them with %llu bits flipped; lost %llu, not heard %llu\n",
            o.ber.c_str(), o.loss.c_str(), o.burst.empty() ? "" : ", bursts ", o.burst.c_str(),
            o.seed.c_str(), n(tx, "packets_sent"), n(tx, "air_sent"), n(tx, "air_nobody"),
            n(rx, "packets_received"), n(rx, "packets_with_errors"), n(rx, "bits_flipped"),
            n(rx, "air_lost"), n(rx, "air_not_heard"));
}

// k2780-logstat's summary of the two logs, paired, on standard output: the
// receiver's figures and the packets the transmitter sent, lost among them.
// Its exit status.
int summarise(const Options& o, const std::string& logstat, const std::string& rx_log,
              const std::string& tx_log) {
    std::vector<std::string> args;
    if (o.json) {
        args.push_back("--json");
    }
    args.insert(args.end(), {"--tx", tx_log});
    k2780host::Command c = k2780host::program(logstat, args);
    // A log of its own is named; a temporary one comes on standard input.
    if (!o.log.empty()) {
        c.argv.push_back(rx_log);
    } else {
        c.argv.push_back("-");
        c.in = k2780host::Stream::file(rx_log);
    }
    c.out = k2780host::Stream::inherit();
    c.err = k2780host::Stream::inherit();
    fflush(stdout);
    fflush(stderr);
    k2780host::Process p(c);
    if (!p.started()) {
        fprintf(stderr, "k2780-sim-link: %s\n", p.error().c_str());
        return -1;
    }
    return p.wait(k2780host::Clock::time_point::max());
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    const std::string rx_sim = find_program("k2780-rx-sim", K2780_RX_SIM_PATH);
    const std::string tx_sim = find_program("k2780-tx-sim", K2780_TX_SIM_PATH);
    const std::string logstat = find_program("k2780-logstat", K2780_LOGSTAT_PATH);

    // A fresh air in a private directory.
    k2780host::TempDir work("k2780-sim-link");
    if (!work.ok()) {
        fprintf(stderr, "k2780-sim-link: %s\n", work.error().c_str());
        return kExitFailed;
    }
    LinkSetup setup;
    setup.options = o;
    setup.work_dir = work.path();
    setup.rx_log = o.log.empty() ? work.file("rx.log") : o.log;
    setup.tx_log = o.tx_log.empty() ? work.file("tx.log") : o.tx_log;
    setup.logstat = logstat;

    catch_signals();
    LinkResult r;
    if (o.virtual_pi) {
        const std::string launcher = find_program("k2780-virtual-pi", K2780_VIRTUAL_PI_PATH);
        const std::string rx =
            o.rx_program.empty() ? find_program("k2780-rx", K2780_RX_PATH) : o.rx_program;
        const std::string tx =
            o.tx_program.empty() ? find_program("k2780-tx", K2780_TX_PATH) : o.tx_program;
        r = run_link(setup, VirtualPiStarter(launcher, rx, tx), &g_interrupted);
    } else {
        r = run_link(setup, SimulatedPiStarter(rx_sim, tx_sim), &g_interrupted);
    }
    forward("rx", r.rx.err);
    forward("tx", r.tx.err);
    report_channel(o, r);

    std::string failure = r.failure;
    const int summary_status = summarise(o, logstat, setup.rx_log, setup.tx_log);
    if (failure.empty() && summary_status != 0) {
        failure = "k2780-logstat ended with status " + std::to_string(summary_status);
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
