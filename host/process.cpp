/*
 * Starts child processes, reads what they write and collects how they ended. The Process
 * constructor settles the command's words, environment, streams and signals, then spawns;
 * next_line and wait both take output in through pump, and run strings these steps together under
 * one deadline. For root, a command marked unprivileged goes through setpriv, with the files it
 * needs staged first where it has any. A failed start leaves error_ set and no pid. Once reap has
 * run, the pid is neither signalled nor waited for again, since the system may give it to another
 * process.
 */
#include "host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/staging.h"

extern char** environ;

namespace k2780host {

// A cross build puts its emulator wrapper beside each of its executables
// (cmake/k2780_emulator.cmake); no program holds the build's path, and an
// installed one has none beside it.
const std::string& emulator() {
    // Looked up on the first call and kept for the life of the process. An empty path means that
    // built programs are run directly.
    static const std::string path = [] {
        const std::string dir = own_directory();
        const std::string beside = dir + "/k2780-emulator";
        return !dir.empty() && access(beside.c_str(), X_OK) == 0 ? beside : std::string();
    }();
    return path;
}

std::string own_directory() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is made from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return "";
    }
    const std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

void catch_stop_signals(void (*handler)(int)) {
    struct sigaction sa;
    // The zeroed flags leave SA_RESTART out, so a caught signal makes a blocking call such as poll
    // return early with EINTR instead of going on waiting.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
}

// A name with a slash is taken as a path and not searched for. An empty entry in PATH means the
// current directory, as it does in a shell. The result is "" when nothing executable is found.
std::string find_in_path(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

namespace {

// Without root there is nothing to drop, so such a command then runs as the present user.
bool drops_privilege(const Command& c) {
    return c.unprivileged && geteuid() == 0;
}

// Whether this process may empty its children's bounding set.
bool may_drop_bounding_set() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The rest of the line is a mask in hexadecimal, 7 being the length of the label. A mask
        // of 100 has bit 8 set and gives true; ff gives false.
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
            constexpr int kCapSetpcap = 8;
            return (effective >> kCapSetpcap & 1) != 0;
        }
    }
    return false;
}

// Set while the drop itself is tried out.
bool g_probing = false;

// Kept within 0 to 1000 so that a deadline of time_point::max() still fits poll's int. A caller
// with a later deadline has to loop: an hour left gives 1000, 250 ms gives 250, a past deadline 0.
int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1000));
}

} // namespace

std::string setpriv_path() {
    static const std::string path = []() -> std::string {
        const std::string found = find_in_path("setpriv");
        if (!found.empty()) {
            return found;
        }
        // A PATH without the system's directories (sudo, a service).
        for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
            const std::string candidate = std::string(dir) + "/setpriv";
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        return "";
    }();
    return path;
}

// A default RunUser stands for the unprivileged user; a null pointer means that the user is left
// as it is.
std::vector<std::string> confinement_words(bool to_unprivileged_user, bool die_with_parent) {
    const RunUser nobody;
    return confinement_words(to_unprivileged_user ? &nobody : nullptr, die_with_parent);
}

std::vector<std::string> confinement_words(const RunUser* user, bool die_with_parent) {
    std::vector<std::string> words = {setpriv_path()};
    if (user != nullptr) {
        // The supplementary groups have to be replaced or cleared along with the ids, or the child
        // would keep those of root.
        words.insert(words.end(), {"--reuid=" + std::to_string(user->uid),
                                   "--regid=" + std::to_string(user->gid),
                                   user->group != 0 ? "--groups=" + std::to_string(user->group)
                                                    : std::string("--clear-groups")});
    }
    words.insert(words.end(), {"--no-new-privs", "--inh-caps=-all", "--ambient-caps=-all"});
    // The kernel refuses this without CAP_SETPCAP, and setpriv would then fail before starting the
    // program, so the word is added only where it can work.
    if (may_drop_bounding_set()) {
        words.push_back("--bounding-set=-all");
    }
    if (die_with_parent) {
        words.push_back("--pdeathsig=KILL");
    }
    // Ends setpriv's own options; the caller appends the program and its arguments after it.
    words.push_back("--");
    return words;
}

Command program(const std::string& path, std::vector<std::string> args) {
    Command c;
    c.argv.push_back(path);
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    return c;
}

Command system_program(const std::string& name, std::vector<std::string> args) {
    Command c = program(name, std::move(args));
    c.built = false;
    return c;
}

// The order is setpriv, emulator, program. Each starts what follows it, so the confinement is in
// force before the emulator or the program runs.
std::vector<std::string> command_line(const Command& command) {
    std::vector<std::string> words;
    if (drops_privilege(command) || command.confined) {
        words = confinement_words(drops_privilege(command), command.die_with_parent);
    }
    if (command.built && !emulator().empty()) {
        words.push_back(emulator());
    }
    words.insert(words.end(), command.argv.begin(), command.argv.end());
    return words;
}

// Tried once and remembered; "" means that there is no problem, which includes not being root.
const std::string& unprivileged_problem() {
    static const std::string problem = []() -> std::string {
        if (geteuid() != 0) {
            return "";
        }
        if (setpriv_path().empty()) {
            return "running as root and setpriv is not installed";
        }
        // The drop must work before anything real runs under it.
        Command probe = system_program("/bin/sh", {"-c", "id -u; id -g"});
        probe.unprivileged = true;
        // The probe's path has a slash, so its constructor would ask unprivileged_problem in turn,
        // while the static above is still being initialised. The flag keeps it from doing so.
        g_probing = true;
        RunResult who = run(probe, std::chrono::seconds(30));
        g_probing = false;
        const std::string id = std::to_string(kUnprivilegedId);
        // Status 0 alone would not show that the switch took place, so the two lines from id must
        // both be the expected number, user first and then group.
        if (who.status != 0 || who.lines != std::vector<std::string>{id, id}) {
            return "setpriv cannot switch to user " + id + " here (status " +
                   std::to_string(who.status) + "): " + who.err;
        }
        return "";
    }();
    return problem;
}

// Failures are reported through error_, with an early return that leaves pid_ unset.
Process::Process(const Command& command_in) {
    if (command_in.argv.empty()) {
        error_ = "empty command";
        return;
    }
    Command command = command_in;
    std::vector<std::string> words;
    const bool stages_program = command.argv[0].find('/') != std::string::npos;
    const bool stages_emulator = command.built && !emulator().empty();
    const bool stages = stages_program || stages_emulator || !command.inputs.empty();
    // Before copies are made for it, the drop is tried out once; a run that
    // needs none (the virtual Pi's launcher) learns of a failed drop from
    // setpriv itself, without a try per run.
    if (drops_privilege(command) && stages && !g_probing && !unprivileged_problem().empty()) {
        error_ = "cannot run as user 65534: " + unprivileged_problem();
        return;
    }
    // The Staging object is held in a member because the child goes on using its files after the
    // constructor has returned.
    if (drops_privilege(command) && stages) {
        // A name looked up in PATH is the system's, readable by every user.
        staging_ = std::make_unique<Staging>();
        if (stages_program) {
            staging_->add(command.argv[0], true);
        }
        for (const std::string& input : command.inputs) {
            staging_->add(input, false);
        }
        if (stages_emulator) {
            staging_->add(emulator(), true);
        }
        // Checked once after all the additions and before any path is mapped.
        if (!staging_->ok()) {
            error_ = staging_->error();
            return;
        }
        // Arguments, scenario and environment values all go through map, so that a path to a
        // staged file is given to the child as the staged one.
        for (std::string& a : command.argv) {
            a = staging_->map(a);
        }
        command.scenario = staging_->map(command.scenario);
        for (auto& kv : command.env) {
            kv.second = staging_->map(kv.second);
        }
        if (command.cwd.empty()) {
            command.cwd = staging_->path();
        }
        // The same order of words as in command_line, put together here because the emulator's
        // path must be the staged one.
        words = confinement_words(true, command.die_with_parent);
        if (stages_emulator) {
            words.push_back(staging_->map(emulator()));
        }
        words.insert(words.end(), command.argv.begin(), command.argv.end());
    } else {
        words = command_line(command);
    }

    // The child's environment.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; e++) {
        const char* eq = std::strchr(*e, '=');
        const std::string name(*e, eq != nullptr ? static_cast<std::size_t>(eq - *e) : 0);
        // An inherited K2780_SIM is dropped, so that a scenario meant for this process does not
        // reach a child whose command names none.
        bool replaced = name == "K2780_SIM";
        for (const auto& kv : command.env) {
            replaced = replaced || kv.first == name;
        }
        if (!replaced) {
            env_text.emplace_back(*e);
        }
    }
    for (const auto& kv : command.env) {
        env_text.push_back(kv.first + "=" + kv.second);
    }
    if (!command.scenario.empty()) {
        env_text.push_back("K2780_SIM=" + command.scenario);
    }
    // These pointers reach into env_text, as those of argv do into words, so neither vector may
    // change before the spawn.
    std::vector<char*> envp;
    for (std::string& s : env_text) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& s : words) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Row 0 is for standard output and row 1 for standard error, hence target - 1 below. -1 marks
    // an end that is not open.
    int pipes[2][2] = {{-1, -1}, {-1, -1}};
    auto close_pipes = [&]() {
        for (auto& p : pipes) {
            for (int& fd : p) {
                if (fd >= 0) {
                    close(fd);
                    fd = -1;
                }
            }
        }
    };
    const Stream* streams[3] = {&command.in, &command.out, &command.err};
    for (int target = 0; target < 3; target++) {
        const Stream& s = *streams[target];
        const int write_flags = O_WRONLY | O_CREAT | O_TRUNC;
        switch (s.kind) {
        case Stream::Kind::Pipe:
            if (target == 0) {
                // Nothing is ever written to a child's standard input here.
                posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
                break;
            }
            // With O_CLOEXEC no other child inherits these ends; one that held a write end would
            // keep the reader from seeing the end of output. The copy made by dup2 does not carry
            // the flag and stays open in the child.
            if (pipe2(pipes[target - 1], O_CLOEXEC) != 0) {
                error_ = std::string("pipe: ") + std::strerror(errno);
                close_pipes();
                posix_spawn_file_actions_destroy(&actions);
                return;
            }
            posix_spawn_file_actions_adddup2(&actions, pipes[target - 1][1], target);
            break;
        case Stream::Kind::Null:
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stream::Kind::Inherit:
            break;
        case Stream::Kind::Fd:
            // The actions run in the order they are added, so an err stream given as descriptor 1
            // follows the child's new standard output, not this process's.
            posix_spawn_file_actions_adddup2(&actions, s.fd, target);
            break;
        case Stream::Kind::File:
            posix_spawn_file_actions_addopen(&actions, target, s.path.c_str(),
                                             target == 0 ? O_RDONLY : write_flags, 0644);
            break;
        }
    }
    // Added after the streams, so a relative File path is opened from this process's directory,
    // while a relative program path is resolved from cwd.
    if (!command.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of its own, so that kill() reaches whatever it starts;
    // default actions and no blocked signals (but those the command holds),
    // whatever this process set.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&defaults, sig);
    }
    sigemptyset(&none);
    // A blocked signal stays blocked across exec, and one that arrives meanwhile is pending until
    // the program unblocks it.
    if (command.end_signals_held) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&none, sig);
        }
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (command.own_process_group) {
        // Group 0 makes the child's pid its group's number as well, which kill() relies on when it
        // signals -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    // The error is returned, not left in errno. When the words begin with setpriv, success means
    // just that setpriv started; a program it cannot run shows up later in the exit status.
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must give up the write ends, or its reads would not come to an end when the child
    // exits.
    for (auto& p : pipes) {
        if (p[1] >= 0) {
            close(p[1]);
            p[1] = -1;
        }
    }
    if (rc != 0) {
        close_pipes();
        error_ = "cannot run " + words[0] + ": " + std::strerror(rc);
        return;
    }
    pid_ = pid;
    own_group_ = command.own_process_group;
    out_fd_ = pipes[0][0];
    err_fd_ = pipes[1][0];
}

// A child still running is killed and collected, so no zombie is left. staging_ is destroyed after
// this body, when the child has ended.
Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        kill();
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
    }
    if (err_fd_ >= 0) {
        close(err_fd_);
    }
}

// One round: a wait, then at most one read from each pipe that is ready. False means that both
// pipes are closed; a timeout or an interrupted poll gives true, so callers must check their
// deadline themselves.
bool Process::pump(int timeout_ms) {
    pollfd fds[2];
    int count = 0;
    if (out_fd_ >= 0) {
        fds[count++] = {out_fd_, POLLIN, 0};
    }
    if (err_fd_ >= 0) {
        fds[count++] = {err_fd_, POLLIN, 0};
    }
    if (count == 0) {
        return false;
    }
    if (poll(fds, static_cast<nfds_t>(count), timeout_ms) <= 0) {
        return true;
    }
    char buf[65536];
    for (int i = 0; i < count; i++) {
        // A hangup counts as ready because data may still be in the pipe; reading goes on until
        // read returns 0.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        const bool is_out = fds[i].fd == out_fd_;
        if (n <= 0) {
            close(fds[i].fd);
            (is_out ? out_fd_ : err_fd_) = -1;
            continue;
        }
        (is_out ? out_buf_ : err_text_).append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Gives the line without its newline. Lines already in the buffer are handed out even after the
// deadline. On false an unfinished line stays in the buffer, where unterminated_tail finds it.
bool Process::next_line(std::string* line, Clock::time_point deadline) {
    for (;;) {
        const std::size_t nl = out_buf_.find('\n', out_pos_);
        if (nl != std::string::npos) {
            line->assign(out_buf_, out_pos_, nl - out_pos_);
            out_pos_ = nl + 1;
            // Keep the buffer small on long runs.
            if (out_pos_ > (1u << 20)) {
                // Erasing moves what remains, so it waits until over 1 MiB has been handed out;
                // out_pos_ counts from the buffer's start and must go back with it.
                out_buf_.erase(0, out_pos_);
                out_pos_ = 0;
            }
            return true;
        }
        if (out_fd_ < 0 || Clock::now() >= deadline) {
            return false;
        }
        pump(ms_until(deadline));
    }
}

void Process::read_to_end(const std::function<void(const std::string&)>& on_line,
                          Clock::time_point deadline) {
    std::string line;
    while (next_line(&line, deadline)) {
        on_line(line);
    }
}

// Pumps at least once, even with a wait of zero, and otherwise waits the full time unless standard
// output closes. The text is not consumed: next_line will still return it.
std::string Process::unread_output(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    do {
        pump(ms_until(deadline));
    } while (Clock::now() < deadline && out_fd_ >= 0);
    return out_buf_.substr(out_pos_);
}

std::string Process::unterminated_tail() const {
    // While the pipe is open, the last line may yet be completed, so there is no tail to report.
    if (out_fd_ >= 0) {
        return {};
    }
    const std::size_t nl = out_buf_.rfind('\n');
    // With "a\nb\nxy" in the buffer, the last newline is at 3, and the tail starts at 4: "xy".
    const std::size_t from = nl == std::string::npos ? out_pos_ : std::max(out_pos_, nl + 1);
    return out_buf_.substr(from);
}

void Process::reap(int status) {
    reaped_ = true;
    if (WIFEXITED(status)) {
        exit_status_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // As shells report it: a child ended by SIGKILL (9) gives 137.
        exit_status_ = 128 + WTERMSIG(status);
    }
}

// Not a mere query: a child found to have ended is collected here, and its status kept for wait.
bool Process::running() {
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reap(status);
        return false;
    }
    return r == 0;
}

// Returns -1 when nothing was started, the deadline passes or waitpid fails. After a deadline the
// child is still running, and ending it is left to the caller.
int Process::wait(Clock::time_point deadline) {
    if (pid_ <= 0) {
        return -1;
    }
    if (!reaped_ && out_fd_ < 0 && err_fd_ < 0 && deadline == Clock::time_point::max()) {
        // Nothing to read and no deadline: sleep in the kernel until the end.
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                return -1;
            }
        }
        reap(status);
        return exit_status_;
    }
    while (!reaped_) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reap(status);
            break;
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        // Looked at after waitpid, so a child that has already ended is collected even when the
        // deadline is past.
        if (Clock::now() >= deadline) {
            return -1;
        }
        // Drain the pipes so that the child never blocks on them; once both
        // are closed, look at the exit status every few milliseconds.
        if (!pump(std::min(ms_until(deadline), 20))) {
            usleep(2000);
        }
    }
    // Whatever is still in the pipes after the end.
    while (pump(ms_until(deadline))) {
        // A process that the child started may hold a pipe open after the child's own end, so this
        // draining needs the deadline too.
        if (Clock::now() >= deadline) {
            break;
        }
    }
    return exit_status_;
}

void Process::release_staging() {
    if (staging_ != nullptr) {
        staging_->release();
    }
}

// Reaches the child alone, not its group.
void Process::signal(int sig) {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, sig);
    }
}

void Process::kill() {
    if (pid_ <= 0 || reaped_) {
        return;
    }
    // A negative pid addresses the whole group, so processes the child started there end too. The
    // second call covers a child without a group of its own. SIGKILL cannot be caught, so the wait
    // below needs no deadline.
    if (own_group_) {
        ::kill(-pid_, SIGKILL);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reap(status);
}

long Process::cpu_ticks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold blanks or brackets, so the fields are counted from
    // the last ")". In "42 (a b) S 1" the first word after it is S, field 3.
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) {
        return -1;
    }
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(text.substr(paren + 1));
    std::string field;
    long utime = -1, stime = -1;
    for (int index = 3; fields >> field; index++) {
        if (index == 14) {
            utime = std::stol(field);
        } else if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Lines are read before the exit status is waited for; pump takes in standard error at the same
// time, so a child that writes much there does not block.
RunResult run(const Command& command, Clock::duration timeout) {
    RunResult result;
    Process p(command);
    if (!p.started()) {
        result.err = p.error();
        return result;
    }
    const auto deadline = Clock::now() + timeout;
    p.read_to_end([&](const std::string& line) { result.lines.push_back(line); }, deadline);
    result.status = p.wait(deadline);
    // The child is ended before its tail and errors are taken. If standard output was still open
    // at the deadline, the tail comes back empty.
    if (result.status < 0) {
        result.timed_out = true;
        p.kill();
    }
    result.tail = p.unterminated_tail();
    result.err = p.stderr_text();
    return result;
}

// With tail given, text after the last newline goes there: "a\nb" gives the line "a" and the tail
// "b". With a null tail it becomes a last line, and "a\n" gives just "a", without an empty line
// after it.
std::vector<std::string> split_lines(const std::string& text, std::string* tail) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    if (tail != nullptr) {
        *tail = text.substr(at);
    } else if (at < text.size()) {
        lines.push_back(text.substr(at));
    }
    return lines;
}

} // namespace k2780host
