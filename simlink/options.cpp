#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace simlink {

namespace {

const char* const kHead =
    "usage: k2780-sim-link [options]\n"
    "Runs a link test between a simulated transmitter and a simulated receiver\n"
    "joined by a simulated air, and prints k2780-logstat's summary of the two\n"
    "logs paired (k2780-logstat --tx): what the receiver read, and the packets\n"
    "sent and not read. The run ends with the transmitter stopped first, then\n"
    "the receiver once the last packet is over, so that the logs account for\n"
    "every packet sent.\n"
    "\n";

const char* const kTail =
    "\n"
    "Standard output gets the summary, standard error what the channel did\n"
    "(lost: by the channel; not heard: sent while the receiver was not\n"
    "listening), and the simulations' own lines when the run did not work.\n"
    "Exit status: 0 the run worked (both sides ran, the receiver got packets),\n"
    "1 it did not, 2 bad usage, a log that cannot be written or a program\n"
    "missing, 130 interrupted.\n";

constexpr std::size_t kHelpColumn = 19; // where the help of an option starts
constexpr std::size_t kHelpWidth = 79;

// Words of text as lines of at most kHelpWidth, each indented to the column.
std::string wrap(const std::string& text, std::size_t first_used) {
    std::istringstream words(text);
    std::string out, word;
    std::size_t used = first_used;
    bool line_empty = true;
    while (words >> word) {
        if (!line_empty && used + 1 + word.size() > kHelpWidth) {
            out += "\n" + std::string(kHelpColumn, ' ');
            used = kHelpColumn;
            line_empty = true;
        }
        if (!line_empty) {
            out += ' ';
            used++;
        }
        out += word;
        used += word.size();
        line_empty = false;
    }
    return out + "\n";
}

// Text as the manual takes it: '-' and '\' escaped.
std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '-' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

[[noreturn]] void unreachable() {
    abort();
}

bool number(const std::string& opt, const std::string& v, double max, double* x,
            std::string* error) {
    char* end = nullptr;
    errno = 0;
    *x = strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(*x) || *x < 0 || *x > max) {
        char range[32];
        snprintf(range, sizeof range, "%g", max);
        *error = opt + " wants a number from 0 to " + range + ", not \"" + v + "\"";
        return false;
    }
    return true;
}

// The three numbers of --burst as the scenario takes them.
bool burst(const std::string& opt, const std::string& v, std::string* out, std::string* error) {
    std::vector<std::string> parts;
    std::stringstream in(v);
    std::string part;
    double x = 0;
    while (std::getline(in, part, ',')) {
        if (!number(opt, part, 1, &x, error)) {
            return false;
        }
        parts.push_back(part);
    }
    if (parts.size() != 3 || strtod(parts[1].c_str(), nullptr) <= 0) {
        *error = "--burst wants ENTER,LEAVE,BER with LEAVE above 0";
        return false;
    }
    *out = parts[0] + " " + parts[1] + " " + parts[2];
    return true;
}

std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); j++) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); i++) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); j++) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::vector<std::string> spellings(const OptionSpec& spec) {
    std::vector<std::string> out;
    std::stringstream in(spec.names);
    std::string name;
    while (std::getline(in, name, ',')) {
        out.push_back(name.substr(name.find_first_not_of(' ')));
    }
    return out;
}

const OptionSpec* find_option(const std::string& name) {
    for (const OptionSpec& spec : option_table()) {
        for (const std::string& s : spellings(spec)) {
            if (s == name) {
                return &spec;
            }
        }
    }
    return nullptr;
}

std::string unknown_option(const std::string& name) {
    std::string best;
    std::size_t best_distance = 4; // further than this is no likely slip
    for (const OptionSpec& spec : option_table()) {
        for (const std::string& s : spellings(spec)) {
            const std::size_t d = edit_distance(name, s);
            if (d < best_distance) {
                best_distance = d;
                best = s;
            }
        }
    }
    return "unknown option " + name + (best.empty() ? "" : " (did you mean " + best + "?)");
}

} // namespace

const std::vector<OptionSpec>& option_table() {
    static const std::vector<OptionSpec> kTable = {
        {Opt::Packets, "--packets", "N",
         "stop when the receiver has read N packets (a packet already on the air is read too)"},
        {Opt::Seconds, "--seconds", "S",
         "stop S seconds after the receiver's first packet (default: 5, when --packets is not "
         "given)"},
        {Opt::Ber, "--ber", "X", "bit error rate of the channel (default 0)"},
        {Opt::Loss, "--loss", "X",
         "chance that the channel loses a packet the receiver hears (default 0)"},
        {Opt::Burst, "--burst", "E,L,B",
         "bursts of errors (a two-state Gilbert-Elliott channel): per bit, the chance of entering "
         "the bad state, of leaving it, and the bit error rate in it"},
        {Opt::Seed, "--seed", "N", "seed of the channel (default 1)"},
        {Opt::Bitrate, "--bitrate", "BPS", "data rate on the air, in bit/s (default 250000)"},
        {Opt::Log, "--log", "FILE", "keep the receiver's log in FILE"},
        {Opt::TxLog, "--tx-log", "FILE",
         "keep the transmitter's log in FILE (another file than --log's)"},
        {Opt::Json, "--json", "", "the summary as JSON"},
        {Opt::Live, "--live", "",
         "a status line on standard error while it runs, when that is a terminal: "
         "k2780-logstat's, then the packets sent, those not read and how far the run is "
         "towards --seconds or --packets"},
        {Opt::Verbose, "--verbose", "",
         "the simulations' own lines on standard error even when the run worked"},
        {Opt::Timeout, "--timeout", "S",
         "give up after S seconds (default: the run's length + 60)"},
        {Opt::VirtualPi, "--virtual-pi", "",
         "both sides the programs linked with the real bcm2835 library, k2780-rx and k2780-tx, "
         "each on a virtual Pi of k2780-virtual-pi, instead of the simulations"},
        {Opt::RxProgram, "--rx-program", "P",
         "with --virtual-pi: the receiver's program, such as the arm64 package's, which runs "
         "under qemu-user (dpkg-deb -x k2780-linktest_VERSION_arm64.deb DIR gives "
         "DIR/usr/bin/k2780-rx); default: k2780-rx beside this program"},
        {Opt::TxProgram, "--tx-program", "P",
         "with --virtual-pi: the transmitter's program (DIR/usr/bin/k2780-tx); default: "
         "k2780-tx beside this program"},
        {Opt::Help, "-h, --help", "", "print the options and the exit statuses in short"},
        {Opt::Version, "--version", "", "print the version"},
    };
    return kTable;
}

std::string help_text() {
    std::string out = kHead;
    for (const OptionSpec& spec : option_table()) {
        std::string left = std::string("  ") + spec.names;
        if (*spec.value) {
            left += std::string(" ") + spec.value;
        }
        if (left.size() + 1 > kHelpColumn) {
            out += left + "\n" + std::string(kHelpColumn, ' ');
        } else {
            out += left + std::string(kHelpColumn - left.size(), ' ');
        }
        out += wrap(spec.help, kHelpColumn);
    }
    return out + kTail;
}

std::string manual_options() {
    std::string out;
    for (const OptionSpec& spec : option_table()) {
        out += ".TP\n";
        std::string names;
        for (const std::string& s : spellings(spec)) {
            names += (names.empty() ? "" : ", ") + std::string("\\fB") + roff(s) + "\\fP";
            if (*spec.value) {
                names += std::string(" \\fI") + roff(spec.value) + "\\fP";
            }
        }
        std::string help = spec.help;
        help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
        out += names + "\n" + roff(help) + ".\n";
    }
    return out;
}

Parsed parse_options(int argc, char** argv, Options* out, std::string* error) {
    Options o;
    bool seconds_given = false;
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i], v;
        bool has_value = false;
        const std::size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            v = name.substr(eq + 1);
            name.erase(eq);
            has_value = true;
        }
        const OptionSpec* spec = find_option(name);
        if (spec == nullptr) {
            *error = name.rfind("-", 0) == 0 ? unknown_option(name)
                                             : "takes no arguments but options: \"" + name + "\"";
            return Parsed::BadUsage;
        }
        if (*spec->value && !has_value) {
            if (i + 1 >= argc) {
                *error = name + " needs " + spec->value;
                return Parsed::BadUsage;
            }
            v = argv[++i];
        } else if (!*spec->value && has_value) {
            *error = name + " takes no value";
            return Parsed::BadUsage;
        }
        double x = 0;
        switch (spec->id) {
        case Opt::Packets:
            if (!number(name, v, 1e12, &x, error) || x < 1 || x != std::floor(x)) {
                *error = "--packets wants a whole number of packets from 1, not \"" + v + "\"";
                return Parsed::BadUsage;
            }
            o.packets = static_cast<unsigned long>(x);
            break;
        case Opt::Seconds:
            if (!number(name, v, 1e7, &o.seconds, error)) {
                return Parsed::BadUsage;
            }
            if (o.seconds <= 0) {
                *error = "--seconds wants more than 0";
                return Parsed::BadUsage;
            }
            seconds_given = true;
            break;
        case Opt::Ber:
        case Opt::Loss:
            if (!number(name, v, 1, &x, error)) {
                return Parsed::BadUsage;
            }
            (spec->id == Opt::Ber ? o.ber : o.loss) = v;
            break;
        case Opt::Burst:
            if (!burst(name, v, &o.burst, error)) {
                return Parsed::BadUsage;
            }
            break;
        case Opt::Seed:
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) {
                *error = "--seed wants a whole number";
                return Parsed::BadUsage;
            }
            o.seed = v;
            break;
        case Opt::Bitrate:
            if (!number(name, v, 1e8, &x, error) || x < 1000 || x != std::floor(x)) {
                *error = "--bitrate wants a whole number of bit/s from 1000";
                return Parsed::BadUsage;
            }
            o.bitrate = v;
            break;
        case Opt::Log:
        case Opt::TxLog:
            if (v.empty()) {
                *error = name + " wants a file name";
                return Parsed::BadUsage;
            }
            (spec->id == Opt::Log ? o.log : o.tx_log) = v;
            break;
        case Opt::Json:
            o.json = true;
            break;
        case Opt::Live:
            o.live = true;
            break;
        case Opt::Verbose:
            o.verbose = true;
            break;
        case Opt::Timeout:
            if (!number(name, v, 1e7, &o.timeout, error)) {
                return Parsed::BadUsage;
            }
            break;
        case Opt::VirtualPi:
            o.virtual_pi = true;
            break;
        case Opt::RxProgram:
        case Opt::TxProgram:
            if (v.empty()) {
                *error = name + " wants a program";
                return Parsed::BadUsage;
            }
            (spec->id == Opt::RxProgram ? o.rx_program : o.tx_program) = v;
            break;
        case Opt::Help:
            return Parsed::Help;
        case Opt::Version:
            return Parsed::Version;
        default:
            unreachable();
        }
    }
    if (o.packets > 0 && seconds_given) {
        *error = "--packets and --seconds do not go together";
        return Parsed::BadUsage;
    }
    if (!o.virtual_pi && (!o.rx_program.empty() || !o.tx_program.empty())) {
        *error = std::string(o.rx_program.empty() ? "--tx-program" : "--rx-program") +
                 " goes with --virtual-pi (the simulations are k2780-rx-sim and k2780-tx-sim "
                 "beside this program)";
        return Parsed::BadUsage;
    }
    if (o.packets == 0 && !seconds_given) {
        o.seconds = 5;
    }
    if (o.timeout <= 0) {
        o.timeout = (o.seconds > 0 ? o.seconds : static_cast<double>(o.packets) / 50) + 60;
    }
    *out = o;
    return Parsed::Run;
}

} // namespace simlink
