// The Pis whose timing the simulated and virtual Pis follow, by name, and
// the one board every tool and scenario takes when none is named. Header
// only, as numbers.h. (The scenario reader's own default, Timing::board in
// sim/scenario.h, is checked against it by a test.)
#ifndef K2780_HOST_BOARDS_H
#define K2780_HOST_BOARDS_H

#include <string_view>

namespace k2780host {

inline constexpr char kDefaultBoard[] = "pi3";

inline bool board_known(std::string_view board) {
    return board == "pi3" || board == "pi4";
}

} // namespace k2780host

#endif
