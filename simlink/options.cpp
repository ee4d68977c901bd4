#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace simlink {

const char* const kUsage =
    "usage: k2780-sim-link [options]\n"
    "Runs a link test between a simulated transmitter and a simulated receiver\n"
    "joined by a simulated air, and prints k2780-logstat's summary of the two\n"
    "logs paired (k2780-logstat --tx): what the receiver read, and the packets\n"
    "sent and lost. The run ends with the transmitter stopped first, then the\n"
    "receiver once the last packet is over, so that the logs account for every\n"
    "packet sent.\n"
    "\n"
    "  --packets N      stop when the receiver has read N packets (a packet\n"
    "                   already on the air is read too)\n"
    "  --seconds S      stop S seconds after the receiver's first packet\n"
    "                   (default: 5)\n"
    "  --ber X          bit error rate of the channel (default 0)\n"
    "  --loss X         chance that the channel loses a packet (default 0)\n"
    "  --burst E,L,B    bursts of errors: per bit, the chance of entering the bad\n"
    "                   state, of leaving it, and the bit error rate in it\n"
    "  --seed N         seed of the channel (default 1)\n"
    "  --bitrate BPS    data rate on the air (default 250000)\n"
    "  --log FILE       keep the receiver's log in FILE\n"
    "  --tx-log FILE    keep the transmitter's log in FILE\n"
    "  --json           the summary as JSON\n"
    "  --live           a status line on standard error while it runs\n"
    "  --timeout S      give up after S seconds (default: the run's length + 60)\n"
    "  --virtual-pi     both sides the programs linked with the real bcm2835\n"
    "                   library (k2780-rx, k2780-tx) on virtual Pis\n"
    "  --rx-program P, --tx-program P\n"
    "                   with --virtual-pi: these programs instead (the arm64\n"
    "                   package's, say)\n"
    "  -h, --help       this text\n"
    "\n"
    "Standard error gets the simulations' own lines and what the channel did;\n"
    "standard output the summary.\n"
    "Exit status: 0 the run worked (both sides ran, the receiver got packets),\n"
    "1 it did not, 2 bad usage or a program missing, 130 interrupted.\n";

namespace {

[[noreturn]] void usage(const std::string& why) {
    fprintf(stderr, "k2780-sim-link: %s\n%s", why.c_str(), kUsage);
    exit(kExitUsage);
}

// A number from 0 to max, or a usage error that says so.
double number(const std::string& opt, const std::string& v, double max) {
    char* end = nullptr;
    errno = 0;
    const double x = strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(x) || x < 0 || x > max) {
        char range[32];
        snprintf(range, sizeof range, "%g", max);
        usage(opt + " wants a number from 0 to " + range + ", not \"" + v + "\"");
    }
    return x;
}

// The three numbers of --burst as the scenario takes them.
std::string burst(const std::string& opt, const std::string& v) {
    std::vector<std::string> parts;
    std::stringstream in(v);
    std::string part;
    while (std::getline(in, part, ',')) {
        number(opt, part, 1);
        parts.push_back(part);
    }
    if (parts.size() != 3 || number(opt, parts[1], 1) <= 0) {
        usage("--burst wants ENTER,LEAVE,BER with LEAVE above 0");
    }
    return parts[0] + " " + parts[1] + " " + parts[2];
}

} // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    bool seconds_given = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--packets") {
            const std::string v = value();
            const double n = number(a, v, 1e12);
            if (n < 1 || n != std::floor(n)) {
                usage("--packets wants a whole number of packets from 1, not \"" + v + "\"");
            }
            o.packets = static_cast<unsigned long>(n);
        } else if (a == "--seconds") {
            o.seconds = number(a, value(), 1e7);
            seconds_given = true;
            if (o.seconds <= 0) {
                usage("--seconds wants more than 0");
            }
        } else if (a == "--ber") {
            o.ber = value();
            number(a, o.ber, 1);
        } else if (a == "--loss") {
            o.loss = value();
            number(a, o.loss, 1);
        } else if (a == "--burst") {
            o.burst = burst(a, value());
        } else if (a == "--seed") {
            o.seed = value();
            if (o.seed.empty() || o.seed.find_first_not_of("0123456789") != std::string::npos) {
                usage("--seed wants a whole number");
            }
        } else if (a == "--bitrate") {
            o.bitrate = value();
            const double r = number(a, o.bitrate, 1e8);
            if (r < 1000 || r != std::floor(r)) {
                usage("--bitrate wants a whole number of bit/s from 1000");
            }
        } else if (a == "--log") {
            o.log = value();
        } else if (a == "--tx-log") {
            o.tx_log = value();
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--live") {
            o.live = true;
        } else if (a == "--virtual-pi") {
            o.virtual_pi = true;
        } else if (a == "--rx-program") {
            o.rx_program = value();
        } else if (a == "--tx-program") {
            o.tx_program = value();
        } else if (a == "--timeout") {
            o.timeout = number(a, value(), 1e7);
        } else if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            exit(kExitOk);
        } else {
            usage("unknown option " + a);
        }
    }
    if (o.packets > 0 && seconds_given) {
        usage("--packets and --seconds do not go together");
    }
    if (o.packets == 0 && !seconds_given) {
        o.seconds = 5;
    }
    if (o.timeout <= 0) {
        o.timeout = (o.seconds > 0 ? o.seconds : static_cast<double>(o.packets) / 50) + 60;
    }
    return o;
}

} // namespace simlink
