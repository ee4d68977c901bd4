// The Pis whose timing the simulated and virtual Pis follow, by name, and
// the one board every tool and scenario takes when none is named. Header
// only, as numbers.h. (The scenario reader's own default, Timing::board in
// sim/scenario.h, is checked against it by a test.)
#ifndef K2780_HOST_BOARDS_H
#define K2780_HOST_BOARDS_H

#include <string>
#include <string_view>

namespace k2780host {

inline constexpr char kDefaultBoard[] = "pi3";

inline bool board_known(std::string_view board) {
    return board == "pi3" || board == "pi4";
}

// A board named by OPTION, with the tools' one message when it is none.
inline bool board_option(const std::string& option, const std::string& board, std::string* error) {
    if (board_known(board)) {
        return true;
    }
    *error = option + " wants pi3 or pi4, not \"" + board + "\"";
    return false;
}

} // namespace k2780host

#endif
