// Support for the end-to-end tests: the link test executables run as child
// processes with their output on pipes, scenario files for the simulated Pi,
// and the table of every line format the program prints.
#ifndef K2780_E2E_SUPPORT_H
#define K2780_E2E_SUPPORT_H

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

// Safety net for a run that hangs; no test relies on it being short.
constexpr std::chrono::seconds kSafetyDeadline{60};

inline Clock::time_point DeadlineIn(std::chrono::seconds s = kSafetyDeadline) {
    return Clock::now() + s;
}

// The emulator command line of a cross build, split on blanks; empty on a
// native build. It goes in front of every executable that is spawned.
std::vector<std::string> EmulatorPrefix();

// Emulator prefix, executable, arguments.
std::vector<std::string> Command(const std::string& exe, const std::vector<std::string>& args = {});

// A private directory, removed with everything in it at the end of its life.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const {
        return path_;
    }
    // Writes a file in the directory and returns its path.
    std::string Write(const std::string& name, const std::string& text) const;

  private:
    std::string path_;
};

// One child process: stdin from /dev/null, stdout and stderr on pipes. The
// environment is the test's own, with K2780_SIM removed and, when a scenario
// path is given, set to it. The destructor kills and reaps a child that is
// still running.
class Process {
  public:
    Process(const std::vector<std::string>& command, const std::string& scenario_path);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const {
        return pid_;
    }
    // False when the command could not be started; error() says why.
    bool started() const {
        return pid_ > 0;
    }
    const std::string& error() const {
        return error_;
    }

    // The next complete line of standard output, without its newline. False
    // at the end of the output or at the deadline.
    bool NextLine(std::string* line, Clock::time_point deadline);
    // Reads standard output to its end, one call per complete line.
    void ReadToEnd(const std::function<void(const std::string&)>& on_line,
                   Clock::time_point deadline);
    // Reads for the given time and returns what has come on standard output
    // beyond the lines taken with NextLine.
    std::string UnreadOutput(std::chrono::milliseconds wait);
    bool stdout_closed() const {
        return out_fd_ < 0;
    }
    // Bytes after the last newline once standard output has closed.
    std::string UnterminatedTail() const;
    const std::string& stderr_text() const {
        return err_text_;
    }

    // waitpid with WNOHANG: true while the child has not ended.
    bool Running();
    // Waits for the end (reading both pipes meanwhile) and returns the exit
    // status, 128 + signal when a signal ended it, or -1 at the deadline.
    int Wait(Clock::time_point deadline);
    void Kill();
    // utime + stime of the child from /proc, in clock ticks; -1 if unknown.
    long CpuTicks() const;

  private:
    // Waits up to timeout_ms for data on the open pipes and reads it.
    // Returns false when both pipes are closed.
    bool Pump(int timeout_ms);
    void Reap(int status);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_buf_;
    size_t out_pos_ = 0;
    std::string err_text_;
    std::string error_;
    bool reaped_ = false;
    int exit_status_ = -1;
};

// A whole run, kept in memory (for runs of a few thousand lines).
struct RunResult {
    std::vector<std::string> lines;
    std::string tail; // bytes after the last newline
    std::string err;
    int status = -1;
};
RunResult RunToEnd(const std::vector<std::string>& command, const std::string& scenario_path);

// The simulated Pi's summary line on standard error as key/value pairs
// ("end", "status", "packets_received", ...); empty when there is none.
std::map<std::string, std::string> SimSummary(const std::string& err);

// The line formats the program prints. A line belongs to both roles, to the
// receiver only or to the transmitter only.
enum class LineRole { kBoth, kReceiver, kTransmitter };
// The name of the format that the line matches, or nullptr.
const char* LineFormat(const std::string& line, LineRole* role = nullptr);
// Trace lines of the frame operations and the received bytes; everything
// else the program prints is a message or a progress line.
bool IsTraceLine(const std::string& line);

// The test pattern, built from its definition: one period of PN9
// (x^9 + x^5 + 1, all ones at the start) and a single 0 bit.
const std::vector<uint8_t>& Pn9();
int BitsDiffering(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The two simulated executables, and what tells them apart on the console.
struct Role {
    const char* name;
    const char* exe;
    const char* prefix; // "RX_" or "TX_"
    bool transmitter;
    LineRole own_lines;
    LineRole other_lines;
};
const Role& Receiver();
const Role& Transmitter();

// The three progress lines of one bring-up and link set-up, with the
// configuration messages before them.
std::vector<std::string> BringUpMessages(const Role& role);

// Reset check lines: the read of register 0x27 as configured, and after a
// transceiver reset.
extern const char kLvrHealthy[];
extern const char kLvrReset[];

// Every line is of a known format and none is of the other role's.
testing::AssertionResult AllLinesKnown(const std::vector<std::string>& lines, const Role& role);

// Equal line lists; on failure names the first line that differs.
testing::AssertionResult SameLines(const std::vector<std::string>& expected,
                                   const std::vector<std::string>& actual);

// The skeleton of a run: the messages and progress lines, and the reset
// checks (reads of register 0x27), in order.
std::vector<std::string> Milestones(const std::vector<std::string>& lines);
// The skeleton of a run of the given number of packets, with the transceiver
// resetting before the packets in `resets`, up to where the simulated Pi
// ends the run: at the first strobe after the last packet.
std::vector<std::string> ExpectedMilestones(const Role& role, int packets,
                                            const std::set<int>& resets = {});

} // namespace e2e

#endif
