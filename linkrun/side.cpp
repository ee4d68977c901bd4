#include "side.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/temp_dir.h"

namespace linkrun {

namespace {

// A simulated side ends at its next strobe once asked, with its summary.
constexpr std::chrono::seconds kStopGrace{10};
// The longest piece of a log taken in one look over ssh.
constexpr uint64_t kLookLimit = 64u << 20;
// Looks that fail one after another before the connection counts as lost.
constexpr int kLostAfter = 3;

} // namespace

LocalSide::LocalSide(const Settings& settings, const LocalPrograms& programs, Setup setup)
    : Side(setup.role, setup.choice.text), settings_(settings), programs_(programs),
      setup_(std::move(setup)) {
    board_ = setup_.choice.board.empty() ? settings_.board : setup_.choice.board;
}

LocalSide::~LocalSide() {
    if (log_fd_ >= 0) {
        close(log_fd_);
    }
}

std::string LocalSide::scenario(const Settings& settings, Role role, const Channel& channel,
                                const std::string& air, const std::string& board) {
    std::string text =
        "air = " + air + "\nair.bitrate = " + settings.bitrate + "\nboard = " + board + "\n";
    if (role == Role::Receiver) {
        text += "channel.ber = " + channel.ber + "\nchannel.loss = " + channel.loss +
                "\nseed = " + channel.seed + "\n";
        if (!channel.burst.empty()) {
            text += "channel.burst = " + channel.burst + "\n";
        }
    }
    // Each side ends once the other has: the transmitter at its time, or
    // when the receiver, its packets read, asks it to.
    const unsigned long packets = role == Role::Receiver ? settings.packets : 0;
    const double seconds =
        role == Role::Transmitter && settings.packets == 0 ? settings.seconds : 0;
    char seconds_text[32];
    snprintf(seconds_text, sizeof seconds_text, "%.9g", seconds);
    text += "end.with_peer = yes\nend.packets = " + std::to_string(packets) +
            "\nend.seconds = " + seconds_text + "\n";
    if (settings.real_time) {
        text += "pace = real\n";
    }
    return text;
}

bool LocalSide::start(std::string* why) {
    const Role r = role();
    const std::string name = setup_.id.empty() ? role_file(r) : setup_.id;
    const std::string path = setup_.work_dir + "/" + name + ".scn";
    std::string text = scenario(settings_, r, setup_.channel, setup_.air, board_);
    // One transmitter, several receivers: each receiver's link of its own.
    if (r == Role::Transmitter && setup_.receivers > 1) {
        text += "air.receivers = " + std::to_string(setup_.receivers) + "\n";
    } else if (r == Role::Receiver && setup_.receiver > 0) {
        text += "air.receiver = " + std::to_string(setup_.receiver) + "\n";
    }
    if (!settings_.capture.empty()) {
        text += "capture = " + settings_.capture + "." + name + ".vcd\n";
    }
    if (!setup_.choice.scenario.empty()) {
        // The side's own keys, after the run's (a key the run sets already
        // is refused by the scenario reader as given twice).
        const std::string more = k2780host::read_file(setup_.choice.scenario);
        if (more.empty()) {
            *why = "cannot read the scenario " + setup_.choice.scenario;
            return false;
        }
        text += more + (more.back() == '\n' ? "" : "\n");
    }
    if (!k2780host::write_file(path, text)) {
        *why = "cannot write the scenario " + path;
        return false;
    }
    k2780host::Command c;
    if (setup_.choice.kind == Kind::Simulated) {
        c = k2780host::program(r == Role::Receiver ? programs_.rx_sim : programs_.tx_sim);
        c.end_signals_held = true; // a stop at once still ends with the summary
    } else {
        std::string program = setup_.choice.where;
        if (program.empty()) {
            program = r == Role::Receiver ? programs_.rx_real : programs_.tx_real;
        }
        // The board goes to the virtual Pi itself, so that every figure of
        // the run follows it.
        c = k2780host::program(programs_.launcher, {"--board", board_, program});
        const std::string air_dir = setup_.air.substr(0, setup_.air.rfind('/'));
        if (geteuid() == 0 && !share_air(air_dir, why)) {
            return false;
        }
    }
    c.scenario = path;
    c.out = k2780host::Stream::file(setup_.log);
    c.err = k2780host::Stream::file(setup_.err);
    process_ = std::make_unique<k2780host::Process>(c);
    if (!process_->started()) {
        *why = process_->error();
        return false;
    }
    return true;
}

// As root each program on a virtual Pi runs as a user of its own: the air's
// directory goes to a group of the link's (root's, set-group-ID, closed to
// every other user), which the launcher gives the link's programs alone. The
// first side to start takes the group; the others find the directory given.
bool LocalSide::share_air(const std::string& dir, std::string* why) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        *why = "cannot look at the air's directory " + dir + ": " + strerror(errno);
        return false;
    }
    if (st.st_uid == 0 && k2780host::is_run_id(st.st_gid) && (st.st_mode & 07777) == 02770) {
        return true;
    }
    air_group_ = std::make_unique<k2780host::RunId>();
    if (!air_group_->acquire("air", why)) {
        *why = "no group for the air's directory " + dir + ": " + *why;
        return false;
    }
    if (chown(dir.c_str(), 0, air_group_->id()) != 0 || chmod(dir.c_str(), 02770) != 0) {
        *why =
            "cannot give the air's directory " + dir + " to the link's group: " + strerror(errno);
        return false;
    }
    return true;
}

std::string LocalSide::started_text() const {
    return "pid " + std::to_string(process_ ? process_->pid() : 0) + ", " +
           (setup_.choice.kind == Kind::Simulated ? "simulated" : "virtual") + " Pi, " + board_;
}

bool LocalSide::look(std::string* why) {
    if (!process_) {
        *why = "not started";
        return false;
    }
    // Whether it ran first: once it has ended, the log read next is whole.
    if (status_ < 0 && !process_->running()) {
        status_ = process_->exit_status();
    }
    if (log_fd_ < 0) {
        log_fd_ = open(setup_.log.c_str(), O_RDONLY | O_CLOEXEC);
        if (log_fd_ < 0) {
            *why = "cannot read " + setup_.log + ": " + strerror(errno);
            return false;
        }
    }
    static thread_local char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(log_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        watch_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    return true;
}

bool LocalSide::stop(std::string* why) {
    if (!process_) {
        *why = "not started";
        return false;
    }
    if (process_->running()) {
        process_->signal(SIGTERM);
        if (process_->wait(Clock::now() + kStopGrace) < 0) {
            process_->kill();
        }
    }
    status_ = process_->exit_status();
    std::string ignored;
    look(&ignored);
    return true;
}

bool LocalSide::fetch(const std::string& gz_file, const std::string& err_file, std::string* why) {
    k2780host::Command gz = k2780host::system_program("gzip", {"-c", setup_.log});
    gz.out = k2780host::Stream::file(gz_file);
    const k2780host::RunResult r = k2780host::run(gz, std::chrono::hours(1));
    if (r.status != 0) {
        *why = "gzip: " + r.err;
        return false;
    }
    if (!k2780host::write_file(err_file, err_text())) {
        *why = "cannot write " + err_file;
        return false;
    }
    return true;
}

std::string LocalSide::err_text() const {
    return k2780host::read_file(setup_.err);
}

SshSide::SshSide(const Remote* remote, Role role, std::string run_dir, std::string command,
                 std::string scratch_dir)
    : Side(role, remote->host()), program_{remote, std::move(run_dir), role_file(role)},
      command_(std::move(command)), scratch_(std::move(scratch_dir)) {}

bool SshSide::start(std::string* why) {
    pid_ = program_.start(command_, why);
    return pid_ != 0;
}

std::string SshSide::started_text() const {
    return "pid " + std::to_string(pid_) + ", run directory " + program_.dir;
}

bool SshSide::look(std::string* why) {
    const std::string gz = scratch_ + "/" + program_.role + "-look.gz";
    uint64_t next = offset_;
    if (!program_.look(offset_, kLookLimit, gz, &next, &status_, why)) {
        failures_++;
        return false;
    }
    k2780host::Command unzip = k2780host::system_program("gzip", {"-dc", gz});
    const k2780host::RunResult text = k2780host::run(unzip);
    if (text.status != 0) {
        *why = "the look at the log came back damaged: " + text.err;
        failures_++;
        return false;
    }
    for (const std::string& l : text.lines) {
        watch_.feed(l);
        watch_.feed("\n");
    }
    watch_.feed(text.tail);
    offset_ = next;
    failures_ = 0;
    return true;
}

bool SshSide::lost() const {
    return failures_ >= kLostAfter;
}

bool SshSide::stop(std::string* why) {
    return program_.stop(&status_, why);
}

bool SshSide::fetch(const std::string& gz_file, const std::string& err_file, std::string* why) {
    return program_.fetch(gz_file, err_file, why);
}

} // namespace linkrun
