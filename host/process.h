// Child processes for the tools and the tests, started with posix_spawn
// only: a forked child of a program run under qemu-user can hang before it
// reaches exec, and a spawn reports a failed exec as its result.
//
// A program of this build gets the emulator of a cross build in front of it.
// A run marked unprivileged goes to user and group 65534 when this process is
// root: the program, the emulator wrapper and the files the child reads are
// staged (host/staging.h) outside the clone and the build tree (which may sit
// in a directory only root can enter), the child starts there through
// setpriv, and the copies go when the run is over. Such a run, and a run
// marked confined, starts with no_new_privs and every capability set empty.
#ifndef K2780_HOST_PROCESS_H
#define K2780_HOST_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace k2780host {

class Staging;

using Clock = std::chrono::steady_clock;

// Safety net for a run that hangs; no test relies on it being short.
inline constexpr std::chrono::seconds kSafetyTimeout{60};

inline Clock::time_point deadline_in(Clock::duration d = kSafetyTimeout) {
    return Clock::now() + d;
}

// The emulator wrapper of a cross build (the path of one executable that
// runs its arguments under the emulator), found beside this process's own
// executable; empty on a native build and for an installed program.
const std::string& emulator();

// The user and group of an unprivileged run.
inline constexpr unsigned kUnprivilegedId = 65534;

// Empty when an unprivileged run can be made here: this process is not root,
// or setpriv is installed and switches to user 65534. Otherwise why not. The
// answer is found once and kept.
const std::string& unprivileged_problem();

// Where one of the child's standard streams goes.
struct Stream {
    enum class Kind { Pipe, Null, Inherit, Fd, File };
    Kind kind = Kind::Pipe;
    int fd = -1;      // Fd: the descriptor, dup'ed into the child
    std::string path; // File: opened for writing (created, truncated) or reading

    static Stream pipe() {
        return {Kind::Pipe, -1, {}};
    }
    static Stream null() {
        return {Kind::Null, -1, {}};
    }
    static Stream inherit() {
        return {Kind::Inherit, -1, {}};
    }
    static Stream descriptor(int fd) {
        return {Kind::Fd, fd, {}};
    }
    static Stream file(std::string path) {
        return {Kind::File, -1, std::move(path)};
    }
};

struct Command {
    // The program (a path, or a name looked up in PATH) and its arguments.
    std::vector<std::string> argv;
    // A program of this build: in a cross build the emulator goes in front.
    bool built = true;
    // Run as user 65534 when this process is root.
    bool unprivileged = false;
    // no_new_privs and no capabilities whoever this process is.
    bool confined = false;
    // An unprivileged or confined child is killed when this process ends,
    // however it ends.
    bool die_with_parent = false;
    // A process group of its own, which kill() ends as a whole. Off for a
    // child that stays in the terminal's foreground with this process.
    bool own_process_group = true;
    // Files the child reads. An unprivileged run copies them next to the
    // program and passes the copies' paths wherever an argument, the
    // scenario or a variable names the original.
    std::vector<std::string> inputs;
    // K2780_SIM of the child: the scenario file of a simulated Pi. The
    // child's environment is this process's with K2780_SIM removed and set
    // to this when it is not empty.
    std::string scenario;
    // More variables for the child, NAME and value.
    std::vector<std::pair<std::string, std::string>> env;
    // The child's working directory; empty: this process's own (for an
    // unprivileged run: the directory of the copies).
    std::string cwd;
    // SIGTERM, SIGINT and SIGHUP blocked at the start, for a program of the
    // simulated Pi, which takes them at its start: a signal sent while the
    // program is still loading then waits for it instead of ending it.
    bool end_signals_held = false;
    Stream in = Stream::null();
    Stream out = Stream::pipe();
    Stream err = Stream::pipe();
};

// A program of this build with its arguments.
Command program(const std::string& path, std::vector<std::string> args = {});
// A program of the machine (a shell, setpriv, ...): never emulated.
Command system_program(const std::string& name, std::vector<std::string> args = {});

// setpriv, looked up in PATH and then in the system's directories; empty
// when it is not installed.
std::string setpriv_path();

// A user a child runs as: its user and group, and one supplementary group
// (0: none).
struct RunUser {
    unsigned uid = kUnprivilegedId;
    unsigned gid = kUnprivilegedId;
    unsigned group = 0;
};

// The setpriv words in front of a child: to `user` (when not null) with no
// other supplementary group, no_new_privs, the inheritable, ambient and
// (when this process may) bounding capability sets emptied, and killed with
// this process when asked.
std::vector<std::string> confinement_words(const RunUser* user, bool die_with_parent);
// The same to user and group 65534 when asked.
std::vector<std::string> confinement_words(bool to_unprivileged_user, bool die_with_parent);

// The words that start a command: setpriv and the emulator in front,
// program and arguments (without the staging of an unprivileged run).
std::vector<std::string> command_line(const Command& command);

// One child process, in a process group of its own. Output on pipes is read
// while waiting, so that a child never blocks on a full pipe. The destructor
// kills and reaps a child that is still running.
class Process {
  public:
    explicit Process(const Command& command);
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
    bool next_line(std::string* line, Clock::time_point deadline);
    // Reads standard output to its end, one call per complete line.
    void read_to_end(const std::function<void(const std::string&)>& on_line,
                     Clock::time_point deadline);
    // Reads for the given time and returns what has come on standard output
    // beyond the lines taken with next_line.
    std::string unread_output(std::chrono::milliseconds wait);
    bool stdout_closed() const {
        return out_fd_ < 0;
    }
    // Bytes after the last newline once standard output has closed.
    std::string unterminated_tail() const;
    const std::string& stderr_text() const {
        return err_text_;
    }

    // True while the child has not ended (it is reaped when it has).
    bool running();
    // Waits for the end (reading the pipes meanwhile) and returns the exit
    // status, 128 + signal when a signal ended it, or -1 at the deadline.
    // With no pipes and Clock::time_point::max() it sleeps until the end.
    int wait(Clock::time_point deadline);
    // The exit status as wait() gives it, -1 while running.
    int exit_status() const {
        return exit_status_;
    }
    // Sends a signal to the child alone.
    void signal(int sig);
    // Kills the child (with its process group when it has one) and reaps it.
    void kill();
    // Removes the staged copies now, once the child has opened them.
    void release_staging();
    // utime + stime of the child from /proc, in clock ticks; -1 if unknown.
    long cpu_ticks() const;

  private:
    bool pump(int timeout_ms);
    void reap(int status);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_buf_;
    std::size_t out_pos_ = 0;
    std::string err_text_;
    std::string error_;
    bool reaped_ = false;
    bool own_group_ = true;
    int exit_status_ = -1;
    std::unique_ptr<Staging> staging_;
};

// A whole run kept in memory (for runs of a few thousand lines).
struct RunResult {
    std::vector<std::string> lines; // complete lines of standard output
    std::string tail;               // bytes after the last newline
    std::string err;                // standard error, or why it did not start
    int status = -1;                // as Process::wait gives it
    bool timed_out = false;         // killed at the deadline
};
RunResult run(const Command& command, Clock::duration timeout = kSafetyTimeout);

// Splits text into lines; bytes after the last newline go to *tail, or make
// a last line when tail is null.
std::vector<std::string> split_lines(const std::string& text, std::string* tail = nullptr);

// The path of a program found in PATH, or empty.
std::string find_in_path(const std::string& name);

// The directory of this process's own executable, where an installed
// program finds its companions; empty when it cannot be read.
std::string own_directory();

// Hands SIGINT, SIGTERM and SIGHUP, how a user or the end of a session stops
// a tool, to handler. Without SA_RESTART: a wait they interrupt returns, so
// the tool can stop what it runs and still write what it has.
void catch_stop_signals(void (*handler)(int));

} // namespace k2780host

#endif
