#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace logstat {

const char* const kUsage =
    "usage: k2780-logstat [options] [FILE...]\n"
    "       k2780-logstat [options] --tx TXLOG RXLOG\n"
    "Reads the log of a K2780 link test (receiver or transmitter) from the files\n"
    "given, or from standard input, and prints a summary. Several files are each\n"
    "summed up on their own, then in total (receivers and transmitters apart).\n"
    "\n"
    "  --tx TXLOG        pair the transmitter's log TXLOG with the receiver's log\n"
    "                    RXLOG of the same run: packets sent, lost (sent, never\n"
    "                    read) and the PER over the packets sent; this assumes the\n"
    "                    receiver was started before the transmitter and stopped\n"
    "                    after it\n"
    "  --json            print the summary as one JSON object\n"
    "  --html FILE       write a report page (one file, no scripts, charts as SVG)\n"
    "  --packets FILE    write one CSV row per received packet:\n"
    "                    packet,bringup,wrong_bytes,wrong_bits (and seconds, the\n"
    "                    time of arrival, when reading a live stream)\n"
    "  --live            keep a status line on standard error (when it is a terminal)\n"
    "                    and print the summary at the end of input or on Ctrl-C\n"
    "  --tee             pass the log through unchanged to standard output; the\n"
    "                    summary then goes to standard error\n"
    "  -o, --output FILE write the summary to FILE\n"
    "  -h, --help        this text\n"
    "  --version         the version\n"
    "\n"
    "A check (any of these together; with --tx over the packets sent):\n"
    "  --max-per X       the packet error rate is at most X\n"
    "  --max-ber X       the bit error rate (over the bits read) is at most X\n"
    "  --min-packets N   at least N packets (received, or sent with --tx)\n"
    "With a check, a log whose last bring-up failed or that ends before the\n"
    "packet loop fails too; one line on standard error names each failure.\n"
    "\n"
    "Reading standard input with --live or --tee stamps each packet as it\n"
    "arrives: duration, packets per second and PER and BER over time.\n"
    "\n"
    "Exit status: 0 done (and every limit met), 1 a limit not met, 2 bad usage,\n"
    "an input that could not be read or an output not written, 130 interrupted\n"
    "(--live; the summary is printed first).\n";

namespace {

bool parse_rate(const std::string& text, double& out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1) {
        return false;
    }
    out = v;
    return true;
}

bool parse_count(const std::string& text, uint64_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19) {
        return false;
    }
    out = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

} // namespace

Parsed parse_options(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](const char* what, std::string& out) {
            if (i + 1 >= argc) {
                error = a + " needs " + what;
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--json") {
            o.json = true;
        } else if (a == "--live") {
            o.live = true;
        } else if (a == "--tee") {
            o.tee = true;
        } else if (a == "--packets" || a == "--html" || a == "-o" || a == "--output" ||
                   a == "--tx") {
            std::string& out = a == "--packets" ? o.packets_path
                               : a == "--html"  ? o.html_path
                               : a == "--tx"    ? o.tx_path
                                                : o.output_path;
            if (!value("a file name", out)) {
                return Parsed::BadUsage;
            }
        } else if (a == "--max-per" || a == "--max-ber") {
            const bool per = a == "--max-per";
            if (!value("a number", v) ||
                !parse_rate(v, per ? o.limits.max_per : o.limits.max_ber)) {
                error = a + " wants a rate from 0 to 1 (such as 1e-3), not \"" + v + "\"";
                return Parsed::BadUsage;
            }
            (per ? o.limits.max_per_set : o.limits.max_ber_set) = true;
        } else if (a == "--min-packets") {
            if (!value("a number", v) || !parse_count(v, o.limits.min_packets)) {
                error = "--min-packets wants a whole number of packets, not \"" + v + "\"";
                return Parsed::BadUsage;
            }
            o.limits.min_packets_set = true;
        } else if (a == "-h" || a == "--help") {
            return Parsed::Help;
        } else if (a == "--version") {
            return Parsed::Version;
        } else if (a == "--") {
            for (i++; i < argc; i++) {
                o.names.push_back(argv[i]);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return Parsed::BadUsage;
        } else {
            o.names.push_back(a);
        }
    }
    if (!o.tx_path.empty() && o.names.size() != 1) {
        error = "--tx TXLOG takes the receiver's log RXLOG, one file (or - for standard input)";
        return Parsed::BadUsage;
    }
    o.names_given = !o.names.empty();
    if (o.names.empty()) {
        o.names.push_back("-");
    }
    if (std::count(o.names.begin(), o.names.end(), "-") + (o.tx_path == "-") > 1) {
        error = "standard input (-) can be read only once";
        return Parsed::BadUsage;
    }
    if (!o.html_path.empty() && o.names.size() > 1) {
        error = "--html makes the report of one log, or of one pair with --tx";
        return Parsed::BadUsage;
    }
    return Parsed::Run;
}

} // namespace logstat
