#include "cli.h"

namespace logstat {

const char* const kUsage =
    "usage: k2780-logstat [options] [FILE...]\n"
    "Reads the log of a K2780 link test (receiver or transmitter) from the files\n"
    "given, or from standard input, and prints a summary.\n"
    "\n"
    "  --json            print the summary as one JSON object\n"
    "  --packets FILE    write one CSV row per received packet:\n"
    "                    packet,bringup,wrong_bytes,wrong_bits\n"
    "  --live            keep a status line on standard error (when it is a terminal)\n"
    "                    and print the summary at the end of input or on Ctrl-C\n"
    "  --tee             pass the log through unchanged to standard output; the\n"
    "                    summary then goes to standard error\n"
    "  -o, --output FILE write the summary to FILE\n"
    "  -h, --help        this text\n"
    "\n"
    "Exit status: 0 done, 1 bad usage, 2 an input could not be read or an output\n"
    "not written, 130 interrupted (--live; the summary is printed first).\n";

Parsed parse_options(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](const char* opt, std::string& out) {
            if (i + 1 >= argc) {
                error = std::string(opt) + " needs a file name";
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (a == "--json") {
            o.json = true;
        } else if (a == "--live") {
            o.live = true;
        } else if (a == "--tee") {
            o.tee = true;
        } else if (a == "--packets") {
            if (!value("--packets", o.packets_path)) {
                return Parsed::BadUsage;
            }
        } else if (a == "-o" || a == "--output") {
            if (!value("--output", o.output_path)) {
                return Parsed::BadUsage;
            }
        } else if (a == "-h" || a == "--help") {
            return Parsed::Help;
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
    if (o.names.empty()) {
        o.names.push_back("-");
    }
    return Parsed::Run;
}

} // namespace logstat
