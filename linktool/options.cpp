#include "options.h"

#include "host/numbers.h"

#include <cstdio>
#include <cstdlib>

#include "linkrun/settings.h"

namespace linktool {

namespace {

const char kUsage[] =
    "usage: k2780-link --rx SIDE --tx SIDE --out DIR [options]\n"
    "       k2780-link --pair RX TX [--pair RX TX ...] --out DIR [options]\n"
    "       k2780-link --finish DIR [--ssh-option OPT ...]\n"
    "Runs a link test on two Raspberry Pis over ssh: checks both, starts the\n"
    "receiver, then the transmitter, each detached in a run directory on its Pi,\n"
    "shows the progress, stops the transmitter first and then the receiver,\n"
    "fetches both logs compressed and writes k2780-logstat's report into DIR.\n"
    "\n"
    "  --rx SIDE, --tx SIDE   the receiving and the transmitting Pi: an ssh\n"
    "                         destination, or on this PC \"virtual\" (the real-library\n"
    "                         programs beside this one on virtual Pis),\n"
    "                         \"virtual:PROGRAM\" (such as the arm64 package's\n"
    "                         extracted k2780-rx) or \"sim\" (the simulated Pi);\n"
    "                         \",board=pi3\" or \",board=pi4\" after a side on this PC\n"
    "                         gives it a board of its own\n"
    "  --board B              the board of the sides on this PC: pi3 (default) or pi4\n"
    "  --pair RX TX           a pair of Pis; repeated, the pairs run one after another\n"
    "  --seconds N            the transmitter's sending time, from its first packet\n"
    "                         (600); on this PC's sides, of virtual time\n"
    "  --max-per X            the check: the PER over the packets sent is at most X\n"
    "  --max-ber X            the BER over the bits read is at most X\n"
    "  --min-packets N        at least N packets were sent\n"
    "  --label TEXT           the report's label (a board, a set-up)\n"
    "  --out DIR              the report's directory (new, or empty)\n"
    "  --rx-command CMD       the receiver's program on its Pi (k2780-rx)\n"
    "  --tx-command CMD       the transmitter's program on its Pi (k2780-tx)\n"
    "                         both run as \"sudo -n CMD\" in the run directory\n"
    "  --ssh COMMAND          the ssh program (ssh)\n"
    "  --ssh-option OPT       one more argument for ssh (such as -p2222, -ikey,\n"
    "                         -Fconfig); repeated for several\n"
    "  --remote-dir DIR       where the run directories go on the Pis (k2780-link,\n"
    "                         in the home directory)\n"
    "  --spi-device PATH      present when SPI is enabled (/dev/spidev0.0)\n"
    "  --bringup-seconds S    the longest bring-up of a program (30)\n"
    "  --interval S           seconds between two looks at the logs (1)\n"
    "  --finish DIR           stop and fetch a run whose connection dropped, from\n"
    "                         its report directory, run the pairs it had not\n"
    "                         reached, and write its report\n"
    "  -h, --help             this text\n"
    "  --version              the version\n"
    "\n"
    "Exit status: 0 the link passed, 1 it failed (a limit not met, a failed\n"
    "bring-up), 2 trouble (a check of the Pis, a lost connection, Ctrl-C, usage).\n";

[[noreturn]] void usage_error(const std::string& what) {
    fprintf(stderr, "k2780-link: %s; try --help\n", what.c_str());
    exit(kExitTrouble);
}

// Seconds: above 0, at most 1e7 (some 115 days), as k2780-sim-link takes them.
double positive(const std::string& name, const std::string& text) {
    double v = 0;
    if (!k2780host::parse_decimal(text, 0, 1e7, &v) || v <= 0) {
        usage_error(name + " wants a number of seconds above 0, up to 1e7, not \"" + text + "\"");
    }
    return v;
}

// Handed to k2780-logstat as given: it reads them by the same rule.
void check_rate(const std::string& name, const std::string& text) {
    double v = 0;
    if (!k2780host::parse_decimal(text, 0, 1, &v)) {
        usage_error(name + " wants a rate from 0 to 1, not \"" + text + "\"");
    }
}

} // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    std::string rx, tx;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_error(a + " wants a value");
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            exit(kExitPassed);
        } else if (a == "--version") {
            printf("k2780-link %s\n", K2780_VERSION);
            exit(kExitPassed);
        } else if (a == "--rx") {
            rx = value();
        } else if (a == "--tx") {
            tx = value();
        } else if (a == "--pair") {
            Pair p;
            p.rx = value();
            p.tx = value();
            o.pairs.push_back(p);
        } else if (a == "--seconds") {
            o.seconds = positive(a, value());
        } else if (a == "--max-per") {
            o.max_per = value();
            check_rate(a, o.max_per);
        } else if (a == "--max-ber") {
            o.max_ber = value();
            check_rate(a, o.max_ber);
        } else if (a == "--min-packets") {
            o.min_packets = value();
            std::uint64_t n = 0;
            if (!k2780host::parse_whole(o.min_packets, 0, UINT64_MAX, &n)) {
                usage_error(a + " wants a number of packets, not \"" + o.min_packets + "\"");
            }
        } else if (a == "--board") {
            o.board = value();
            if (!linkrun::board_known(o.board)) {
                usage_error("--board wants pi3 or pi4, not \"" + o.board + "\"");
            }
        } else if (a == "--label") {
            o.label = value();
        } else if (a == "--out") {
            o.out = value();
        } else if (a == "--rx-command") {
            o.rx_command = value();
        } else if (a == "--tx-command") {
            o.tx_command = value();
        } else if (a == "--ssh") {
            o.ssh = value();
        } else if (a == "--ssh-option") {
            o.ssh_options.push_back(value());
        } else if (a == "--remote-dir") {
            o.remote_dir = value();
        } else if (a == "--spi-device") {
            o.spi_device = value();
        } else if (a == "--bringup-seconds") {
            o.bringup_seconds = positive(a, value());
        } else if (a == "--interval") {
            o.interval = positive(a, value());
        } else if (a == "--finish") {
            o.finish = value();
        } else {
            usage_error("unknown option " + a);
        }
    }
    if (!o.finish.empty()) {
        if (!o.pairs.empty() || !rx.empty() || !tx.empty()) {
            usage_error("--finish takes the Pis from the run directory");
        }
        return o;
    }
    if (!rx.empty() || !tx.empty()) {
        if (rx.empty() || tx.empty()) {
            usage_error("--rx and --tx go together");
        }
        o.pairs.insert(o.pairs.begin(), Pair{rx, tx});
    }
    if (o.pairs.empty()) {
        usage_error("no Pis given: --rx HOST --tx HOST, or --pair RX TX");
    }
    for (const Pair& p : o.pairs) {
        linkrun::SideSpec spec;
        std::string error;
        for (const std::string* h : {&p.rx, &p.tx}) {
            if (!linkrun::parse_side(*h, &spec, &error)) {
                usage_error(error);
            }
        }
        if (p.rx == p.tx && spec.kind == linkrun::Kind::Ssh) {
            usage_error("the receiver and the transmitter are the same Pi, " + p.rx);
        }
    }
    if (o.out.empty()) {
        usage_error("--out DIR is needed: where the report goes");
    }
    if (o.rx_command.empty() || o.tx_command.empty()) {
        usage_error("an empty remote command");
    }
    return o;
}

std::vector<std::string> limit_args(const Options& o) {
    std::vector<std::string> args;
    if (!o.max_per.empty()) {
        args.insert(args.end(), {"--max-per", o.max_per});
    }
    if (!o.max_ber.empty()) {
        args.insert(args.end(), {"--max-ber", o.max_ber});
    }
    if (!o.min_packets.empty()) {
        args.insert(args.end(), {"--min-packets", o.min_packets});
    }
    return args;
}

} // namespace linktool
