// What a link run is: its settings, one value handed to every side, and
// its sides, each one of three kinds of Pi.
#ifndef K2780_LINKRUN_SETTINGS_H
#define K2780_LINKRUN_SETTINGS_H

#include "host/boards.h"

#include <string>
#include <vector>

namespace linkrun {

enum class Role { Receiver, Transmitter };

// "rx" or "tx", as the files of a side are named.
const char* role_file(Role role);
// "receiver" or "transmitter".
const char* role_name(Role role);

// The kinds of Pi a side can be.
enum class Kind {
    Simulated, // the -sim programs, linked with the simulated Pi
    Virtual,   // the real-library programs on a virtual Pi, on this PC
    Ssh,       // a Pi over ssh
};

// The channel a simulated receiver hears through, as the scenario takes it.
struct Channel {
    std::string ber = "0", loss = "0", burst, seed = "1";
};

// One side as the command line names it.
struct SideChoice {
    Kind kind = Kind::Ssh;
    // Ssh: the destination. Virtual: the program (empty: the one beside the
    // tool).
    std::string where;
    // The Pi whose timing a simulated or virtual side follows; empty: the
    // run's.
    std::string board;
    // A simulated or virtual receiver's channel, and more scenario lines
    // for the side (a file: a fault to rehearse); empty: none.
    Channel channel;
    std::string scenario;
    std::string text; // as given, for messages and the report
};

// "sim", "virtual", "virtual:PROGRAM" or an ssh destination; after a side
// on this PC, ",KEY=VALUE" settings of its own: board=pi3|pi4, and for a
// receiver its channel (ber=X, loss=X, burst=E:L:B, seed=N), and
// scenario=FILE. False with *error one line.
bool parse_side(const std::string& text, SideChoice* choice, std::string* error);

struct Settings {
    // The Pi whose timing simulated and virtual sides follow.
    std::string board = k2780host::kDefaultBoard;
    // The transmitter's sending time (0: until --packets are read).
    double seconds = 5;
    // The receiver asks the transmitter to end once it has read this many
    // (simulated and virtual sides; 0: no such end).
    unsigned long packets = 0;
    std::string bitrate = "250000";
    // Simulated and virtual sides: virtual time kept to the wall clock.
    bool real_time = false;
    // Simulated and virtual sides: each side's capture of its SPI wires is
    // PREFIX.NAME.vcd (NAME: rx, tx, or the side's id); empty: none.
    std::string capture;
    std::string label;
    // The check, handed to k2780-logstat as given; empty: not given.
    std::string max_per, max_ber, min_packets;
    double bringup_seconds = 30;
    double interval = 1; // seconds between two looks at the logs over ssh
    // The wall clock's limit of a run on virtual time (0: none).
    double timeout = 0;
};

// The limits as k2780-logstat's options.
std::vector<std::string> limit_args(const Settings& s);

} // namespace linkrun

#endif
