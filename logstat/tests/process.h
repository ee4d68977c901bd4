// Running the tool and the simulated Pi as processes, for the tests.
#ifndef LOGSTAT_TESTS_PROCESS_H
#define LOGSTAT_TESTS_PROCESS_H

#include <map>
#include <string>
#include <vector>

namespace logstat_test {

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// The command that starts the built program argv[0] with its arguments: as it
// is on a native build, behind the emulator (K2780_EMULATOR) on a cross build.
std::vector<std::string> command(const std::vector<std::string>& argv);

// Runs argv (through command()) with standard input from stdin_path ("" for /dev/null) and the
// extra environment variables given.
Result run(const std::vector<std::string>& argv, const std::string& stdin_path = "",
           const std::map<std::string, std::string>& env = {});

std::string temp_path(const std::string& name);
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// The simulated Pi's closing line, "sim: end=... key=value ...", as a map.
std::map<std::string, std::string> sim_summary(const std::string& err);

} // namespace logstat_test

#endif
