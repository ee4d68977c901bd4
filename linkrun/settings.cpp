#include "settings.h"

namespace linkrun {

const char* role_file(Role role) {
    return role == Role::Receiver ? "rx" : "tx";
}

const char* role_name(Role role) {
    return role == Role::Receiver ? "receiver" : "transmitter";
}

bool board_known(const std::string& board) {
    return board == "pi3" || board == "pi4";
}

bool parse_side(const std::string& text, SideSpec* spec, std::string* error) {
    SideSpec s;
    s.text = text;
    std::string what = text;
    const std::size_t comma = what.rfind(",board=");
    if (comma != std::string::npos) {
        s.board = what.substr(comma + 7);
        what.erase(comma);
        if (!board_known(s.board)) {
            *error = "\"" + text + "\": the board is pi3 or pi4, not \"" + s.board + "\"";
            return false;
        }
    }
    if (what == "sim") {
        s.kind = Kind::Simulated;
    } else if (what == "virtual" || what.compare(0, 8, "virtual:") == 0) {
        s.kind = Kind::Virtual;
        s.where = what.size() > 8 ? what.substr(8) : "";
        if (what.size() == 8 && what.back() == ':') {
            *error = "\"" + text + "\": virtual: wants a program after it";
            return false;
        }
    } else {
        s.kind = Kind::Ssh;
        s.where = what;
        if (what.empty() || what[0] == '-' ||
            what.find_first_of(" \t\n'\",") != std::string::npos) {
            *error = "\"" + text +
                     "\" is not an ssh destination (nor sim, virtual or "
                     "virtual:PROGRAM)";
            return false;
        }
        if (!s.board.empty()) {
            *error = "\"" + text +
                     "\": a Pi over ssh is the board it is; ,board= is for sim "
                     "and virtual sides";
            return false;
        }
    }
    *spec = s;
    return true;
}

std::vector<std::string> limit_args(const Settings& s) {
    std::vector<std::string> args;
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
