/*
 * Turns the text that describes one side of a run into a SideChoice, and the run's limits into
 * command-line arguments. parse_side() takes the part before the first comma as the kind of side,
 * then hands each KEY=VALUE after it to side_setting(), which checks the value. Rates and seeds
 * are parsed only to be checked and are kept as text. The first error ends the parse with a
 * message that quotes the whole side text.
 */
#include "settings.h"

#include "host/boards.h"
#include "host/numbers.h"

#include <cstdint>
#include <sstream>

namespace linkrun {

const char* role_file(Role role) {
    return role == Role::Receiver ? "rx" : "tx";
}

const char* role_name(Role role) {
    return role == Role::Receiver ? "receiver" : "transmitter";
}

namespace {

// By the scenario reader's rule and ranges (host/numbers.h), as
// k2780-sim-link's options: what is taken here, the simulation takes.
bool rate_text(const std::string& v, double* x = nullptr) {
    double ignored = 0;
    // Without x only the check matters, and the number goes to a local.
    return k2780host::parse_decimal(v, 0, 1, x != nullptr ? x : &ignored);
}

// One ",KEY=VALUE" of a side on this PC.
bool side_setting(const std::string& key, const std::string& value, SideChoice* s,
                  std::string* error) {
    if (key == "board") {
        if (!k2780host::board_known(value)) {
            *error = "the board is pi3 or pi4, not \"" + value + "\"";
            return false;
        }
        s->board = value;
    } else if (key == "ber" || key == "loss") {
        if (!rate_text(value)) {
            *error = key + " wants a rate from 0 to 1, not \"" + value + "\"";
            return false;
        }
        (key == "ber" ? s->channel.ber : s->channel.loss) = value;
    } else if (key == "seed") {
        std::uint64_t n = 0;
        // n serves the range check alone; the seed is stored as it was typed.
        if (!k2780host::parse_whole(value, 0, UINT64_MAX, &n)) {
            *error = "seed wants a whole number from 0 to 2^64 - 1, not \"" + value + "\"";
            return false;
        }
        s->channel.seed = value;
    } else if (key == "burst") {
        std::string words = value;
        for (char& c : words) {
            c = c == ':' ? ' ' : c;
        }
        std::istringstream in(words);
        std::string part;
        int n = 0;
        double x = 0;
        bool leave_above_0 = false;
        while (in >> part) {
            // A good rate counts 1 and a bad one 100, so n is 3 only for exactly three good rates:
            // "0.1:0.5:x" comes to 102 and is refused.
            n += rate_text(part, &x) ? 1 : 100;
            // Decided at the second rate, LEAVE, and kept from then on: "0.1:0:0.5" has x = 0 here
            // and is refused although all three rates are in range.
            leave_above_0 = n == 2 ? x > 0 : leave_above_0;
        }
        if (n != 3 || !leave_above_0) {
            *error =
                "burst wants ENTER:LEAVE:BER, three rates, LEAVE above 0, not \"" + value + "\"";
            return false;
        }
        // Stored with spaces for colons: "0.01:0.2:0.5" becomes "0.01 0.2 0.5".
        s->channel.burst = words;
    } else if (key == "scenario") {
        if (value.empty()) {
            *error = "scenario wants a file";
            return false;
        }
        s->scenario = value;
    } else {
        *error = "unknown setting " + key + " (board, ber, loss, burst, seed, scenario)";
        return false;
    }
    return true;
}

} // namespace

bool parse_side(const std::string& text, SideChoice* choice, std::string* error) {
    // Filled in locally and copied out at the end, so *choice is untouched when the parse fails.
    SideChoice s;
    s.text = text;
    const std::size_t comma = text.find(',');
    // With no comma the count is npos, which takes the whole text.
    const std::string what = text.substr(0, comma);
    if (what == "sim") {
        s.kind = Kind::Simulated;
    } else if (what == "virtual" || what.compare(0, 8, "virtual:") == 0) {
        s.kind = Kind::Virtual;
        // 8 is the length of "virtual:"; plain "virtual" leaves where empty.
        s.where = what.size() > 8 ? what.substr(8) : "";
        if (what.size() == 8 && what.back() == ':') {
            *error = "\"" + text + "\": virtual: wants a program after it";
            return false;
        }
    } else {
        s.kind = Kind::Ssh;
        s.where = what;
        // ssh would read a leading '-' as an option rather than a host.
        if (what.empty() || what[0] == '-' || what.find_first_of(" \t\n'\"") != std::string::npos) {
            *error =
                "\"" + text + "\" is not an ssh destination (nor sim, virtual or virtual:PROGRAM)";
            return false;
        }
        if (comma != std::string::npos) {
            *error = "\"" + text +
                     "\": a Pi over ssh is the board and channel it is; the settings after a "
                     "comma are for sim and virtual sides";
            return false;
        }
    }
    std::size_t at = comma;
    while (at != std::string::npos) {
        // In "sim,ber=0.1,seed=7" at is 3 and next 11, giving "ber=0.1"; then next is npos and the
        // rest, "seed=7", is the last item. A value can't hold a comma, a trailing comma makes an
        // empty item that is refused, and a key given twice keeps its later value.
        const std::size_t next = text.find(',', at + 1);
        const std::string item =
            text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        const std::size_t eq = item.find('=');
        std::string why;
        if (eq == std::string::npos) {
            *error = "\"" + text + "\": \"" + item + "\" is not KEY=VALUE";
            return false;
        }
        if (!side_setting(item.substr(0, eq), item.substr(eq + 1), &s, &why)) {
            *error = "\"" + text + "\": " + why;
            return false;
        }
        at = next;
    }
    *choice = s;
    return true;
}

std::vector<std::string> limit_args(const Settings& s) {
    std::vector<std::string> args;
    // A limit left empty adds nothing; otherwise the flag and its value are two separate
    // arguments.
    if (!s.max_per.empty()) {
        args.insert(args.end(), {"--max-per", s.max_per});
    }
    if (!s.max_ber.empty()) {
        args.insert(args.end(), {"--max-ber", s.max_ber});
    }
    if (!s.min_packets.empty()) {
        args.insert(args.end(), {"--min-packets", s.min_packets});
    }
    return args;
}

} // namespace linkrun
