// Runs a process with posix_spawn, its standard output and error in files,
// and returns what it wrote and its exit status.
#ifndef K2780_VPI_RUN_PROCESS_H
#define K2780_VPI_RUN_PROCESS_H

#include <string>
#include <vector>

namespace vpi_test {

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// env: variables added to (or replacing those of) this process's environment.
Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A file in a fresh directory of this test process, readable by anyone.
std::string temp_file(const std::string& name, const std::string& content);

} // namespace vpi_test

#endif
