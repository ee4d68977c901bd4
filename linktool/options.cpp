/*
 * Turns the command line into a checked Options value, and the limits in it back into arguments
 * for k2780-logstat. One table feeds the parser, --help and the manual. The inner parse_options
 * checks the values one at a time and gathers --rx and --tx apart from --pair; once all are read,
 * check_together joins them into pairs and judges the combination. The outer parse_options prints
 * and exits unless there is a run to make. The limits stay the text that was typed, and an empty
 * string means the limit was not given.
 */
#include "options.h"

#include "host/boards.h"
#include "host/numbers.h"
#include "linkrun/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace linktool {

namespace {

// What ties a row of kTable to its case in parse_options; a new option needs all three. The switch
// there has no default, so an Id without a case would be accepted with no effect. PairOpt is not
// called Pair because that name would clash with the Pair type.
enum Id {
    Rx,
    Tx,
    Board,
    PairOpt,
    Seconds,
    MaxPer,
    MaxBer,
    MinPackets,
    Label,
    Out,
    RxCommand,
    TxCommand,
    Ssh,
    SshOption,
    RemoteDir,
    SpiDevice,
    BringupSeconds,
    Interval,
    CleanRemote,
    Finish,
    Help,
    Version,
};

const char* const kHead =
    "usage: k2780-link --rx SIDE --tx SIDE --out DIR [options]\n"
    "       k2780-link --pair RX TX [--pair RX TX ...] --out DIR [options]\n"
    "       k2780-link --finish DIR [--ssh-option OPT ...]\n"
    "Runs a link test on two Raspberry Pis over ssh: checks both, starts the\n"
    "receiver, then the transmitter, each detached in a run directory on its Pi,\n"
    "shows the progress, stops the transmitter first and then the receiver,\n"
    "fetches both logs compressed and writes k2780-logstat's report into DIR.\n"
    "\n";

// Scripts may rely on these numbers: they have to agree with the kExit constants and with what
// exit_status() returns.
const char* const kTail =
    "\n"
    "Exit status: 0 the link passed, 1 it failed (a limit not met, a failed\n"
    "bring-up), 2 trouble (a check of the Pis, a lost connection, Ctrl-C, usage).\n";

// Rows are tied to the enum by their Id, not by position: --clean-remote stands before
// --spi-device here and after it there. An empty third field marks an option that takes no value.
const std::vector<k2780host::OptionSpec> kTable = {
    {Rx, "--rx", "SIDE",
     "The receiving Pi: an ssh destination (user@host, or a Host of the ssh configuration), or "
     "on this PC \"virtual\" (the real-library programs beside this one on virtual Pis), "
     "\"virtual:PROGRAM\" (such as the arm64 package's extracted k2780-rx) or \"sim\" (the "
     "simulated Pi); \",board=pi3\" or \",board=pi4\" after a side on this PC gives it a board "
     "of its own, and a receiver's channel \",ber=X,loss=X,burst=E:L:B,seed=N\" and "
     "\",scenario=FILE\" more scenario lines (a fault to rehearse). Given again, several "
     "receivers run together with the one transmitter.",
     ""},
    {Tx, "--tx", "SIDE", "The transmitting Pi, likewise.", ""},
    {Board, "--board", "B", "The board of the sides on this PC: pi3 (default) or pi4.", ""},
    {PairOpt, "--pair", "RX TX",
     "A pair of Pis, the receiver first; repeated, the pairs run one after another.", ""},
    {Seconds, "--seconds", "N",
     "The transmitter's sending time, from its first packet (default 600); on this PC's sides, "
     "of virtual time.",
     ""},
    {MaxPer, "--max-per", "X",
     "The check, as k2780-logstat --tx makes it: the PER over the packets sent is at most X.", ""},
    {MaxBer, "--max-ber", "X", "The BER over the bits read is at most X.", ""},
    {MinPackets, "--min-packets", "N", "At least N packets were sent.", ""},
    {Label, "--label", "TEXT", "The report's label: the board, the set-up.", ""},
    {Out, "--out", "DIR", "The report's directory: new, or one without a run in it.", ""},
    {RxCommand, "--rx-command", "CMD",
     "The program the receiving Pi runs instead of k2780-rx, as shell text; it runs as \"sudo -n "
     "CMD\" in the run directory, its standard output the log.",
     ""},
    {TxCommand, "--tx-command", "CMD",
     "The program the transmitting Pi runs instead of k2780-tx, likewise.", ""},
    {Ssh, "--ssh", "COMMAND", "The ssh program (default ssh).", ""},
    {SshOption, "--ssh-option", "OPT",
     "One more argument for ssh, given before the tool's own, which it therefore overrides "
     "(such as -p2222, -i~/.ssh/pi, -F./ssh_config, -oConnectTimeout=30); repeated for several.",
     ""},
    {RemoteDir, "--remote-dir", "DIR",
     "Where the run directories go on the Pis (default k2780-link, in the home directory).",
     "Each run makes one there, named by the time of the call and the pair, with the program's "
     "log (rx.log or tx.log), its standard error, pid, start time and exit status. They stay "
     "there (a receiver's log grows by some 2 GB an hour): remove them once the report is "
     "kept, or give --clean-remote."},
    {CleanRemote, "--clean-remote", "",
     "Remove each run directory from its Pi once its log is fetched and checked here.",
     "Use it when the Pis' room is short or the runs are long, once the report directory is "
     "where the logs are kept: the logs are then only in it. A pair left unfinished keeps its "
     "run directories for --finish."},
    {SpiDevice, "--spi-device", "PATH",
     "The device that shows SPI is enabled (default /dev/spidev0.0).", ""},
    {BringupSeconds, "--bringup-seconds", "S",
     "The longest a program's bring-up may take (default 30).", ""},
    {Interval, "--interval", "S", "The time between two looks at the logs (default 1).",
     "Each look takes the part of the log written since the last one, compressed. All the calls "
     "to one Pi share one ssh connection (a control socket in a private directory; the "
     "connection is closed at the end), which costs a Pi much less than a new connection each "
     "time."},
    {Finish, "--finish", "DIR",
     "Finish a run whose connection dropped, from its report directory: stop and fetch what "
     "ran on the Pis, run the pairs it had not reached, and write its report.",
     "The programs went on running on their Pis. The transmitter is stopped first (unless it "
     "was stopped when the receiver's connection dropped), then the receiver; the logs are "
     "fetched. The pairs the run had not reached then run, one after another, and the report "
     "is written. The Pis, the limits, the remote commands and directory, and the ssh options "
     "come from the directory; more ssh options may be given."},
    {Help, "-h, --help", "", "Print the options and exit.", ""},
    {Version, "--version", "", "Print the version and exit.", ""},
};

// Seconds: above 0, at most 1e7 (some 115 days), as k2780-sim-link takes them.
bool seconds_value(const k2780host::Arg& a, double* out, std::string* error) {
    // The range has 0 as its low end, so the second test is what keeps 0 out. It reads *out only
    // after the parse has succeeded.
    if (!k2780host::parse_decimal(a.value, 0, 1e7, out) || *out <= 0) {
        *error =
            a.spelled + " wants a number of seconds above 0, up to 1e7, not \"" + a.value + "\"";
        return false;
    }
    return true;
}

// Handed to k2780-logstat as given: it reads them by the same rule.
bool rate_value(const k2780host::Arg& a, std::string* error) {
    // The number serves the check alone and is dropped; the caller stores the text, so no digits
    // are lost on the way to k2780-logstat.
    double v = 0;
    if (!k2780host::parse_decimal(a.value, 0, 1, &v)) {
        *error = a.spelled + " wants a rate from 0 to 1, not \"" + a.value + "\"";
        return false;
    }
    return true;
}

// What the options given say together.
bool check_together(Options& o, const std::vector<std::string>& rx, const std::string& tx,
                    std::string* error) {
    // Returns before the checks on --out and the commands, as a finish writes into the run's own
    // directory. Sides are refused because restore() in main.cpp appends the saved pairs to
    // o.pairs: one given here would come first, and the run's pair 1 would be taken for pair 2,
    // with another directory.
    if (!o.finish.empty()) {
        if (!o.pairs.empty() || !rx.empty() || !tx.empty()) {
            *error = "--finish takes the Pis from the run directory";
            return false;
        }
        return true;
    }
    // Either one alone is an error. An empty --tx value counts as not given.
    if (!rx.empty() || !tx.empty()) {
        if (rx.empty() || tx.empty()) {
            *error = "--rx and --tx go together";
            return false;
        }
        // Goes in front, so it is pair 1 wherever it stood on the command line: "--pair A B --rx C
        // --tx D" runs C and D first.
        o.pairs.insert(o.pairs.begin(), Pair{rx, tx});
    }
    // The insertion above has already happened, so a second pair can only come from --pair. "--rx
    // A --rx B --tx C" leaves one pair and passes; with "--pair D E" added there are two and it is
    // refused. A single --rx may stand beside --pair.
    if (rx.size() > 1 && !o.pairs.empty() && o.pairs.size() > 1) {
        *error = "several --rx go with one --tx, not with --pair";
        return false;
    }
    if (o.pairs.empty()) {
        *error = "no Pis given: --rx SIDE --tx SIDE, or --pair RX TX";
        return false;
    }
    for (const Pair& p : o.pairs) {
        linkrun::SideChoice choice;
        // For the transmitter it matters only that the text parses; choice is used again below for
        // each receiver.
        if (!linkrun::parse_side(p.tx, &choice, error)) {
            return false;
        }
        for (const std::string& r : p.rx) {
            if (!linkrun::parse_side(r, &choice, error)) {
                return false;
            }
            // Sides on this PC may repeat, since each use of such a name is a program of its own:
            // "--rx sim --rx sim --tx sim" is a valid pair. Only an ssh destination names one
            // particular machine.
            if (choice.kind != linkrun::Kind::Ssh) {
                continue;
            }
            if (r == p.tx) {
                *error = "the receiver and the transmitter are the same Pi, " + r;
                return false;
            }
            // The count includes r itself, so 1 is the normal case and 2 the first duplicate.
            if (std::count(p.rx.begin(), p.rx.end(), r) > 1) {
                *error = "the receiver " + r + " is given twice";
                return false;
            }
        }
    }
    if (o.out.empty()) {
        *error = "--out DIR is needed: where the report goes";
        return false;
    }
    // The command is run after "sudo -n", so an empty one would leave no program to start.
    if (o.rx_command.empty() || o.tx_command.empty()) {
        *error = "an empty remote command";
        return false;
    }
    return true;
}

} // namespace

const std::vector<k2780host::OptionSpec>& option_table() {
    return kTable;
}

std::string help_text() {
    return kHead + k2780host::help_options(kTable) + kTail;
}

std::string manual_options() {
    return k2780host::manual_options(
        kTable, {"k2780-rx", "k2780-tx", "k2780-link", "k2780-logstat"}, {"user@host"});
}

// Writes *out only when it returns Run, and works on a local copy until then; after Help, Version
// or BadUsage the caller's options are as they were.
Parsed parse_options(int argc, const char* const* argv, Options* out, std::string* error) {
    std::vector<k2780host::Arg> args;
    // The whole command line is split before any option is acted on, so what parse_args refuses is
    // bad usage even when --help is also there.
    if (!k2780host::parse_args(kTable, argc, argv, &args, error)) {
        return Parsed::BadUsage;
    }
    Options o;
    std::vector<std::string> rx;
    std::string tx;
    // Arguments are taken in order and the first that decides the outcome ends the loop: "--help
    // --seconds x" prints the help, "--seconds x --help" reports the bad number. Help and Version
    // also skip check_together, so they need no sides or --out.
    for (const k2780host::Arg& a : args) {
        switch (a.id) {
        case k2780host::kOperand:
            *error = "takes no arguments but options: \"" + a.value + "\"";
            return Parsed::BadUsage;
        case Help:
            return Parsed::Help;
        case Version:
            return Parsed::Version;
        case Rx:
            rx.push_back(a.value);
            break;
        case Tx:
            // A repeated --tx replaces the one before, while --rx adds up: a pair has several
            // receivers but one transmitter.
            tx = a.value;
            break;
        case Board:
            if (!k2780host::board_option("--board", a.value, error)) {
                return Parsed::BadUsage;
            }
            o.board = a.value;
            break;
        case PairOpt:
            // The two values follow the table's "RX TX": the receiver first, as a list of one.
            o.pairs.push_back(Pair{{a.values[0]}, a.values[1]});
            break;
        case Seconds:
        case BringupSeconds:
        case Interval:
            // The three options share one check and differ in where the number goes. The last arm
            // takes whatever is not named before it, so a further case label here needs an arm of
            // its own.
            if (!seconds_value(a,
                               a.id == Seconds          ? &o.seconds
                               : a.id == BringupSeconds ? &o.bringup_seconds
                                                        : &o.interval,
                               error)) {
                return Parsed::BadUsage;
            }
            break;
        case MaxPer:
        case MaxBer:
            if (!rate_value(a, error)) {
                return Parsed::BadUsage;
            }
            (a.id == MaxPer ? o.max_per : o.max_ber) = a.value;
            break;
        case MinPackets: {
            std::uint64_t n = 0;
            // As with the rates, n is only there to check the text, which is what gets stored.
            if (!k2780host::parse_whole(a.value, 0, UINT64_MAX, &n)) {
                *error = a.spelled + " wants a number of packets, not \"" + a.value + "\"";
                return Parsed::BadUsage;
            }
            o.min_packets = a.value;
            break;
        }
        case Label:
            o.label = a.value;
            break;
        case Out:
            o.out = a.value;
            break;
        case RxCommand:
            o.rx_command = a.value;
            break;
        case TxCommand:
            o.tx_command = a.value;
            break;
        case Ssh:
            o.ssh = a.value;
            break;
        case SshOption:
            // The order given is kept and matters: for most settings ssh uses the first value it
            // meets.
            o.ssh_options.push_back(a.value);
            break;
        case RemoteDir:
            o.remote_dir = a.value;
            break;
        case SpiDevice:
            o.spi_device = a.value;
            break;
        case CleanRemote:
            o.clean_remote = true;
            break;
        case Finish:
            o.finish = a.value;
            break;
        }
    }
    // Has to wait for the end of the loop, as the options may come in any order and --tx may
    // follow its --rx.
    if (!check_together(o, rx, tx, error)) {
        return Parsed::BadUsage;
    }
    *out = o;
    return Parsed::Run;
}

// Returns only for a run; the other outcomes end the process here. Help and version go to standard
// output with the passing status, a usage error to standard error with the trouble status.
Options parse_options(int argc, char** argv) {
    Options o;
    std::string error;
    switch (parse_options(argc, argv, &o, &error)) {
    case Parsed::Help:
        fputs(help_text().c_str(), stdout);
        exit(kExitPassed);
    case Parsed::Version:
        printf("k2780-link %s\n", K2780_VERSION);
        exit(kExitPassed);
    case Parsed::BadUsage:
        fprintf(stderr, "k2780-link: %s; try --help\n", error.c_str());
        exit(kExitTrouble);
    case Parsed::Run:
        break;
    }
    return o;
}

// Tests the text, not the number, so a limit of 0 is still passed on: "--max-ber 0" alone gives
// {"--max-ber", "0"}. With no limits the list is empty. Option and value are separate elements.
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

std::string receivers_text(const Pair& p) {
    std::string text;
    for (std::size_t i = 0; i < p.rx.size(); i++) {
        // The first receiver is tested before the last, so a single one gets no " and " in front.
        // Two give "a and b", three give "a, b and c".
        text += (i == 0 ? "" : i + 1 == p.rx.size() ? " and " : ", ") + p.rx[i];
    }
    return text;
}

} // namespace linktool
