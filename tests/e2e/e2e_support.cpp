#include "e2e_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

std::vector<std::string> EmulatorPrefix() {
    std::vector<std::string> words;
    std::istringstream in(K2780_EMULATOR);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

std::vector<std::string> Command(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> command = EmulatorPrefix();
    command.push_back(exe);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/k2780-e2e-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) {
        path_ = buf.data();
    }
}

TempDir::~TempDir() {
    if (path_.empty()) {
        return;
    }
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    return file;
}

// ---------------------------------------------------------------------------
// Process

Process::Process(const std::vector<std::string>& command, const std::string& scenario_path) {
    // The child's argument and environment arrays.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; e++) {
        if (strncmp(*e, "K2780_SIM=", 10) != 0) {
            env_text.emplace_back(*e);
        }
    }
    if (!scenario_path.empty()) {
        env_text.push_back("K2780_SIM=" + scenario_path);
    }
    std::vector<char*> envp;
    for (std::string& s : env_text) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = command;
    std::vector<char*> argv;
    for (std::string& s : argv_text) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    if (argv_text.empty()) {
        error_ = "empty command";
        return;
    }

    // posix_spawn rather than fork: a forked child of a program run under
    // qemu-user can hang before it reaches exec, and the spawn also reports
    // a failed exec as its result.
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that Kill reaches whatever it starts; the
    // default action for SIGPIPE, whatever the test runner set.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        error_ = "cannot run " + argv_text[0] + ": " + strerror(rc);
        return;
    }
    pid_ = pid;
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        Kill();
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
    }
    if (err_fd_ >= 0) {
        close(err_fd_);
    }
}

bool Process::Pump(int timeout_ms) {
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
    int ready = poll(fds, count, timeout_ms);
    if (ready <= 0) {
        return true;
    }
    char buf[65536];
    for (int i = 0; i < count; i++) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        bool is_out = fds[i].fd == out_fd_;
        if (n <= 0) {
            close(fds[i].fd);
            (is_out ? out_fd_ : err_fd_) = -1;
            continue;
        }
        (is_out ? out_buf_ : err_text_).append(buf, static_cast<size_t>(n));
    }
    return true;
}

static int MsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1000));
}

bool Process::NextLine(std::string* line, Clock::time_point deadline) {
    for (;;) {
        size_t nl = out_buf_.find('\n', out_pos_);
        if (nl != std::string::npos) {
            line->assign(out_buf_, out_pos_, nl - out_pos_);
            out_pos_ = nl + 1;
            // Keep the buffer small on long runs.
            if (out_pos_ > (1u << 20)) {
                out_buf_.erase(0, out_pos_);
                out_pos_ = 0;
            }
            return true;
        }
        if (out_fd_ < 0 || Clock::now() >= deadline) {
            return false;
        }
        Pump(MsUntil(deadline));
    }
}

void Process::ReadToEnd(const std::function<void(const std::string&)>& on_line,
                        Clock::time_point deadline) {
    std::string line;
    while (NextLine(&line, deadline)) {
        on_line(line);
    }
}

std::string Process::UnreadOutput(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    do {
        Pump(MsUntil(deadline));
    } while (Clock::now() < deadline && out_fd_ >= 0);
    return out_buf_.substr(out_pos_);
}

std::string Process::UnterminatedTail() const {
    if (out_fd_ >= 0) {
        return {};
    }
    size_t nl = out_buf_.rfind('\n');
    size_t from = nl == std::string::npos ? out_pos_ : std::max(out_pos_, nl + 1);
    return out_buf_.substr(from);
}

void Process::Reap(int status) {
    reaped_ = true;
    if (WIFEXITED(status)) {
        exit_status_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit_status_ = 128 + WTERMSIG(status);
    }
}

bool Process::Running() {
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        Reap(status);
        return false;
    }
    return r == 0;
}

int Process::Wait(Clock::time_point deadline) {
    while (!reaped_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            Reap(status);
            break;
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (Clock::now() >= deadline) {
            return -1;
        }
        // Drain the pipes so that the child never blocks on them; once both
        // are closed, poll the exit status every few milliseconds.
        if (!Pump(std::min(MsUntil(deadline), 20))) {
            usleep(2000);
        }
    }
    // Whatever is still in the pipes after the end.
    while (Pump(MsUntil(deadline))) {
        if (Clock::now() >= deadline) {
            break;
        }
    }
    return exit_status_;
}

void Process::Kill() {
    if (pid_ <= 0 || reaped_) {
        return;
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Reap(status);
}

long Process::CpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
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

RunResult RunToEnd(const std::vector<std::string>& command, const std::string& scenario_path) {
    RunResult result;
    Process p(command, scenario_path);
    if (!p.started()) {
        result.err = p.error();
        return result;
    }
    const auto deadline = DeadlineIn();
    p.ReadToEnd([&](const std::string& line) { result.lines.push_back(line); }, deadline);
    result.status = p.Wait(deadline);
    result.tail = p.UnterminatedTail();
    result.err = p.stderr_text();
    return result;
}

std::map<std::string, std::string> SimSummary(const std::string& err) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("sim: end=", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(5));
        std::string word;
        while (words >> word) {
            size_t eq = word.find('=');
            if (eq != std::string::npos) {
                fields[word.substr(0, eq)] = word.substr(eq + 1);
            }
        }
    }
    return fields;
}

// ---------------------------------------------------------------------------
// Line formats

namespace {

struct Format {
    const char* name;
    LineRole role;
    std::regex pattern;
};

#define HEX "0x[0-9A-F]{2}"

const std::vector<Format>& Formats() {
    static const std::vector<Format> formats = {
        // Bus trace.
        {"register write", LineRole::kBoth,
         std::regex("Sending data over SPI:Reg=0x[0-3][0-9A-F],Vaule=" HEX ",Send Finish")},
        {"FIFO length write", LineRole::kBoth,
         std::regex("Sending data over SPI:Reg=0x03,Vaule=" HEX "," HEX ",Send Finish")},
        {"identity write", LineRole::kBoth,
         std::regex("Sending data over SPI:Reg=0x06,Vaule=" HEX "(," HEX "){7},ID Send Finish")},
        {"register read", LineRole::kBoth, std::regex("Read Address:0x[4-7][0-9A-F],Value:" HEX)},
        {"strobe", LineRole::kBoth, std::regex("Send CMD:0x[A-F]0")},
        {"identity read", LineRole::kBoth, std::regex("Read ID Code=(" HEX " ){8}")},
        // Bring-up and configuration messages.
        {"config start", LineRole::kBoth, std::regex("Load Config Start")},
        {"config finish", LineRole::kBoth, std::regex("Load Config Finish")},
        {"identity failure", LineRole::kBoth, std::regex("ID Check Fail")},
        // Start-up failures.
        {"library failure", LineRole::kBoth, std::regex("BCM2835 初始化失敗！")},
        {"SPI failure", LineRole::kBoth, std::regex("bcm2835_SPI_啟動失敗")},
        // Receiver.
        {"RX init", LineRole::kReceiver, std::regex("RX_RF Init Finish")},
        {"RX GIO", LineRole::kReceiver, std::regex("RX_GIO1,2&CKO Setup Finish")},
        {"RX FIFO", LineRole::kReceiver, std::regex("RX_FIFO Len & channel Setup Finish")},
        {"RX receiving", LineRole::kReceiver, std::regex("Receiving Rx Data")},
        {"RX byte", LineRole::kReceiver, std::regex("Received Data:" HEX)},
        {"RX packet", LineRole::kReceiver, std::regex("Finish RX (0|[1-9][0-9]{0,4}) Data Packet")},
        // Transmitter.
        {"TX init", LineRole::kTransmitter, std::regex("TX_RF Init Finish")},
        {"TX GIO", LineRole::kTransmitter, std::regex("TX_GIO1,2&CKO Setup Finish")},
        {"TX FIFO", LineRole::kTransmitter, std::regex("TX_FIFO Len & channel Setup Finish")},
        {"TX loaded", LineRole::kTransmitter, std::regex("write data to TXBuf Finish")},
        {"TX sending", LineRole::kTransmitter, std::regex("TX Data Sending")},
        {"TX packet", LineRole::kTransmitter, std::regex("Finish TX 1 Data packet")},
    };
    return formats;
}

#undef HEX

} // namespace

const char* LineFormat(const std::string& line, LineRole* role) {
    for (const Format& f : Formats()) {
        if (std::regex_match(line, f.pattern)) {
            if (role != nullptr) {
                *role = f.role;
            }
            return f.name;
        }
    }
    return nullptr;
}

bool IsTraceLine(const std::string& line) {
    static const char* const prefixes[] = {
        "Sending data over SPI:", "Read Address:", "Send CMD:", "Read ID Code=", "Received Data:"};
    for (const char* p : prefixes) {
        if (line.rfind(p, 0) == 0) {
            return true;
        }
    }
    return false;
}

const std::vector<uint8_t>& Pn9() {
    static const std::vector<uint8_t> pattern = [] {
        std::vector<int> bits(512, 0);
        for (int n = 0; n < 9; n++) {
            bits[n] = 1;
        }
        for (int n = 0; n + 9 < 511; n++) {
            bits[n + 9] = bits[n] ^ bits[n + 4];
        }
        std::vector<uint8_t> bytes(64, 0);
        for (int n = 0; n < 512; n++) {
            bytes[n / 8] = static_cast<uint8_t>(bytes[n / 8] | (bits[n] << (7 - n % 8)));
        }
        return bytes;
    }();
    return pattern;
}

int BitsDiffering(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int count = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        count += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    }
    return count;
}

const Role& Receiver() {
    static const Role role{"receiver", K2780_RX_SIM,        "RX_",
                           false,      LineRole::kReceiver, LineRole::kTransmitter};
    return role;
}

const Role& Transmitter() {
    static const Role role{"transmitter", K2780_TX_SIM,           "TX_",
                           true,          LineRole::kTransmitter, LineRole::kReceiver};
    return role;
}

std::vector<std::string> BringUpMessages(const Role& role) {
    const std::string p = role.prefix;
    return {"Load Config Start", "Load Config Finish", p + "RF Init Finish",
            p + "GIO1,2&CKO Setup Finish", p + "FIFO Len & channel Setup Finish"};
}

const char kLvrHealthy[] = "Read Address:0x67,Value:0x80";
const char kLvrReset[] = "Read Address:0x67,Value:0xFF";

} // namespace e2e

namespace e2e {

testing::AssertionResult AllLinesKnown(const std::vector<std::string>& lines, const Role& role) {
    int bad = 0;
    testing::AssertionResult result = testing::AssertionFailure();
    for (size_t i = 0; i < lines.size(); i++) {
        LineRole line_role = LineRole::kBoth;
        const char* format = LineFormat(lines[i], &line_role);
        if (format != nullptr && line_role != role.other_lines) {
            continue;
        }
        if (bad++ < 10) {
            result << "\n  line " << i + 1 << ": \"" << lines[i] << "\""
                   << (format ? " belongs to the other role" : " is of no known format");
        }
    }
    if (bad == 0) {
        return testing::AssertionSuccess();
    }
    return result << "\n  " << bad << " bad line(s) of " << lines.size() << " in the " << role.name
                  << "'s output";
}

std::vector<std::string> Milestones(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (!IsTraceLine(line) || line.rfind("Read Address:0x67,", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

std::vector<std::string> ExpectedMilestones(const Role& role, int packets,
                                            const std::set<int>& resets) {
    const std::vector<std::string> bring_up = BringUpMessages(role);
    std::vector<std::string> out = bring_up;
    unsigned count = 0;
    for (int p = 1; p <= packets; p++) {
        if (role.transmitter) {
            out.push_back("write data to TXBuf Finish");
        }
        if (resets.count(p) != 0) {
            out.push_back(kLvrReset);
            out.insert(out.end(), bring_up.begin(), bring_up.end());
            count = 0;
            if (role.transmitter) {
                out.push_back("write data to TXBuf Finish");
            }
        }
        out.push_back(kLvrHealthy);
        if (role.transmitter) {
            out.push_back("TX Data Sending");
            out.push_back("Finish TX 1 Data packet");
        } else {
            count = (count + 1) & 0xFFFFu;
            out.push_back("Receiving Rx Data");
            out.push_back("Finish RX " + std::to_string(count) + " Data Packet");
        }
    }
    // The receiver's next pass begins with its reset check before the strobe
    // that ends the run; the transmitter's with the strobe of the FIFO load.
    if (!role.transmitter) {
        out.push_back(kLvrHealthy);
    }
    return out;
}

} // namespace e2e

namespace e2e {

testing::AssertionResult SameLines(const std::vector<std::string>& expected,
                                   const std::vector<std::string>& actual) {
    size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) {
        i++;
    }
    if (i == expected.size() && i == actual.size()) {
        return testing::AssertionSuccess();
    }
    auto at = [](const std::vector<std::string>& v, size_t k) {
        return k < v.size() ? "\"" + v[k] + "\"" : std::string("(no more lines)");
    };
    testing::AssertionResult result = testing::AssertionFailure();
    result << expected.size() << " lines expected, " << actual.size() << " seen; line " << i + 1
           << " differs:\n  expected " << at(expected, i) << "\n  seen     " << at(actual, i);
    if (i > 0) {
        result << "\n  after    \"" << expected[i - 1] << "\"";
    }
    return result;
}

} // namespace e2e
