// One Pi seen over ssh: the system's ssh program with the user's own
// configuration, keys and agent, never asking anything (BatchMode), and the
// shell scripts that run there: the checks, a program started detached in a
// run directory, a look at its log, its stop by the pid recorded there, the
// log fetched compressed.
#ifndef K2780_LINKRUN_REMOTE_H
#define K2780_LINKRUN_REMOTE_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/process.h"

namespace linkrun {

using k2780host::Clock;

// How ssh is started: the program and the user's own arguments, which come
// first so that they win over the tool's defaults.
struct Ssh {
    std::string program = "ssh";
    std::vector<std::string> options;
    // A private directory for the connections' control sockets: each Pi's
    // looks then share one connection (ControlMaster), which a Pi serves
    // with far less work than a new one each time. Empty: none.
    std::string control_dir;
    // How long the shared connection stays once its last call is done.
    int persist_seconds = 30;
};

// Ends the shared connection to each host, once the run is done with it.
void close_connections(const Ssh& ssh, const std::vector<std::string>& hosts);

struct RemoteResult {
    int status = -1; // the remote script's exit status; 255: ssh failed
    std::string out; // standard output (empty when it went to a file)
    std::string err;
    // ssh could not reach the host, lost the connection or ran out of time.
    bool connection_failed() const {
        return status == 255 || status < 0;
    }
    // The last line of standard error, for a message.
    std::string why() const;
};

// A shell word: the text in single quotes.
std::string sh_quote(const std::string& text);

class Remote {
  public:
    Remote(Ssh ssh, std::string host) : ssh_(std::move(ssh)), host_(std::move(host)) {}
    const std::string& host() const {
        return host_;
    }
    // Runs a POSIX shell script on the host. Its standard output goes to
    // out_file when given, else into the result.
    RemoteResult run(const std::string& script, Clock::duration timeout,
                     const std::string& out_file = "") const;

  private:
    Ssh ssh_;
    std::string host_;
};

// What the checks found on one Pi.
struct HostFacts {
    bool reachable = false;
    std::string unreachable_why;
    std::string version;     // of k2780-linktest; empty: not installed
    std::string version_why; // dpkg-query's words when it is not
    bool spi = false;
    bool sudo = false;         // without a password
    bool sudo_missing = false; // not installed at all
    std::string dir_why;       // the run directory could not be made
    std::string dir;           // the run directory's parent, as the Pi names it
    long long free_bytes = -1; // room there
};

// The package whose version both Pis must have.
inline constexpr const char* kPackage = "k2780-linktest";

HostFacts check_host(const Remote& remote, const std::string& remote_dir,
                     const std::string& spi_device);

// One program of a run on its Pi: files ROLE.log, ROLE.err, ROLE.pid,
// ROLE.started (the process's start time, so that a pid used again by
// another process is never signalled) and ROLE.status in the run directory.
struct RemoteProgram {
    const Remote* remote = nullptr;
    std::string dir;  // the run directory on the Pi
    std::string role; // "rx" or "tx"

    // Starts "sudo -n COMMAND" detached (its own session; it does not need
    // the connection) and returns its pid; 0 with *why set when it failed.
    long start(const std::string& command, std::string* why) const;

    // The log from byte offset on (at most limit bytes), compressed into
    // gz_file. *size: the log's size; *status: the exit status once the
    // program has ended, -1 while it runs. False when ssh failed.
    bool look(uint64_t offset, uint64_t limit, const std::string& gz_file, uint64_t* next,
              int* status, std::string* why) const;

    // Asks the program to end (SIGTERM, by the recorded pid, through sudo)
    // and waits for it; SIGKILL when it does not end. *status as in look().
    bool stop(int* status, std::string* why) const;

    // Removes the run directory, the program having ended.
    bool remove(std::string* why) const;

    // The whole log, compressed, into gz_file; the program's standard error
    // into err_file.
    bool fetch(const std::string& gz_file, const std::string& err_file, std::string* why) const;
};

} // namespace linkrun

#endif
