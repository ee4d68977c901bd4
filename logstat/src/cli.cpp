#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace logstat {

namespace {

enum Id { Tx, Json, Html, Packets, Live, Tee, Output, Help, Version, MaxPer, MaxBer, MinPackets };

const std::vector<k2780host::OptionSpec> kOptions = {
    {Tx, "--tx", "TXLOG",
     "Pair the transmitter's log TXLOG with the receiver's log RXLOG of the same run: packets "
     "sent, lost (sent, never read) and the PER over the packets sent. This assumes the "
     "receiver was started before the transmitter and stopped after it.",
     "See \"Pairing a transmitter's log with a receiver's\" above."},
    {Json, "--json", "", "Print the summary as one JSON object.",
     "With --tx, it also holds sent, read, lost, per_sent and per_sent_ci95 and the "
     "transmitter's own summary as transmitter. With several files it holds each log's object "
     "in logs and the totals in total."},
    {Html, "--html", "FILE",
     "Write a report page to FILE: one self-contained HTML file (inline CSS and SVG, no "
     "scripts, nothing fetched from elsewhere) to keep with a board's records.",
     "It shows the header, the check when limits are given, the figures with their intervals, "
     "the packets sent, read and lost with --tx, the PER and BER over time (over packet number "
     "when the log has no time base) and the error positions across the 512 payload bits. It "
     "takes one log, or one pair with --tx."},
    {Packets, "--packets", "FILE",
     "Write one CSV row per received packet to FILE: packet,bringup,wrong_bytes,wrong_bits, "
     "and seconds (the time of arrival) when a live stream is read.",
     ""},
    {Live, "--live", "",
     "Keep a status line on standard error (when it is a terminal) and print the summary at "
     "the end of the input or on Ctrl-C.",
     ""},
    {Tee, "--tee", "",
     "Pass the log through unchanged to standard output; the summary then goes to standard "
     "error.",
     ""},
    {Output, "-o, --output", "FILE", "Write the summary to FILE.", ""},
    {Help, "-h, --help", "", "Print the options and exit.", ""},
    {Version, "--version", "", "Print the version and exit.", ""},
};

const std::vector<k2780host::OptionSpec> kChecks = {
    {MaxPer, "--max-per", "X", "The packet error rate is at most X (from 0 to 1, such as 1e-2).",
     ""},
    {MaxBer, "--max-ber", "X",
     "The bit error rate is at most X. It is always measured over the bits read: a lost packet "
     "has no bits to count.",
     ""},
    {MinPackets, "--min-packets", "N", "At least N packets were received (with --tx: sent).", ""},
};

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

const std::vector<k2780host::OptionSpec>& option_table() {
    return kOptions;
}

const std::vector<k2780host::OptionSpec>& check_table() {
    return kChecks;
}

std::string manual_entries(bool checks) {
    // Either table names the other's options too.
    std::vector<std::string> bold;
    for (const auto* t : {&kOptions, &kChecks}) {
        for (const k2780host::OptionSpec& o : *t) {
            for (std::size_t at = 0; o.names[at];) {
                const char* comma = std::strchr(o.names + at, ',');
                const std::size_t end = comma ? comma - o.names : std::strlen(o.names);
                bold.emplace_back(o.names + at, end - at);
                at = comma ? end + 2 : end;
            }
        }
    }
    return k2780host::manual_options(checks ? kChecks : kOptions, bold, {"RXLOG"});
}

std::string usage_text() {
    return "usage: k2780-logstat [options] [FILE...]\n"
           "       k2780-logstat [options] --tx TXLOG RXLOG\n"
           "Reads the log of a K2780 link test (receiver or transmitter) from the files\n"
           "given, or from standard input, and prints a summary. Several files are each\n"
           "summed up on their own, then in total (receivers and transmitters apart).\n"
           "An output given as - is standard output.\n"
           "\n" +
           k2780host::help_options(kOptions) +
           "\n"
           "A check (any of these together; with --tx over the packets sent):\n" +
           k2780host::help_options(kChecks) +
           "With a check, a log whose last bring-up failed or that ends before the\n"
           "packet loop fails too; one line on standard error names each failure.\n"
           "\n"
           "Reading standard input with --live or --tee stamps each packet as it\n"
           "arrives: duration, packets per second and PER and BER over time.\n"
           "\n"
           "Exit status: 0 done (and every limit met), 1 a limit not met, 2 bad usage,\n"
           "an input that could not be read, an output refused or not written, 130\n"
           "interrupted (--live; the summary is printed first).\n";
}

Parsed parse_options(int argc, char** argv, Options& o, std::string& error) {
    std::vector<k2780host::OptionSpec> table = kOptions;
    table.insert(table.end(), kChecks.begin(), kChecks.end());
    std::vector<k2780host::Arg> args;
    if (!k2780host::parse_args(table, argc, argv, &args, &error)) {
        return Parsed::BadUsage;
    }
    for (const k2780host::Arg& a : args) {
        switch (a.id) {
        case k2780host::kOperand:
            o.names.push_back(a.value);
            break;
        case Json:
            o.json = true;
            break;
        case Live:
            o.live = true;
            break;
        case Tee:
            o.tee = true;
            break;
        case Tx:
        case Html:
        case Packets:
        case Output:
            if (a.value.empty()) {
                error = a.spelled + " needs a file name, not an empty one";
                return Parsed::BadUsage;
            }
            (a.id == Tx        ? o.tx_path
             : a.id == Html    ? o.html_path
             : a.id == Packets ? o.packets_path
                               : o.output_path) = a.value;
            break;
        case MaxPer:
        case MaxBer: {
            const bool per = a.id == MaxPer;
            if (!parse_rate(a.value, per ? o.limits.max_per : o.limits.max_ber)) {
                error =
                    a.spelled + " wants a rate from 0 to 1 (such as 1e-3), not \"" + a.value + "\"";
                return Parsed::BadUsage;
            }
            (per ? o.limits.max_per_set : o.limits.max_ber_set) = true;
            break;
        }
        case MinPackets:
            if (!parse_count(a.value, o.limits.min_packets)) {
                error = "--min-packets wants a whole number of packets, not \"" + a.value + "\"";
                return Parsed::BadUsage;
            }
            o.limits.min_packets_set = true;
            break;
        case Help:
            return Parsed::Help;
        case Version:
            return Parsed::Version;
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
