/*
 * Turns the command line into Options, and writes the help and manual text from the same two
 * tables the parser works from. parse_options() hands both tables to parse_args() and goes through
 * the arguments in order, noting for --tx and --label how many logs came before them.
 * make_boards() places those once all the logs are known, and the check that standard input is
 * named once runs on the finished boards. The first error ends the parse with its text in error,
 * and o may then be partly filled in.
 */
#include "cli.h"

#include "host/numbers.h"

#include <algorithm>
#include <cstring>

namespace logstat {

namespace {

// These ids tie a table row to its case in the switch of parse_options(). That switch has no
// default, so an id without a case there is passed over in silence.
enum Id {
    Tx,
    Label,
    Json,
    Html,
    Junit,
    Packets,
    Live,
    Tee,
    Output,
    Help,
    Version,
    MaxPer,
    MaxBer,
    MinPackets
};

// The third field names the option's value and is empty for a flag, whose case in parse_options()
// reads no value. Two spellings of one option are separated by a comma and one space, which
// manual_entries() counts on.
const std::vector<k2780host::OptionSpec> kOptions = {
    {Tx, "--tx", "TXLOG",
     "Pair the transmitter's log TXLOG with the receiver's log RXLOG after it, of the same "
     "run: packets sent, not read (sent, never read: lost or not heard) and the PER over the "
     "packets sent. This assumes the receiver was started before the transmitter and stopped "
     "after it. Each pair is one board; give --tx again for more.",
     "See \"Pairing a transmitter's log with a receiver's\" above. TXLOG must be a "
     "transmitter's log and RXLOG a receiver's: logs of the wrong role are refused (exit "
     "status 2), naming which file holds which."},
    {Label, "--label", "TEXT",
     "Name the board whose log (or --tx pair) follows: board, site, distance. It goes into the "
     "text, the JSON object and the page.",
     "Each --label names the next board on the command line; with one board it may stand "
     "anywhere."},
    {Json, "--json", "", "Print the summary as one JSON object.", "See \"JSON object\" below."},
    {Html, "--html", "FILE",
     "Write a report page to FILE: one self-contained HTML file (inline CSS and SVG, no "
     "scripts, nothing fetched from elsewhere) to keep with a board's records.",
     "It shows the header, the check (or that no limits were given), each bring-up, the figures "
     "with their intervals, "
     "the packets sent, read and not read with --tx, the PER and BER (and, read live, the packets "
     "per second) over time (over packet number "
     "when the log has no time base) and the error positions across the 512 payload bits. A "
     "failed bring-up shows its diagnosis, as the text does. With several boards it is one "
     "page: a table that compares the boards first, then each board."},
    {Junit, "--junit", "FILE",
     "Write the results as JUnit XML to FILE, for the test reports of a CI server (Jenkins, "
     "GitLab): one test suite for the run, per board a test case for its bring-up and one for "
     "each limit checked.",
     "A limit not met is a failure whose text gives the figures, the upper bound of the rate's "
     "interval and the packets more without error that would show the limit; a log whose last "
     "bring-up failed or that ends before the packet loop fails the bring-up case with its "
     "diagnosis. Without limits each board is one skipped case that says so. See \"JUnit XML\" "
     "below."},
    {Packets, "--packets", "FILE",
     "Write one CSV row per received packet to FILE: file,packet,bringup,wrong_bytes,"
     "wrong_bits, and seconds (the time of arrival) when a live stream is read.",
     ""},
    {Live, "--live", "",
     "Keep a status line on standard error (when it is a terminal) and print the summary at "
     "the end of the input or on Ctrl-C.",
     "The line gives the time since reading began, the packets and their rate over the last "
     "two seconds, the PER and BER with their 95% intervals and the resets; before the first "
     "packet, what the program is doing (\"waiting for the first packet (bring-up: "
     "calibration)\") or that its bring-up failed."},
    {Tee, "--tee", "",
     "Pass the log through unchanged to standard output; the summary then goes to standard "
     "error.",
     ""},
    {Output, "-o, --output", "FILE", "Write the summary to FILE.", ""},
    {Help, "-h, --help", "", "Print the options and exit.", ""},
    {Version, "--version", "", "Print the version and exit.", ""},
};

const std::vector<k2780host::OptionSpec> kChecks = {
    {MaxPer, "--max-per", "X",
     "The packet error rate is at most X (from 0 to 1, such as 1e-2): the upper bound of its "
     "95% interval is.",
     ""},
    {MaxBer, "--max-ber", "X",
     "The bit error rate is at most X: the upper bound of its 95% interval is. It is always "
     "measured over the bits read: a packet not read has no bits to count.",
     ""},
    {MinPackets, "--min-packets", "N", "At least N packets were received (with --tx: sent).", ""},
};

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
            // Cuts the names field into single spellings. For "-o, --output" the comma is at 2,
            // giving -o, and the next piece starts at 4, past the comma and the space; no comma
            // follows, so --output runs to the end at 12, where the null character stops the loop.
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

// The option lists come from the tables, so a new row shows up by itself. The prose around them,
// the exit statuses included, is written by hand and has to be kept in step with the program.
std::string usage_text() {
    return "usage: k2780-logstat [options] [FILE...]\n"
           "       k2780-logstat [options] --tx TXLOG RXLOG [--tx TXLOG RXLOG...]\n"
           "Reads the log of a K2780 link test (receiver or transmitter) from the files\n"
           "given, or from standard input (plain, or compressed with gzip, xz or zstd),\n"
           "and prints a summary. Each log, or each --tx pair, is one board with its own\n"
           "summary and verdict; several boards end with a table that compares them.\n"
           "An output given as - is standard output.\n"
           "\n" +
           k2780host::help_options(kOptions) +
           "\n"
           "A check (any of these together; with --tx over the packets sent):\n" +
           k2780host::help_options(kChecks) +
           "A rate limit is met only when the upper bound of the rate's 95% interval is\n"
           "within it; a limit not shown says how many more packets without error would\n"
           "show it. With a check, a log whose last bring-up failed or that ends before\n"
           "the packet loop fails too; one line on standard error names each failure.\n"
           "Each board gets its own verdict; the check fails when any board fails.\n"
           "\n"
           "Reading standard input with --live or --tee stamps each packet as it\n"
           "arrives: duration, packets per second and PER and BER over time.\n"
           "\n"
           "Exit status: 0 done (and every limit met), 1 a limit not met, 2 bad usage,\n"
           "an input that could not be read or is not a K2780 log, logs of the wrong role\n"
           "for --tx, an output refused or not written, 130 interrupted (--live; the\n"
           "summary is printed first).\n";
}

namespace {

// Each --tx TXLOG pairs with the first log named after it that no other
// --tx took; each --label names the first board after it that has none, or
// the one board when it stands after the last log.
bool make_boards(Options& o, const std::vector<std::pair<std::size_t, std::string>>& txs,
                 const std::vector<std::pair<std::size_t, std::string>>& labels,
                 std::string& error) {
    // Boards follow the order of the logs, so a count of logs seen before an option is also the
    // index of the first log after it.
    for (const std::string& n : o.names) {
        o.boards.push_back({"", "", n});
    }
    // Takes the first free board from there on. In --tx T1 --tx T2 R1 R2 both counts are 0: T1
    // takes R1, and T2 finds it taken and moves on to R2.
    for (const auto& [at, tx] : txs) {
        std::size_t i = at;
        while (i < o.boards.size() && !o.boards[i].tx.empty()) {
            i++;
        }
        // No free log is left after this --tx. A --tx with no log at all ends here too, as boards
        // is then empty.
        if (i == o.boards.size()) {
            error = "--tx " + tx + " takes the receiver's log after it: --tx TXLOG RXLOG";
            return false;
        }
        o.boards[i].tx = tx;
    }
    for (const auto& [at, label] : labels) {
        std::size_t i = at;
        while (i < o.boards.size() && !o.boards[i].label.empty()) {
            i++;
        }
        // LOG --label A has a count of 1 and one board, so the search starts past the end; with a
        // single board there is no doubt which is meant.
        if (i == o.boards.size() && o.boards.size() == 1 && o.boards[0].label.empty()) {
            i = 0;
        }
        // Has to come before the next test, which would also hold here but blame a missing log. In
        // --label A --label B LOG both counts are 0 and A holds the board, so B is refused with
        // both labels named.
        if (i == o.boards.size() && at < o.boards.size()) {
            // Every board after it is named already: by this label's
            // neighbour, which is as likely the one meant.
            const BoardArgs& b = o.boards.back();
            error = "--label " + b.label + " and --label " + label + " both name " + b.log +
                    ": one --label for each log or --tx pair";
            return false;
        }
        if (i == o.boards.size()) {
            error = "--label " + label + " names the log or --tx pair that follows it";
            return false;
        }
        o.boards[i].label = label;
    }
    return true;
}

} // namespace

std::vector<std::string> Options::inputs() const {
    std::vector<std::string> out;
    for (const BoardArgs& b : boards) {
        if (!b.tx.empty()) {
            out.push_back(b.tx);
        }
        out.push_back(b.log);
    }
    return out;
}

Parsed parse_options(int argc, char** argv, Options& o, std::string& error) {
    std::vector<std::pair<std::size_t, std::string>> txs, labels; // after how many names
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
            // An empty tx is how make_boards() recognises a board without a transmitter's log, so
            // an empty name would be lost without a word.
            if (a.value.empty()) {
                error = a.spelled + " needs a file name, not an empty one";
                return Parsed::BadUsage;
            }
            txs.push_back({o.names.size(), a.value});
            break;
        case Label:
            labels.push_back({o.names.size(), a.value});
            break;
        // The four output options differ just in the path they fill in, picked by the conditional
        // below; given twice, the later path replaces the earlier.
        case Html:
        case Junit:
        case Packets:
        case Output:
            if (a.value.empty()) {
                error = a.spelled + " needs a file name, not an empty one";
                return Parsed::BadUsage;
            }
            (a.id == Html      ? o.html_path
             : a.id == Junit   ? o.junit_path
             : a.id == Packets ? o.packets_path
                               : o.output_path) = a.value;
            break;
        case MaxPer:
        case MaxBer: {
            const bool per = a.id == MaxPer;
            // The value alone cannot tell a limit of 0 from none, as both rate fields start at 0,
            // so a flag is set once the value has been read.
            if (!k2780host::parse_decimal(a.value, 0, 1,
                                          per ? &o.limits.max_per : &o.limits.max_ber)) {
                error =
                    a.spelled + " wants a rate from 0 to 1 (such as 1e-3), not \"" + a.value + "\"";
                return Parsed::BadUsage;
            }
            (per ? o.limits.max_per_set : o.limits.max_ber_set) = true;
            break;
        }
        case MinPackets:
            if (!k2780host::parse_whole(a.value, 0, UINT64_MAX, &o.limits.min_packets)) {
                error = "--min-packets wants a whole number of packets, not \"" + a.value + "\"";
                return Parsed::BadUsage;
            }
            o.limits.min_packets_set = true;
            break;
        // Returns at once, with no boards made. --help --max-per 2 gives the help, while --max-per
        // 2 --help has failed already at the rate.
        case Help:
            return Parsed::Help;
        case Version:
            return Parsed::Version;
        }
    }
    // Recorded before the default is put in, as afterwards a - given by the user and one added
    // here look the same.
    o.names_given = !o.names.empty() || !txs.empty();
    if (o.names.empty() && txs.empty()) {
        o.names.push_back("-");
    }
    // Comes after the default so that --label A with no file names the board read from standard
    // input.
    if (!make_boards(o, txs, labels, error)) {
        return Parsed::BadUsage;
    }
    // Counted over the transmitters' logs as well: --tx - - would read the one stream twice.
    const std::vector<std::string> all = o.inputs();
    if (std::count(all.begin(), all.end(), "-") > 1) {
        error = "standard input (-) can be read only once";
        return Parsed::BadUsage;
    }
    return Parsed::Run;
}

} // namespace logstat
