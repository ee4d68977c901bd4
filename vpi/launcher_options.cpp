/*
 * Turns the launcher's command line into a LauncherOptions and builds its help and manual text,
 * all three from one option table, so the texts list the options the parser is given. Parsing has
 * two passes: the shared host parser first splits argv into a list of ids and values, then a loop
 * applies them in order. The returned Parsed value tells the caller whether to run, show a text or
 * report the error.
 */
#include "launcher_options.h"

#include "host/boards.h"

namespace k2780vpi {

namespace {

// These ids link a table row to its case in parse_launcher_options, so a new option needs all
// three.
enum Id { Board, Unprivileged, Help, Version };

const char* const kHead =
    "usage: k2780-virtual-pi [options] PROGRAM [ARGUMENT...]\n"
    "Runs PROGRAM, linked with the real bcm2835 library, on a virtual Raspberry Pi\n"
    "with the K2780 model on SPI0 chip select 0 and its busy line on GPIO 4. The\n"
    "scenario comes from K2780_SIM, as for the simulated Pi (sim/README.md).\n"
    "PROGRAM never runs as root: as root it runs as a user and group of its own\n"
    "(from 2013265920, 0x78000000, on). Options stop at PROGRAM: what follows it\n"
    "is PROGRAM's.\n"
    "\n";

const char* const kTail =
    "\n"
    "Exit status: PROGRAM's, as the run ends it (those of k2780-rx-sim), 2 bad\n"
    "usage, 6 the virtual Pi could not be set up or PROGRAM was refused.\n";

} // namespace

const std::vector<k2780host::OptionSpec>& launcher_option_table() {
    static const std::vector<k2780host::OptionSpec> kTable = {
        {Board, "--board", "B",
         "The board whose registers are emulated: pi3 or pi4 (default: the scenario's board, "
         "pi3 when it names none). It wins over the scenario's board.",
         "The board gives the peripheral base, the pull registers and the core clock, from which "
         "SPI0's byte time follows. A timing figure the scenario does not set takes this "
         "board's; one it sets with its own key is kept."},
        {Unprivileged, "--unprivileged", "",
         "The program runs as an ordinary user would, as on a Pi without sudo: /dev/gpiomem "
         "only, so SPI0 cannot be started.",
         ""},
        {Help, "-h, --help", "", "Print the options and the exit statuses in short, and exit.", ""},
        {Version, "--version", "", "Print the version and exit.", ""},
    };
    return kTable;
}

std::string launcher_help_text() {
    return kHead + k2780host::help_options(launcher_option_table()) + kTail;
}

std::string launcher_manual_options() {
    return k2780host::manual_options(launcher_option_table(), {}, {"PROGRAM"});
}

Parsed parse_launcher_options(int argc, const char* const* argv, LauncherOptions* out,
                              std::string* error) {
    std::vector<k2780host::Arg> args;
    if (!k2780host::parse_args(launcher_option_table(), argc, argv, &args, error, true)) {
        return Parsed::BadUsage;
    }
    // Filled locally and copied out only on success, so *out stays untouched on Help, Version or
    // BadUsage.
    LauncherOptions o;
    bool program_given = false;
    for (const k2780host::Arg& a : args) {
        switch (a.id) {
        case k2780host::kOperand:
            // A flag, not a test for an empty program: with operands "" and "a", "a" becomes an
            // argument and the empty program is refused below.
            if (!program_given) {
                o.program = a.value;
                program_given = true;
            } else {
                o.args.push_back(a.value);
            }
            break;
        case Board:
            // Every --board is checked, and the last one is kept.
            if (!k2780host::board_option("--board", a.value, error)) {
                return Parsed::BadUsage;
            }
            o.board = a.value;
            break;
        case Unprivileged:
            o.unprivileged = true;
            break;
        case Help:
            // Returns at once, so no PROGRAM is needed, and whichever of --help and --version
            // comes first wins. A bad board before it still gives BadUsage; one after it is never
            // checked here.
            return Parsed::Help;
        case Version:
            return Parsed::Version;
        }
    }
    if (!program_given || o.program.empty()) {
        *error = "no PROGRAM given: k2780-virtual-pi [options] PROGRAM [ARGUMENT...]";
        return Parsed::BadUsage;
    }
    *out = o;
    return Parsed::Run;
}

} // namespace k2780vpi
