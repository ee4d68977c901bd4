/*
 * Turns the command line into a checked Options value, and makes the help and manual text from the
 * same option table. parse_options has the shared parser split argv by that table, checks each
 * argument in a switch on its id, then tests the combinations and fills in the defaults that
 * depend on several options. Results gather in a local Options that is copied to the caller just
 * before Parsed::Run is returned, so any other outcome leaves the caller's value untouched.
 * Channel settings are checked as numbers but kept as typed, since they go to a scenario as text.
 */
#include "options.h"

#include "linkrun/settings.h"

#include "host/boards.h"
#include "host/numbers.h"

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
    "sent and not read. Both sides run on one virtual clock, as fast as the\n"
    "processor allows: every time here is virtual time, and the same options\n"
    "give the same logs on any machine. The transmitter ends first, then the\n"
    "receiver, so that the logs account for every packet sent.\n"
    "\n";

// The exit statuses told here are the kExit constants of options.h written out by hand, so a
// change to one has to be made in both.
const char* const kTail =
    "\n"
    "Standard output gets the summary, standard error what the channel did\n"
    "(lost: by the channel; not heard: sent while the receiver was not\n"
    "listening), and the simulations' own lines when the run did not work.\n"
    "Exit status: 0 the run worked (both sides ran, the receiver got packets),\n"
    "1 it did not, 2 bad usage, a log that cannot be written or a program\n"
    "missing, 130 interrupted.\n";

// Ends the switch in parse_options: an id that has a table entry but no case aborts the program
// instead of being dropped silently.
[[noreturn]] void unreachable() {
    abort();
}

// By the scenario reader's rule and ranges (host/numbers.h): what is
// accepted here, the simulations accept in the scenarios written for them.
bool number(const std::string& opt, const std::string& v, double max, double* x,
            std::string* error) {
    if (!k2780host::parse_decimal(v, 0, max, x)) {
        // %g keeps the limit short in the message: 1 prints as "1" and 1e7 as "1e+07", far below
        // the 32 bytes.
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
    std::vector<double> values;
    std::stringstream in(v);
    std::string part;
    double x = 0;
    while (std::getline(in, part, ',')) {
        if (!number(opt, part, 1, &x, error)) {
            return false;
        }
        // The text is kept beside the number because the scenario takes the parts as typed, parted
        // by blanks: "0.001,0.1,0.5" becomes "0.001 0.1 0.5". The numbers serve the check below.
        parts.push_back(part);
        values.push_back(x);
    }
    // The count is tested first, so values[1] is read only when it exists; an empty argument gives
    // no parts and fails here. LEAVE must be above 0 because a channel that entered the bad state
    // could otherwise never leave it.
    if (parts.size() != 3 || values[1] <= 0) {
        *error = "--burst wants ENTER,LEAVE,BER with LEAVE above 0";
        return false;
    }
    *out = parts[0] + " " + parts[1] + " " + parts[2];
    return true;
}

} // namespace

const std::vector<k2780host::OptionSpec>& option_table() {
    // Built on the first call and then shared, so the reference stays valid for the rest of the
    // run. A new option needs an id in Opt, an entry here and a case in parse_options. The entries
    // with an empty value name are those whose case reads no value.
    static const std::vector<k2780host::OptionSpec> kTable = {
        {Packets, "--packets", "N",
         "Stop when the receiver has read N packets: the transmitter ends at its next packet, "
         "the receiver after it (which may read the packet that was on the air).",
         ""},
        {Seconds, "--seconds", "S",
         "The transmitter ends at S seconds of virtual time from the start, the receiver after "
         "it (default: 5, when --packets is not given).",
         ""},
        {Ber, "--ber", "X", "Bit error rate of the channel (default 0).", ""},
        {Loss, "--loss", "X",
         "Chance that the channel loses a packet the receiver hears (default 0).", ""},
        {Burst, "--burst", "E,L,B",
         "Bursts of errors (a two-state Gilbert-Elliott channel): per bit, the chance of entering "
         "the bad state, of leaving it, and the bit error rate in it.",
         ""},
        {Seed, "--seed", "N", "Seed of the channel (default 1).", ""},
        {Receiver, "--receiver", "CHANNEL",
         "A receiver with a channel of its own, as settings joined by commas: ber=X, loss=X, "
         "burst=E:L:B, seed=N (\"\" for a clean one). Given again, several receivers (up to 8) "
         "hear the one transmitter at once, each with its own log, channel line and summary; "
         "instead of --ber, --loss, --burst, --seed and --log.",
         ""},
        {Bitrate, "--bitrate", "BPS", "Data rate on the air, in bit/s (default 250000).", ""},
        {Log, "--log", "FILE", "Keep the receiver's log in FILE.", ""},
        {TxLog, "--tx-log", "FILE", "Keep the transmitter's log in FILE (not --log's file).", ""},
        {Capture, "--capture", "PREFIX",
         "Write each side's SPI wires and busy line over virtual time, as a logic analyser "
         "shows them, to PREFIX.rx.vcd and PREFIX.tx.vcd (VCD; the first 1000 frames of each: "
         "the bring-up and some 190 packets).",
         ""},
        {Json, "--json", "", "The summary as JSON.", ""},
        {Html, "--html", "PAGE",
         "Also write k2780-logstat's page of the run (the figures, PER and BER over the run, "
         "the error positions) to PAGE.",
         ""},
        {Junit, "--junit", "FILE",
         "Also write the results as JUnit XML to FILE (k2780-logstat --junit), for the test "
         "reports of a CI server.",
         ""},
        {Live, "--live", "",
         "A status line on standard error while it runs, when that is a terminal: the packets "
         "sent, read and not read so far and the PER over the packets sent with its interval "
         "(k2780-logstat's parser reading the logs as they grow), and how far the run is "
         "towards --seconds or --packets.",
         ""},
        {RealTime, "--real-time", "",
         "Pace the virtual clock to the wall clock, for watching a run live (the results are "
         "the same).",
         ""},
        {Board, "--board", "B",
         "The Pi whose timing both sides follow: pi3 (default) or pi4; the summary gives the "
         "receiver's turnaround on it.",
         ""},
        {Verbose, "--verbose", "",
         "The simulations' own lines on standard error even when the run worked.", ""},
        {Timeout, "--timeout", "S",
         "Give up after S seconds of wall-clock time (default: the run's length + 60).", ""},
        {VirtualPi, "--virtual-pi", "",
         "Both sides the programs linked with the real bcm2835 library, k2780-rx and k2780-tx, "
         "each on a virtual Pi of k2780-virtual-pi, instead of the simulations.",
         ""},
        {RxProgram, "--rx-program", "P",
         "With --virtual-pi: the receiver's program, such as the arm64 package's, which runs "
         "under qemu-user (dpkg-deb -x k2780-linktest_VERSION_arm64.deb DIR gives "
         "DIR/usr/bin/k2780-rx); default: k2780-rx beside this program.",
         ""},
        {TxProgram, "--tx-program", "P",
         "With --virtual-pi: the transmitter's program (DIR/usr/bin/k2780-tx); default: "
         "k2780-tx beside this program.",
         ""},
        {Help, "-h, --help", "", "Print the options and the exit statuses in short.", ""},
        {Version, "--version", "", "Print the version.", ""},
    };
    return kTable;
}

std::string help_text() {
    return kHead + k2780host::help_options(option_table()) + kTail;
}

std::string manual_options() {
    // DIR is named separately: it stands in the help of --rx-program and --tx-program but is no
    // entry's value name.
    return k2780host::manual_options(option_table(), {}, {"DIR"});
}

Parsed parse_options(int argc, char** argv, Options* out, std::string* error) {
    std::vector<k2780host::Arg> args;
    if (!k2780host::parse_args(option_table(), argc, argv, &args, error)) {
        return Parsed::BadUsage;
    }
    // Starts from the defaults in options.h. A case overwrites its field, except for --receiver,
    // which appends to a list.
    Options o;
    bool seconds_given = false;
    for (const k2780host::Arg& arg : args) {
        // Cases shared by two options put this spelling in their messages, so that the user sees
        // the one that was given.
        const std::string& name = arg.spelled;
        const std::string& v = arg.value;
        double x = 0;
        std::uint64_t n = 0;
        switch (arg.id) {
        case k2780host::kOperand:
            *error = "takes no arguments but options: \"" + v + "\"";
            return Parsed::BadUsage;
        case Packets:
            // Zero is refused because Options::packets uses 0 for a run that ends by time.
            if (!k2780host::parse_whole(v, 1, 1000000000000ull, &n)) {
                *error = "--packets wants a whole number of packets from 1, not \"" + v + "\"";
                return Parsed::BadUsage;
            }
            o.packets = static_cast<unsigned long>(n);
            break;
        case Seconds:
            if (!number(name, v, 1e7, &o.seconds, error)) {
                return Parsed::BadUsage;
            }
            // number() lets 0 through, so it is refused here: 0 in o.seconds means that no time
            // was set, and the timeout below relies on that.
            if (o.seconds <= 0) {
                *error = "--seconds wants more than 0";
                return Parsed::BadUsage;
            }
            seconds_given = true;
            break;
        case Ber:
        case Loss:
            // x is needed for the range check alone; what is stored is the text, so "0.001"
            // reaches the scenario without being reformatted.
            if (!number(name, v, 1, &x, error)) {
                return Parsed::BadUsage;
            }
            (arg.id == Ber ? o.ber : o.loss) = v;
            break;
        case Burst:
            if (!burst(name, v, &o.burst, error)) {
                return Parsed::BadUsage;
            }
            break;
        case Receiver: {
            linkrun::SideChoice choice;
            // The check is left to linkrun's parser of a side, with the word sim put in front:
            // "ber=0.001,seed=3" is parsed as "sim,ber=0.001,seed=3", and an empty value as plain
            // "sim", without a trailing comma.
            if (!linkrun::parse_side(v.empty() ? "sim" : "sim," + v, &choice, error)) {
                *error = "--receiver " + *error;
                return Parsed::BadUsage;
            }
            // That parser also takes a board and a scenario, which are refused here: the board is
            // set by --board, and a receiver has just its channel to itself.
            if (!choice.board.empty() || !choice.scenario.empty()) {
                *error = "--receiver takes a channel: ber, loss, burst and seed";
                return Parsed::BadUsage;
            }
            // choice served the check; the list keeps the text as given, without the "sim,"
            // prefix.
            o.receivers.push_back(v);
            break;
        }
        case Seed:
            if (!k2780host::parse_whole(v, 0, UINT64_MAX, &n)) {
                *error = "--seed wants a whole number from 0 to 2^64 - 1, not \"" + v + "\"";
                return Parsed::BadUsage;
            }
            o.seed = v;
            break;
        case Bitrate:
            if (!k2780host::parse_whole(v, 1000, 100000000, &n)) {
                *error =
                    "--bitrate wants a whole number of bit/s from 1000 to 1e8, not \"" + v + "\"";
                return Parsed::BadUsage;
            }
            o.bitrate = v;
            break;
        case Log:
        case TxLog:
            // An empty name would look like an option not given, as the check of --receiver
            // against --log goes by whether o.log is empty.
            if (v.empty()) {
                *error = name + " wants a file name";
                return Parsed::BadUsage;
            }
            (arg.id == Log ? o.log : o.tx_log) = v;
            break;
        case Capture:
            if (v.empty()) {
                *error = name + " wants a file name";
                return Parsed::BadUsage;
            }
            o.capture = v;
            break;
        case Json:
            o.json = true;
            break;
        case Html:
        case Junit:
            // Empty means that no page or JUnit file is wanted, so an empty name would drop the
            // request without a word.
            if (v.empty()) {
                *error = name + " wants a file name";
                return Parsed::BadUsage;
            }
            (arg.id == Html ? o.html : o.junit) = v;
            break;
        case Live:
            o.live = true;
            break;
        case Verbose:
            o.verbose = true;
            break;
        case RealTime:
            o.real_time = true;
            break;
        case Board:
            if (!k2780host::board_option("--board", v, error)) {
                return Parsed::BadUsage;
            }
            o.board = v;
            break;
        case Timeout:
            // 0 is accepted and has the same effect as leaving the option out: the timeout is then
            // worked out after the loop.
            if (!number(name, v, 1e7, &o.timeout, error)) {
                return Parsed::BadUsage;
            }
            break;
        case VirtualPi:
            o.virtual_pi = true;
            break;
        case RxProgram:
        case TxProgram:
            if (v.empty()) {
                *error = name + " wants a program";
                return Parsed::BadUsage;
            }
            (arg.id == RxProgram ? o.rx_program : o.tx_program) = v;
            break;
        case Help:
            // Returns at once, so the checks on later arguments and on combinations are skipped; a
            // bad value that came earlier has already ended in BadUsage.
            return Parsed::Help;
        case Version:
            return Parsed::Version;
        default:
            unreachable();
        }
    }
    // Counted once the loop has gathered the whole list: 8 receivers pass, 9 do not.
    if (o.receivers.size() > 8) {
        *error = "--receiver: the air takes up to 8 receivers";
        return Parsed::BadUsage;
    }
    // Whether a channel option was given is judged by comparing its text with the default, so
    // "--ber 0" passes beside --receiver. The "0" and "1" here must follow the defaults in
    // options.h.
    if (!o.receivers.empty() &&
        (o.ber != "0" || o.loss != "0" || !o.burst.empty() || o.seed != "1" || !o.log.empty())) {
        *error = "--receiver gives each receiver its channel: not with --ber, --loss, --burst, "
                 "--seed or --log";
        return Parsed::BadUsage;
    }
    if (o.packets > 0 && seconds_given) {
        *error = "--packets and --seconds do not go together";
        return Parsed::BadUsage;
    }
    // When both programs are given without --virtual-pi, the message names --rx-program.
    if (!o.virtual_pi && (!o.rx_program.empty() || !o.tx_program.empty())) {
        *error = std::string(o.rx_program.empty() ? "--tx-program" : "--rx-program") +
                 " goes with --virtual-pi (the simulations are k2780-rx-sim and k2780-tx-sim "
                 "beside this program)";
        return Parsed::BadUsage;
    }
    // With --packets, seconds stays 0, which tells the step below to reckon the timeout from the
    // packets.
    if (o.packets == 0 && !seconds_given) {
        o.seconds = 5;
    }
    // Has to follow the default of 5 seconds, or a run without options would get 60 instead of 65.
    // A run by packets is allowed a second for every 50: --packets 1000 gives 1000 / 50 + 60 = 80
    // seconds.
    if (o.timeout <= 0) {
        o.timeout = (o.seconds > 0 ? o.seconds : static_cast<double>(o.packets) / 50) + 60;
    }
    *out = o;
    return Parsed::Run;
}

} // namespace simlink
