// What the virtual Pi's run tests share: the launcher as a command, and a
// run's standard output as one text.
#ifndef K2780_VPI_TESTS_LAUNCHER_RUN_H
#define K2780_VPI_TESTS_LAUNCHER_RUN_H

#include "host/process.h"

#include <string>
#include <utility>
#include <vector>

namespace k2780vpitest {

// The launcher (under the emulator in a cross build); it drops root itself.
inline k2780host::Command launcher(std::vector<std::string> args) {
    return k2780host::program(K2780_VPI_LAUNCHER, std::move(args));
}

// Every byte the run wrote on its standard output.
inline std::string stdout_text(const k2780host::RunResult& r) {
    std::string out;
    for (const auto& line : r.lines) {
        out += line + "\n";
    }
    return out + r.tail;
}

} // namespace k2780vpitest

#endif
