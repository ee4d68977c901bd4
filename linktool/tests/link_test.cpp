// k2780-link against real OpenSSH servers on the loopback address: two
// "Pis", each an sshd of the test's own (its host key, the test's client key
// authorised, a PATH with a stand-in sudo and dpkg-query), running the
// real-library programs on virtual Pis joined by one simulated air.
#include <arpa/inet.h>
#include <dirent.h>
#include <filesystem>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/process.h"
#include "host/sim_summary.h"
#include "host/temp_dir.h"

namespace {

using k2780host::Clock;
using k2780host::read_file;
using k2780host::TempDir;

// A run of the tool here takes some 20 s (the ssh connections, two virtual
// Pis); a fault shows within these limits instead of stalling the suite.
constexpr std::chrono::seconds kToolLimit{60};
constexpr std::chrono::seconds kMessageLimit{30};

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

bool port_open(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

void write_exec(const std::string& path, const std::string& text) {
    ASSERT_TRUE(k2780host::write_file(path, text));
    chmod(path.c_str(), 0755);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A value of a KEY=VALUE state file.
std::string state_value(const std::string& path, const std::string& key) {
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size() + 1, key + "=") == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

timespec mtime(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtim;
}

bool not_after(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr || pid <= 0) {
        if (proc != nullptr) {
            closedir(proc);
        }
        return out;
    }
    while (const dirent* e = readdir(proc)) {
        const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        if (ppid == pid) {
            out.push_back(static_cast<pid_t>(atol(e->d_name)));
        }
    }
    closedir(proc);
    return out;
}

// The start time of a process (field 22 of its stat), empty when it has gone.
std::string start_time(long pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return "";
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; i++) {
    }
    return field;
}

// Ends the programs the run directories under dir record (ROLE.pid, with
// ROLE.started), by pid.
void end_remote_programs(const std::string& dir) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        if (path.size() < 4 || path.compare(path.size() - 4, 4, ".pid") != 0) {
            continue;
        }
        const long pid = atol(read_file(path).c_str());
        std::string started = read_file(path.substr(0, path.size() - 4) + ".started");
        while (!started.empty() && started.back() == '\n') {
            started.pop_back();
        }
        if (pid > 0 && !started.empty() && start_time(pid) == started) {
            kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
}

// One "Pi": an OpenSSH server of its own on a free loopback port.
class Pi {
  public:
    Pi(const std::string& dir, const std::string& name, const std::string& client_pub)
        : dir_(dir + "/" + name), name_(name) {
        mkdir(dir_.c_str(), 0755);
        mkdir((dir_ + "/bin").c_str(), 0755);
        port_ = free_port();
        const auto keygen = k2780host::run(
            k2780host::system_program(K2780_SSH_KEYGEN, {"-q", "-t", "ed25519", "-N", "", "-C",
                                                         name, "-f", dir_ + "/host_key"}));
        EXPECT_EQ(keygen.status, 0) << keygen.err;
        // The programs' stand-ins: sudo without a password, the package.
        // sudo asks for a password while the file sudo-asks is there.
        write_exec(dir_ + "/bin/sudo", "#!/bin/sh\n[ ! -e " + dir_ +
                                           "/sudo-asks ] || { echo 'sudo: a password is "
                                           "required' >&2; exit 1; }\n[ \"$1\" != -n ] || "
                                           "shift\nexec \"$@\"\n");
        write_exec(dir_ + "/bin/dpkg-query",
                   "#!/bin/sh\nf=" + dir_ +
                       "/version\n[ -s \"$f\" ] || { echo \"dpkg-query: no packages found "
                       "matching k2780-linktest\" >&2; exit 1; }\nprintf 'ii |%s' \"$(cat "
                       "\"$f\")\"\n");
        set_version("0.2.0");
        k2780host::write_file(dir_ + "/authorized_keys",
                              "environment=\"PATH=" + dir_ +
                                  "/bin:/usr/local/bin:/usr/bin:/bin\" " + client_pub);
        k2780host::write_file(dir_ + "/sshd_config",
                              "Port " + std::to_string(port_) +
                                  "\nListenAddress 127.0.0.1\nHostKey " + dir_ +
                                  "/host_key\nPidFile none\nUsePAM no\nStrictModes no\n"
                                  "PermitRootLogin yes\nPasswordAuthentication no\n"
                                  "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                  "AuthorizedKeysFile " +
                                  dir_ +
                                  "/authorized_keys\nPermitUserEnvironment yes\n"
                                  "AllowTcpForwarding no\nX11Forwarding no\nPrintMotd no\n"
                                  "LogLevel ERROR\n");
    }
    ~Pi() {
        stop();
    }

    void start() {
        k2780host::Command c;
        struct stat privsep {};
        const bool has_privsep = stat("/run/sshd", &privsep) == 0 && S_ISDIR(privsep.st_mode);
        if (geteuid() == 0 && !has_privsep) {
            // As root sshd wants its privilege separation directory; where the
            // machine has none, in a mount namespace of its own on a tmpfs, so
            // that nothing of the machine changes.
            c = k2780host::system_program(
                "unshare", {"--mount", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs -o mode=755 k2780-sshd /run && mkdir -m 755 /run/sshd "
                            "&& exec \"$0\" -D -e -f \"$1\"",
                            K2780_SSHD, dir_ + "/sshd_config"});
        } else {
            c = k2780host::system_program(K2780_SSHD, {"-D", "-e", "-f", dir_ + "/sshd_config"});
        }
        c.out = k2780host::Stream::null();
        c.err = k2780host::Stream::file(dir_ + "/sshd.err");
        sshd_ = std::make_unique<k2780host::Process>(c);
        ASSERT_TRUE(sshd_->started()) << sshd_->error();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!port_open(port_) && Clock::now() < deadline && sshd_->running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(port_open(port_)) << read_file(dir_ + "/sshd.err");
    }
    // The server ends (by its pid): no new connection gets through.
    void stop() {
        if (sshd_ && sshd_->running()) {
            sshd_->signal(SIGTERM);
            sshd_->wait(Clock::now() + std::chrono::seconds(5));
        }
        sshd_.reset();
    }

    // The connection cut: the server ends, and so does every connection it
    // serves (its children, by pid), the tool's shared one among them.
    void cut() {
        // Found first: once the server has ended, they are no longer its children.
        const std::vector<pid_t> connections = children_of(sshd_ ? sshd_->pid() : -1);
        stop();
        for (pid_t child : connections) {
            kill(child, SIGTERM);
        }
    }

    void set_sudo_asks(bool asks) {
        if (asks) {
            k2780host::write_file(dir_ + "/sudo-asks", "");
        } else {
            unlink((dir_ + "/sudo-asks").c_str());
        }
    }
    void set_version(const std::string& v) {
        k2780host::write_file(dir_ + "/version", v);
    }
    std::string known_host() const {
        std::string key = read_file(dir_ + "/host_key.pub");
        return "[127.0.0.1]:" + std::to_string(port_) + " " + key;
    }
    const std::string& name() const {
        return name_;
    }
    int port() const {
        return port_;
    }

  private:
    std::string dir_, name_;
    int port_ = -1;
    std::unique_ptr<k2780host::Process> sshd_;
};

struct ToolRun {
    int status = -1;
    std::string err;
};

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok()) << dir_.error();
        // To look at a run afterwards: its messages, report and run directories.
        if (getenv("K2780_LINK_TEST_KEEP") != nullptr) {
            dir_.keep();
            fprintf(stderr, "kept %s\n", dir_.path().c_str());
        }
        ASSERT_TRUE(air_dir_.ok()) << air_dir_.error();
        // As root each program runs as a user of its own: the air is where
        // every user may bind it (each side's socket as open as the directory).
        if (geteuid() == 0) {
            ASSERT_EQ(chmod(air_dir_.path().c_str(), 01777), 0);
        }
        const auto keygen = k2780host::run(k2780host::system_program(
            K2780_SSH_KEYGEN, {"-q", "-t", "ed25519", "-N", "", "-f", dir_.file("client_key")}));
        ASSERT_EQ(keygen.status, 0) << keygen.err;
        const std::string pub = read_file(dir_.file("client_key.pub"));
        rx_ = std::make_unique<Pi>(dir_.path(), "rx-pi", pub);
        tx_ = std::make_unique<Pi>(dir_.path(), "tx-pi", pub);
        rx_->start();
        tx_->start();
        k2780host::write_file(dir_.file("known_hosts"), rx_->known_host() + tx_->known_host());
        const passwd* me = getpwuid(geteuid());
        ASSERT_NE(me, nullptr);
        std::string config;
        for (const Pi* pi : {rx_.get(), tx_.get()}) {
            config += "Host " + pi->name() + "\n  HostName 127.0.0.1\n  Port " +
                      std::to_string(pi->port()) + "\n";
        }
        config += "Host nowhere-pi\n  HostName 127.0.0.1\n  Port " + std::to_string(free_port()) +
                  "\nHost *\n  User " + me->pw_name + "\n  IdentityFile " +
                  dir_.file("client_key") + "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                  dir_.file("known_hosts") + "\n  StrictHostKeyChecking yes\n  LogLevel ERROR\n";
        k2780host::write_file(dir_.file("ssh_config"), config);
        k2780host::write_file(dir_.file("spidev0.0"), "");
        scenario("rx.scn", "");
        scenario("tx.scn", "");
    }

    // A side's scenario on the shared air, with lines of the test's own.
    // The tool runs for wall-clock time, as on real Pis: the virtual Pis
    // keep to it (pace = real).
    void scenario(const std::string& name, const std::string& more) {
        k2780host::write_file(dir_.file(name),
                              "air = " + air_dir_.path() +
                                  "/air\npace = real\nend.packets = 0\nend.seconds = 60\n" + more);
    }

    // The programs on the virtual Pis: the build's, or a package's
    // (K2780_LINK_RX_PROGRAM, K2780_LINK_TX_PROGRAM: linktool/test-package.sh).
    static std::string program(const char* variable, const char* built) {
        const char* given = getenv(variable);
        return given != nullptr && *given != '\0' ? given : built;
    }

    std::vector<std::string> args(std::vector<std::string> more) const {
        std::vector<std::string> a = {
            "--ssh-option",
            "-F" + dir_.file("ssh_config"),
            "--remote-dir",
            dir_.file("remote"),
            "--spi-device",
            dir_.file("spidev0.0"),
            "--interval",
            "0.2",
            "--bringup-seconds",
            "20",
            "--rx-command",
            std::string("env K2780_SIM=") + dir_.file("rx.scn") + " " + K2780_VPI_LAUNCHER + " " +
                program("K2780_LINK_RX_PROGRAM", K2780_RX_HW),
            "--tx-command",
            std::string("env K2780_SIM=") + dir_.file("tx.scn") + " " + K2780_VPI_LAUNCHER + " " +
                program("K2780_LINK_TX_PROGRAM", K2780_TX_HW)};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    k2780host::Command tool(const std::vector<std::string>& a) const {
        k2780host::Command c = k2780host::program(K2780_LINK, a);
        c.out = k2780host::Stream::null();
        c.err = k2780host::Stream::file(dir_.file("tool.err"));
        return c;
    }

    ToolRun run_tool(const std::vector<std::string>& a) const {
        const auto r = k2780host::run(tool(a), kToolLimit);
        return {r.status, read_file(dir_.file("tool.err"))};
    }

    // Waits until the tool's messages hold text.
    bool await_message(k2780host::Process& p, const std::string& text) const {
        const auto deadline = Clock::now() + kMessageLimit;
        while (Clock::now() < deadline && p.running()) {
            if (contains(read_file(dir_.file("tool.err")), text)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string out() const {
        return dir_.file("out");
    }
    std::string pair_file(int pair, const std::string& name) const {
        return out() + "/pair-" + std::to_string(pair) + "/" + name;
    }
    // A file of a pair's run directory on its Pi.
    std::string remote_file(int pair, const std::string& role, const std::string& name) const {
        return state_value(pair_file(pair, "state"), role + "_dir") + "/" + name;
    }
    nlohmann::json summary(int pair) const {
        return nlohmann::json::parse(read_file(pair_file(pair, "summary.json")), nullptr, false);
    }

    // The transmitter ended before the receiver, and the receiver read what
    // it heard to the end.
    void expect_stopped_in_order(int pair, const std::string& err) const {
        EXPECT_TRUE(not_after(mtime(remote_file(pair, "tx", "tx.status")),
                              mtime(remote_file(pair, "rx", "rx.status"))));
        const std::size_t tx_stop = err.find("stopping the transmitter");
        const std::size_t rx_stop = err.find("stopping the receiver");
        EXPECT_NE(tx_stop, std::string::npos) << err;
        EXPECT_LT(tx_stop, rx_stop) << err;
        // Both logs came back whole: their own simulation summaries name the
        // signal that ended them.
        EXPECT_TRUE(contains(read_file(pair_file(pair, "rx.err")), "end=signal"))
            << read_file(pair_file(pair, "rx.err"));
        EXPECT_TRUE(contains(read_file(pair_file(pair, "tx.err")), "end=signal"))
            << read_file(pair_file(pair, "tx.err"));
    }

    // What a run left running on the "Pis" ends with the test, failed or
    // not: each program by the pid its run directory recorded, when that
    // pid still is the process started there.
    void TearDown() override {
        end_remote_programs(dir_.file("remote"));
    }

    TempDir dir_{"k2780-link-test"};
    TempDir air_dir_{"k2780-link-air"};
    std::unique_ptr<Pi> rx_, tx_;
};

TEST_F(LinkTest, AHealthyRunAndANoisyOneEachWithTheirVerdict) {
    struct Case {
        const char* channel;
        int status;
        const char* verdict;
    };
    const Case cases[] = {{"", 0, "passed"}, {"channel.ber = 2e-2\n", 1, "failed"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.verdict);
        k2780host::run(k2780host::system_program("rm", {"-rf", out()}));
        scenario("rx.scn", k.channel);
        const ToolRun r = run_tool(
            args({"--rx", "rx-pi", "--tx", "tx-pi", "--seconds", "1.5", "--max-ber", "1e-3",
                  "--min-packets", "20", "--label", "board 07, 3 m", "--out", out()}));
        EXPECT_EQ(r.status, k.status) << r.err;
        // The checks, then the receiver up before the transmitter starts.
        EXPECT_TRUE(contains(r.err, "rx-pi (receiver): k2780-linktest 0.2.0, SPI enabled"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "needs about")) << r.err;
        const std::size_t listening = r.err.find("rx-pi (receiver): waiting for packets");
        const std::size_t tx_start = r.err.find("tx-pi (transmitter): started");
        EXPECT_NE(listening, std::string::npos) << r.err;
        EXPECT_LT(listening, tx_start) << r.err;
        EXPECT_TRUE(contains(r.err, " | read ")) << r.err;
        expect_stopped_in_order(1, r.err);

        const std::string report = read_file(out() + "/report.txt");
        EXPECT_TRUE(contains(report, "label:    board 07, 3 m")) << report;
        // k2780-logstat's own summary names the board and the compressed log it read.
        EXPECT_TRUE(contains(report, "label      board 07, 3 m")) << report;
        EXPECT_TRUE(contains(report, "rx.log.gz")) << report;
        EXPECT_TRUE(contains(report, "limits:   --max-ber 1e-3 --min-packets 20")) << report;
        EXPECT_TRUE(contains(report, std::string("verdict:  ") + k.verdict)) << report;
        for (const char* f : {"rx.log.gz", "tx.log.gz", "summary.txt", "page.html"}) {
            EXPECT_EQ(access(pair_file(1, f).c_str(), F_OK), 0) << f;
        }
        const nlohmann::json j = summary(1);
        ASSERT_TRUE(j.is_object());
        const double sent = j["transmitter"]["packets_sent"].get<double>();
        EXPECT_GE(sent, 20);
        EXPECT_GT(j["packets"].get<double>(), 0);
        EXPECT_LE(j["packets"].get<double>(), sent);
        // The compressed log is the receiver's own, with the packets it read. Where
        // it ends depends on what the receiver was doing when it was stopped: in
        // the wait for a packet, or reading one (it then ends before the next
        // receive strobe).
        const auto zcat =
            k2780host::run(k2780host::system_program("gzip", {"-dc", pair_file(1, "rx.log.gz")}));
        EXPECT_EQ(zcat.status, 0);
        const auto has_line = [&zcat](const std::string& prefix) {
            return std::any_of(zcat.lines.begin(), zcat.lines.end(),
                               [&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        };
        EXPECT_TRUE(has_line("RX_RF Init Finish"));
        EXPECT_TRUE(has_line("Finish RX 1 Data Packet"));
        EXPECT_FALSE(has_line("TX_RF Init Finish"));
        if (k.status != 0) {
            continue;
        }
        // The rehearsal on this PC writes a report of the same form.
        const std::string rehearsal = dir_.file("rehearsal");
        // The same programs as the Pis' (a package's, when given).
        const ToolRun v =
            run_tool({"--rx", "virtual:" + program("K2780_LINK_RX_PROGRAM", K2780_RX_HW), "--tx",
                      "virtual:" + program("K2780_LINK_TX_PROGRAM", K2780_TX_HW), "--seconds",
                      "1.5", "--max-ber", "1e-3", "--min-packets", "20", "--label", "board 07, 3 m",
                      "--out", rehearsal});
        EXPECT_EQ(v.status, 0) << v.err;
        const std::string again = read_file(rehearsal + "/report.txt");
        auto form = [](const std::string& text) {
            // The header's keys and the table's head, not their values.
            std::vector<std::string> keys;
            for (const std::string& line : k2780host::split_lines(text)) {
                const std::size_t colon = line.find(':');
                if (line.rfind("pair  ", 0) == 0) {
                    keys.push_back(line);
                } else if (colon != std::string::npos && colon < 10 && line.find(' ') > colon) {
                    keys.push_back(line.substr(0, colon));
                }
            }
            return keys;
        };
        EXPECT_EQ(form(again), form(report)) << again << "\n" << report;
        for (const char* f : {"rx.log.gz", "tx.log.gz", "rx.err", "tx.err", "summary.txt",
                              "summary.json", "page.html", "junit.xml", "check.txt", "state"}) {
            EXPECT_EQ(access(pair_file(1, f).c_str(), F_OK), 0) << f;
            EXPECT_EQ(access((rehearsal + "/pair-1/" + f).c_str(), F_OK), 0) << f;
        }
    }
}

TEST_F(LinkTest, AReceiverWhoseBringUpFailsStopsTheRunBeforeTheTransmitter) {
    scenario("rx.scn", "id = flip 0\n");
    const ToolRun r =
        run_tool(args({"--rx", "rx-pi", "--tx", "tx-pi", "--seconds", "5", "--out", out()}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "rx-pi (receiver): the bring-up failed: the identity check failed"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "the transmitter is not started")) << r.err;
    // logstat's diagnosis, shown and kept.
    EXPECT_TRUE(contains(r.err, "k2780-logstat's diagnosis of the receiver's log")) << r.err;
    EXPECT_TRUE(contains(r.err, "identity check failed: wrote")) << r.err;
    EXPECT_FALSE(contains(r.err, "(transmitter): started")) << r.err;
    EXPECT_NE(access(remote_file(1, "tx", "tx.pid").c_str(), F_OK), 0);
    EXPECT_NE(access(remote_file(1, "tx", "tx.log").c_str(), F_OK), 0);
    EXPECT_TRUE(contains(read_file(out() + "/report.txt"), "the receiver's bring-up failed"));
    EXPECT_EQ(access(pair_file(1, "rx.log.gz").c_str(), F_OK), 0);
}

TEST_F(LinkTest, ATransmitterWhoseBringUpFailsIsStoppedBeforeTheReceiver) {
    scenario("tx.scn", "id = flip 0\n");
    const ToolRun r =
        run_tool(args({"--rx", "rx-pi", "--tx", "tx-pi", "--seconds", "5", "--out", out()}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(
        contains(r.err, "tx-pi (transmitter): the bring-up failed: the identity check failed"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "k2780-logstat's diagnosis of the transmitter's log")) << r.err;
    EXPECT_TRUE(contains(r.err, "identity check failed: wrote")) << r.err;
    EXPECT_FALSE(contains(r.err, "(transmitter): sending")) << r.err;
    EXPECT_TRUE(not_after(mtime(remote_file(1, "tx", "tx.status")),
                          mtime(remote_file(1, "rx", "rx.status"))));
    EXPECT_TRUE(contains(read_file(out() + "/report.txt"), "the transmitter's bring-up failed"));
    for (const char* f : {"rx.log.gz", "tx.log.gz"}) {
        EXPECT_EQ(access(pair_file(1, f).c_str(), F_OK), 0) << f;
    }
}

TEST_F(LinkTest, ARunWhoseConnectionDroppedIsFinishedFromItsDirectory) {
    // Two pairs: the drop in the first leaves the second not run, until the finish.
    k2780host::Process p(tool(args({"--pair", "rx-pi", "tx-pi", "--pair", "tx-pi", "rx-pi",
                                    "--seconds", "4", "--out", out()})));
    ASSERT_TRUE(await_message(p, "(transmitter): sending")) << read_file(dir_.file("tool.err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rx_->cut();
    const int status = p.wait(Clock::now() + kToolLimit);
    std::string err = read_file(dir_.file("tool.err"));
    EXPECT_EQ(status, 2) << err;
    EXPECT_TRUE(contains(err, "lost the connection to rx-pi (receiver)")) << err;
    // However the cut falls against the end of the run (a look, or the stop,
    // finds the connection gone), the transmitter is stopped first.
    EXPECT_TRUE(contains(err, "tx-pi (transmitter): stopping the transmitter")) << err;
    EXPECT_TRUE(contains(err, "k2780-link --finish " + out())) << err;
    // The receiver goes on without the connection.
    EXPECT_NE(access(remote_file(1, "rx", "rx.log").c_str(), F_OK), -1);
    EXPECT_NE(access(remote_file(1, "rx", "rx.status").c_str(), F_OK), 0);
    EXPECT_TRUE(contains(read_file(out() + "/report.txt"),
                         "== pair 2: receiver tx-pi, transmitter rx-pi: not run"));

    // The run's settings (the remote directory, the commands, the intervals)
    // come from its directory: only the ssh options are given again.
    rx_->start();
    const ToolRun f = run_tool({"--ssh-option", "-F" + dir_.file("ssh_config"), "--finish", out()});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_TRUE(contains(read_file(pair_file(1, "rx.err")), "end=signal"));
    const std::string report = read_file(out() + "/report.txt");
    EXPECT_TRUE(contains(report, "finished from its directory")) << report;
    EXPECT_TRUE(contains(report, "== pair 2: receiver tx-pi, transmitter rx-pi: passed")) << report;
    // The second pair started only once the first had been stopped.
    EXPECT_TRUE(
        not_after(mtime(remote_file(1, "rx", "rx.status")), mtime(remote_file(2, "rx", "rx.pid"))));
    for (int pair : {1, 2}) {
        const nlohmann::json j = summary(pair);
        ASSERT_TRUE(j.is_object()) << pair;
        EXPECT_GT(j["packets"].get<double>(), 0) << pair;
    }
}

TEST_F(LinkTest, CtrlCStopsTheTransmitterFirstAndWritesTheReport) {
    k2780host::Process p(tool(args({"--rx", "rx-pi", "--tx", "tx-pi", "--seconds", "60", "--out",
                                    out(), "--max-ber", "1e-3"})));
    ASSERT_TRUE(await_message(p, "(transmitter): sending")) << read_file(dir_.file("tool.err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(p.pid(), SIGINT);
    const int status = p.wait(Clock::now() + kToolLimit);
    const std::string err = read_file(dir_.file("tool.err"));
    EXPECT_EQ(status, 2) << err;
    expect_stopped_in_order(1, err);
    const std::string report = read_file(out() + "/report.txt");
    EXPECT_TRUE(contains(report, "interrupted after")) << report;
    EXPECT_TRUE(contains(err, " | read ")) << err;
    EXPECT_TRUE(summary(1).is_object());
}

// A second Ctrl-C leaves at once, the programs left running on the Pis
// for a finish, and nothing of the run's on this machine.
TEST_F(LinkTest, ASecondCtrlCLeavesAtOnceAndNothingHere) {
    // Short: the connections' control sockets go there.
    TempDir tmp_dir("k2l");
    ASSERT_TRUE(tmp_dir.ok());
    const std::string tmp = tmp_dir.path();
    k2780host::Command c =
        tool(args({"--rx", "rx-pi", "--tx", "tx-pi", "--seconds", "60", "--out", out()}));
    c.env = {{"TMPDIR", tmp}};
    k2780host::Process p(c);
    ASSERT_TRUE(await_message(p, "(transmitter): sending")) << read_file(dir_.file("tool.err"));
    kill(p.pid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(p.pid(), SIGINT);
    EXPECT_EQ(p.wait(Clock::now() + std::chrono::seconds(10)), 2);
    const std::string err = read_file(dir_.file("tool.err"));
    EXPECT_TRUE(contains(err, "interrupted again")) << err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << err;
}

TEST_F(LinkTest, TwoPairsRunOneAfterTheOther) {
    const ToolRun r = run_tool(args({"--pair", "rx-pi", "tx-pi", "--pair", "tx-pi", "rx-pi",
                                     "--seconds", "1", "--max-ber", "1e-3", "--out", out()}));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string report = read_file(out() + "/report.txt");
    EXPECT_TRUE(contains(report, "== pair 1: receiver rx-pi, transmitter tx-pi: passed")) << report;
    EXPECT_TRUE(contains(report, "== pair 2: receiver tx-pi, transmitter rx-pi: passed")) << report;
    // Never at once: the second receiver starts after the first has ended.
    EXPECT_TRUE(
        not_after(mtime(remote_file(1, "rx", "rx.status")), mtime(remote_file(2, "rx", "rx.pid"))));
    EXPECT_LT(report.find("\n1 "), report.find("\n2 ")) << report;
    EXPECT_LT(report.find("\n2 "), report.find("== pair 1")) << report;
}

// One transmitter and several receivers, as a production test with one
// reference transmitter runs: the receivers start and bring up together,
// the transmitter once they are done; a receiver whose bring-up fails is
// reported with its diagnosis and the others go on; a row, logs and a
// verdict each.
TEST_F(LinkTest, SeveralReceiversRunTogetherEachWithItsOwnVerdict) {
    Pi third(dir_.path(), "rx2-pi", read_file(dir_.file("client_key.pub")));
    third.start();
    k2780host::write_file(dir_.file("known_hosts"),
                          read_file(dir_.file("known_hosts")) + third.known_host());
    std::string config = read_file(dir_.file("ssh_config"));
    config.insert(config.find("Host nowhere-pi"), "Host rx2-pi\n  HostName 127.0.0.1\n  Port " +
                                                      std::to_string(third.port()) + "\n");
    k2780host::write_file(dir_.file("ssh_config"), config);
    // Each receiving Pi its own scenario, beside its own sudo: rx-pi on the
    // shared air, rx2-pi alone on one of its own, its identity check failing.
    k2780host::write_file(dir_.file("rx-pi/bin/rx.scn"), read_file(dir_.file("rx.scn")));
    k2780host::write_file(dir_.file("rx2-pi/bin/rx.scn"),
                          "air = " + air_dir_.path() +
                              "/alone\nair.peer = none\npace = real\nend.packets = 0\n"
                              "end.seconds = 60\nid = flip 0\n");
    std::vector<std::string> a =
        args({"--rx", "rx-pi", "--rx", "rx2-pi", "--tx", "tx-pi", "--seconds", "1.5", "--max-ber",
              "1e-3", "--clean-remote", "--out", out()});
    const auto command = std::find(a.begin(), a.end(), "--rx-command");
    ASSERT_NE(command, a.end());
    *(command + 1) = std::string("env K2780_SIM=$(dirname $(command -v sudo))/rx.scn ") +
                     K2780_VPI_LAUNCHER + " " + program("K2780_LINK_RX_PROGRAM", K2780_RX_HW);
    const ToolRun r = run_tool(a);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::size_t up = r.err.find("rx-pi (receiver): waiting for packets");
    const std::size_t failed =
        r.err.find("rx2-pi (receiver): the bring-up failed: the identity check failed");
    const std::size_t tx_start = r.err.find("tx-pi (transmitter): started");
    EXPECT_NE(up, std::string::npos) << r.err;
    EXPECT_NE(failed, std::string::npos) << r.err;
    EXPECT_LT(std::max(up, failed), tx_start) << r.err;
    EXPECT_TRUE(contains(r.err, "k2780-logstat's diagnosis of the receiver's log")) << r.err;

    const std::string report = read_file(out() + "/report.txt");
    EXPECT_TRUE(std::regex_search(report, std::regex("\n1 +rx-pi +tx-pi +passed "))) << report;
    EXPECT_TRUE(std::regex_search(report, std::regex("\n1 +rx2-pi +tx-pi +failed "))) << report;
    EXPECT_TRUE(contains(report, "== pair 1: receiver rx2-pi, transmitter tx-pi: failed\n"))
        << report;
    EXPECT_TRUE(contains(report, "the receiver's bring-up failed: the identity check failed"))
        << report;
    for (const char* f : {"tx.log.gz", "rx-1/rx.log.gz", "rx-2/rx.log.gz", "rx-1/summary.json",
                          "rx-2/rx-bringup.txt"}) {
        EXPECT_EQ(access(pair_file(1, f).c_str(), F_OK), 0) << f;
    }
    const nlohmann::json j =
        nlohmann::json::parse(read_file(pair_file(1, "rx-1/summary.json")), nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_GT(j["packets"].get<double>(), 0);
    EXPECT_LE(j["packets"].get<double>(), j["transmitter"]["packets_sent"].get<double>());
    // --clean-remote: the logs here, the Pis' run directories gone.
    EXPECT_TRUE(contains(r.err, "rx2-pi (receiver): removed its run directory")) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("remote"))) << r.err;
}

TEST_F(LinkTest, APiThatCannotBeUsedIsNamedAndNothingStarts) {
    struct Case {
        std::string rx;
        std::string tx_version; // empty: not installed
        bool tx_sudo_asks;
        bool spi;
        std::string message;
        const char* seconds = "1";
    };
    const Case cases[] = {
        {"nowhere-pi", "0.2.0", false, true, "nowhere-pi (receiver): cannot be reached over ssh: "},
        {"rx-pi", "", false, true,
         "tx-pi (transmitter): the package k2780-linktest is not installed (dpkg-query: no "
         "packages found matching k2780-linktest)"},
        {"rx-pi", "0.1.0", false, true,
         "the Pis hold different versions of k2780-linktest: 0.2.0 on rx-pi, 0.1.0 on tx-pi"},
        {"rx-pi", "0.2.0", true, true, "tx-pi (transmitter): sudo asks for a password"},
        {"rx-pi", "0.2.0", false, false, "rx-pi (receiver): SPI is not enabled (no "},
        // Some 5.5 TB of log, for the longest run taken: more than a disk here holds.
        {"rx-pi", "0.2.0", false, true, "rx-pi (receiver): not enough room: a run of ", "1e7"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        k2780host::run(k2780host::system_program("rm", {"-rf", out(), dir_.file("remote")}));
        tx_->set_version(k.tx_version);
        tx_->set_sudo_asks(k.tx_sudo_asks);
        std::vector<std::string> a =
            args({"--rx", k.rx, "--tx", "tx-pi", "--seconds", k.seconds, "--out", out()});
        if (!k.spi) {
            a.insert(a.end(), {"--spi-device", dir_.file("no-spidev")});
        }
        const ToolRun r = run_tool(a);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, k.message)) << r.err;
        EXPECT_FALSE(contains(r.err, "started")) << r.err;
        EXPECT_TRUE(contains(read_file(out() + "/report.txt"), "trouble"));
    }
}

// The runner's sequence on the sides of this PC, the simulated Pi and the
// virtual Pi, with the same steps, report and exit status as over ssh (the
// LinkTest cases): a healthy run, a noisy one, a receiver whose bring-up
// fails, Ctrl-C; each with the board the run names.
TEST(SidesOnThisPc, EveryKindGoesThroughTheSameSequence) {
    TempDir dir("k2780-link-kinds");
    ASSERT_TRUE(dir.ok());
    k2780host::write_file(dir.file("bad-id.scn"), "id = flip 0\n");
    k2780host::write_file(dir.file("paced.scn"), "pace = real\n");
    struct Case {
        const char* what;
        std::string rx, tx; // after the kind
        int status;
        const char* verdict;
        const char* message;
        bool interrupt = false;
    };
    const Case cases[] = {
        {"healthy", "", "", 0, "passed", "(receiver): waiting for packets"},
        {"noisy", ",ber=2e-2", "", 1, "failed", "(transmitter): sending"},
        {"bring-up fails", ",scenario=" + dir.file("bad-id.scn"), "", 1, "failed",
         "(receiver): the bring-up failed: the identity check failed"},
        {"Ctrl-C", ",scenario=" + dir.file("paced.scn"), ",scenario=" + dir.file("paced.scn"), 2,
         "trouble", "interrupted: stopping the run", true},
    };
    std::map<std::string, double> pi3_turnaround;
    for (const char* kind : {"sim", "virtual"}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(kind) + ", " + k.what);
            const std::string out = dir.file(std::string("out-") + kind + "-" + k.what);
            k2780host::Command c = k2780host::program(
                K2780_LINK,
                {"--rx", kind + k.rx, "--tx", kind + k.tx, "--seconds", k.interrupt ? "30" : "0.5",
                 "--board", "pi3", "--max-ber", "1e-3", "--label", "rehearsal", "--out", out});
            c.out = k2780host::Stream::null();
            c.err = k2780host::Stream::file(dir.file("tool.err"));
            k2780host::Process p(c);
            if (k.interrupt) {
                const auto deadline = Clock::now() + kMessageLimit;
                while (Clock::now() < deadline && p.running() &&
                       !contains(read_file(dir.file("tool.err")), "(transmitter): sending")) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                kill(p.pid(), SIGINT);
            }
            const int status = p.wait(Clock::now() + kToolLimit);
            const std::string err = read_file(dir.file("tool.err"));
            EXPECT_EQ(status, k.status) << err;
            EXPECT_TRUE(contains(err, k.message)) << err;
            const std::string report = read_file(out + "/report.txt");
            EXPECT_TRUE(contains(report, std::string("verdict:  ") + k.verdict)) << report;
            EXPECT_TRUE(contains(report, "label:    rehearsal")) << report;
            // The transmitter stopped, or ended by itself, before the receiver.
            const std::string rx_err = read_file(out + "/pair-1/rx.err");
            const k2780host::SimSummary rx = k2780host::parse_sim_summary(rx_err);
            EXPECT_EQ(rx["board"], "pi3") << rx_err;
            if (k.status == 1 && k.rx.empty() == false && contains(k.rx, "bad-id")) {
                EXPECT_TRUE(contains(err, "k2780-logstat's diagnosis of the receiver's log"))
                    << err;
                // Idle in its error state, it ended with its summary.
                EXPECT_FALSE(rx.end().empty()) << rx_err;
                continue;
            }
            const std::string tx_err = read_file(out + "/pair-1/tx.err");
            const k2780host::SimSummary tx = k2780host::parse_sim_summary(tx_err);
            EXPECT_EQ(tx["board"], "pi3") << tx_err;
            EXPECT_EQ(rx.end(), "peer") << rx_err;
            EXPECT_EQ(tx.end(), k.interrupt ? "signal" : "seconds") << tx_err;
            // Every packet sent is read, lost or not heard.
            EXPECT_EQ(tx.number("packets_sent"),
                      rx.number("packets_received") + rx.number("air_lost") +
                          rx.number("air_not_heard") + tx.number("air_nobody"))
                << rx_err << tx_err;
            if (!k.interrupt && k.rx.empty()) {
                pi3_turnaround[kind] = std::stod(rx["turnaround_min_us"]);
            }
            const nlohmann::json j =
                nlohmann::json::parse(read_file(out + "/pair-1/summary.json"), nullptr, false);
            ASSERT_TRUE(j.is_object()) << out;
            EXPECT_EQ(j["transmitter"]["packets_sent"].get<int64_t>(), tx.number("packets_sent"));
        }
    }
    // The board reaches every side of either kind: a Pi 4's receiver turns
    // round faster than a Pi 3's, and the two kinds of Pi 3 agree more
    // closely than either does with a Pi 4.
    ASSERT_EQ(pi3_turnaround.size(), 2u);
    for (const char* kind : {"sim", "virtual"}) {
        const std::string out = dir.file(std::string("out-pi4-") + kind);
        const auto r =
            k2780host::run(k2780host::program(K2780_LINK, {"--rx", kind, "--tx", kind, "--seconds",
                                                           "0.5", "--board", "pi4", "--out", out}),
                           kToolLimit);
        EXPECT_EQ(r.status, 0) << r.err;
        const k2780host::SimSummary rx =
            k2780host::parse_sim_summary(read_file(out + "/pair-1/rx.err"));
        EXPECT_EQ(rx["board"], "pi4");
        const double pi4 = std::stod(rx["turnaround_min_us"]);
        EXPECT_LT(pi4, pi3_turnaround[kind]) << kind;
        EXPECT_LT(std::fabs(pi3_turnaround["sim"] - pi3_turnaround["virtual"]),
                  pi3_turnaround[kind] - pi4)
            << kind;
    }
}

// One transmitter and three receivers on this PC's air, each with its own
// channel: each receiver's counts are what its channel did, every packet
// sent accounted for by each.
TEST(SidesOnThisPc, ThreeReceiversEachHearThroughTheirOwnChannel) {
    TempDir dir("k2780-link-three");
    ASSERT_TRUE(dir.ok());
    const std::string out = dir.file("out");
    const auto r = k2780host::run(
        k2780host::program(K2780_LINK,
                           {"--rx", "sim,ber=2e-3,seed=3", "--rx", "sim,loss=0.2", "--rx", "sim",
                            "--tx", "sim", "--board", "pi4", "--seconds", "1", "--out", out}),
        kToolLimit);
    EXPECT_EQ(r.status, 0) << r.err;
    const k2780host::SimSummary tx =
        k2780host::parse_sim_summary(read_file(out + "/pair-1/tx.err"));
    const int64_t sent = tx.number("packets_sent");
    EXPECT_GT(sent, 100);
    std::vector<k2780host::SimSummary> rx;
    for (int i = 1; i <= 3; i++) {
        const std::string row = out + "/pair-1/rx-" + std::to_string(i);
        rx.push_back(k2780host::parse_sim_summary(read_file(row + "/rx.err")));
        const k2780host::SimSummary& s = rx.back();
        SCOPED_TRACE(row);
        EXPECT_EQ(s.number("packets_received") + s.number("air_lost") + s.number("air_not_heard"),
                  sent);
        const nlohmann::json j =
            nlohmann::json::parse(read_file(row + "/summary.json"), nullptr, false);
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j["packets"].get<int64_t>(), s.number("packets_received"));
        EXPECT_EQ(j["packets_with_errors"].get<int64_t>(), s.number("packets_with_errors"));
        EXPECT_EQ(j["transmitter"]["packets_sent"].get<int64_t>(), sent);
    }
    // The noisy one has wrong packets and loses none; the lossy one loses
    // some 20% of what it hears and reads no wrong bit; the clean one reads
    // every packet whole.
    EXPECT_GT(rx[0].number("packets_with_errors"), 0);
    EXPECT_EQ(rx[0].number("air_lost"), 0);
    const double heard =
        static_cast<double>(rx[1].number("packets_received") + rx[1].number("air_lost"));
    EXPECT_NEAR(static_cast<double>(rx[1].number("air_lost")), 0.2 * heard,
                5 * std::sqrt(heard * 0.2 * 0.8));
    EXPECT_EQ(rx[1].number("packets_with_errors"), 0);
    EXPECT_EQ(rx[2].number("packets_with_errors"), 0);
    EXPECT_EQ(rx[2].number("air_lost"), 0);
    const std::string report = read_file(out + "/report.txt");
    for (const char* row : {"sim,ber=2e-3,seed=3", "sim,loss=0.2"}) {
        EXPECT_TRUE(contains(report, std::string("\n1     ") + row)) << report;
    }
}

} // namespace
