// The simulated air, end to end: k2780-tx-sim and k2780-rx-sim as processes
// joined by an air, and k2780-sim-link with k2780-logstat's count of the
// receiver's log checked against the simulation's own count of what the
// channel did. Deadlines are safety nets only; no test depends on timing.
#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kSafety{90};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/k2780-air-test.XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "could not remove %s\n", path_.c_str());
        }
    }
    std::string Write(const std::string& name, const std::string& text) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    std::string operator/(const std::string& name) const {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

// The command that starts the built program argv[0]: as it is on a native
// build, behind the emulator (K2780_EMULATOR) on a cross build.
std::vector<std::string> Command(const std::vector<std::string>& argv) {
    std::vector<std::string> words;
    const std::string emulator = K2780_EMULATOR;
    if (!emulator.empty()) {
        words.push_back(emulator);
    }
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

// A child process, its standard output and error in files.
class Proc {
  public:
    Proc(const std::vector<std::string>& argv, const std::string& scenario,
         const std::string& out_path, const std::string& err_path)
        : out_(out_path), err_(err_path) {
        const std::vector<std::string> words = Command(argv);
        std::vector<char*> args;
        for (const std::string& a : words) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (scenario.empty()) {
                unsetenv("K2780_SIM");
            } else {
                setenv("K2780_SIM", scenario.c_str(), 1);
            }
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Proc() {
        if (!ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Running() {
        if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) {
            ended_ = true;
        }
        return !ended_;
    }
    // Exit status, or -1 when the safety deadline passed.
    int Wait() {
        const auto deadline = Clock::now() + kSafety;
        while (Running()) {
            if (Clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    int Stop() {
        if (Running()) {
            kill(pid_, SIGTERM);
        }
        return Wait();
    }
    // Waits until standard output holds the text; false at the deadline or
    // when the process ended first.
    bool WaitForOutput(const std::string& text) {
        const auto deadline = Clock::now() + kSafety;
        while (ReadFile(out_).find(text) == std::string::npos) {
            if (!Running() || Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::string Out() const {
        return ReadFile(out_);
    }
    std::string Err() const {
        return ReadFile(err_);
    }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
    std::string out_, err_;
};

// The fields of the summary line that follows the prefix ("sim: end=" for a
// simulation's own standard error, "rx: sim: end=" for the launcher's).
std::map<std::string, std::string> Summary(const std::string& err,
                                           const std::string& prefix = "sim: ") {
    std::map<std::string, std::string> f;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size() + 4, prefix + "end=") != 0) {
            continue;
        }
        std::istringstream words(line.substr(prefix.size()));
        std::string w;
        while (words >> w) {
            size_t eq = w.find('=');
            if (eq != std::string::npos) {
                f[w.substr(0, eq)] = w.substr(eq + 1);
            }
        }
    }
    return f;
}

unsigned long N(const std::map<std::string, std::string>& f, const std::string& key) {
    auto it = f.find(key);
    EXPECT_NE(it, f.end()) << "no field " << key;
    return it == f.end() ? 0 : std::stoul(it->second);
}

bool HaveLogstat() {
    return std::string(K2780_LOGSTAT).size() > 0;
}

// k2780-logstat's JSON summary of a log.
nlohmann::json Logstat(const TempDir& dir, const std::string& log) {
    Proc p({K2780_LOGSTAT, "--json", log}, "", dir / "logstat.json", dir / "logstat.err");
    EXPECT_EQ(p.Wait(), 0) << p.Err();
    return nlohmann::json::parse(p.Out());
}

// The fate of every packet in a receiver's bus log, by sequence number.
std::vector<std::pair<unsigned long, std::string>> AirNotes(const std::string& buslog) {
    std::vector<std::pair<unsigned long, std::string>> notes;
    std::regex note(R"(^# air: packet (\d+) (received|lost|not heard|cut off).*)");
    std::istringstream lines(ReadFile(buslog));
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, note)) {
            notes.emplace_back(std::stoul(m[1]), m[2]);
        }
    }
    return notes;
}

std::string Scenario(const TempDir& dir, const std::string& extra) {
    return "air = " + (dir / "air") + "\n" + extra;
}

// At BER 0 every packet the transmitter sends arrives, in order: each one is
// either received or, sent while the receiver was printing, not heard; none
// is missing, none lost, none flipped.
TEST(Air, InOrderDeliveryWithNothingLostAtBerZero) {
    TempDir dir;
    std::string rx_scn =
        dir.Write("rx.scn", Scenario(dir, "end.packets = 300\nbuslog = " + (dir / "rx.bus")));
    std::string tx_scn = dir.Write("tx.scn", Scenario(dir, "end.packets = 0\nend.seconds = 90\n"));
    Proc rx({K2780_RX_SIM}, rx_scn, dir / "rx.log", dir / "rx.err");
    Proc tx({K2780_TX_SIM}, tx_scn, "/dev/null", dir / "tx.err");
    ASSERT_EQ(rx.Wait(), 0) << rx.Err();
    EXPECT_EQ(tx.Stop(), 8) << tx.Err();

    auto r = Summary(rx.Err());
    EXPECT_EQ(r["end"], "packets");
    EXPECT_EQ(N(r, "packets_received"), 300u);
    EXPECT_EQ(N(r, "bits_flipped"), 0u);
    EXPECT_EQ(N(r, "packets_with_errors"), 0u);
    EXPECT_EQ(N(r, "air_lost"), 0u);
    EXPECT_EQ(N(r, "air_gaps"), 0u);
    EXPECT_EQ(N(r, "air_reordered"), 0u);

    auto notes = AirNotes(dir / "rx.bus");
    ASSERT_FALSE(notes.empty());
    // Packets are received in the order they were sent...
    unsigned long last_received = 0;
    for (const auto& [seq, what] : notes) {
        if (what == "received") {
            EXPECT_GT(seq, last_received);
            last_received = seq;
        }
    }
    // ...and every one sent is accounted for. A packet is noted when the
    // receiver is done with it, so one not heard during a reception can be
    // noted before the packet being received.
    std::stable_sort(notes.begin(), notes.end());
    unsigned long received = 0;
    for (size_t i = 0; i < notes.size(); i++) {
        if (i > 0) {
            ASSERT_EQ(notes[i].first, notes[i - 1].first + 1)
                << "after packet " << notes[i - 1].first;
        }
        EXPECT_TRUE(notes[i].second == "received" || notes[i].second == "not heard")
            << notes[i].second;
        received += notes[i].second == "received";
    }
    EXPECT_EQ(received, 300u);
    EXPECT_EQ(notes.size(), 300u + N(r, "air_not_heard"));

    auto t = Summary(tx.Err());
    EXPECT_EQ(t["end"], "signal");
    EXPECT_GE(N(t, "air_sent"), notes.back().first - notes.front().first + 1);

    if (HaveLogstat()) {
        auto j = Logstat(dir, dir / "rx.log");
        EXPECT_EQ(j["packets"], 300);
        EXPECT_EQ(j["bit_errors"], 0);
        EXPECT_EQ(j["packets_with_errors"], 0);
    }
}

struct ChannelCase {
    const char* name;
    const char* ber;
    const char* loss;
    const char* burst; // "" for none
    const char* seed;
    unsigned long packets;
    double mean_ber; // expected bit error rate; 0: not a binomial channel
};

class Link : public ::testing::TestWithParam<ChannelCase> {};

// The launcher's summary counts exactly what the channel did, and the
// measured rates sit where the channel's settings put them (the channel is
// seeded, so these figures are the same on every run).
TEST_P(Link, LogstatCountsWhatTheChannelDid) {
    if (!HaveLogstat()) {
        GTEST_SKIP() << "k2780-logstat is not built";
    }
    const ChannelCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> argv = {K2780_SIM_LINK, "--packets", std::to_string(c.packets),
                                     "--ber",        c.ber,       "--loss",
                                     c.loss,         "--seed",    c.seed,
                                     "--json",       "--log",     dir / "rx.log"};
    if (*c.burst) {
        argv.insert(argv.end(), {"--burst", c.burst});
    }
    Proc link(argv, "", dir / "summary.json", dir / "link.err");
    ASSERT_EQ(link.Wait(), 0) << link.Err();
    auto r = Summary(link.Err(), "rx: sim: ");
    auto t = Summary(link.Err(), "tx: sim: ");
    EXPECT_EQ(r["end"], "packets");
    EXPECT_EQ(t["end"], "signal");
    auto j = nlohmann::json::parse(link.Out());

    EXPECT_EQ(j["packets"], c.packets);
    EXPECT_EQ(j["packets"], N(r, "packets_received"));
    EXPECT_EQ(j["bit_errors"], N(r, "bits_flipped"));
    EXPECT_EQ(j["packets_with_errors"], N(r, "packets_with_errors"));
    EXPECT_EQ(j["resets"], 0);
    EXPECT_EQ(N(r, "air_gaps"), 0u);

    const double loss = std::stod(c.loss);
    const double heard = static_cast<double>(c.packets + N(r, "air_lost"));
    if (loss > 0) {
        double sigma = std::sqrt(heard * loss * (1 - loss));
        EXPECT_NEAR(static_cast<double>(N(r, "air_lost")), heard * loss, 5 * sigma);
    } else {
        EXPECT_EQ(N(r, "air_lost"), 0u);
    }
    if (std::stod(c.ber) == 0 && !*c.burst) {
        EXPECT_EQ(j["bit_errors"], 0);
    } else {
        EXPECT_GT(j["bit_errors"].get<unsigned long>(), 0u);
    }
    if (c.mean_ber > 0) {
        const double bits = 512.0 * static_cast<double>(c.packets);
        const double sigma = std::sqrt(bits * c.mean_ber * (1 - c.mean_ber));
        EXPECT_NEAR(j["bit_errors"].get<double>(), bits * c.mean_ber, 5 * sigma);
        const double per = 1 - std::pow(1 - c.mean_ber, 512);
        const double per_sigma = std::sqrt(static_cast<double>(c.packets) * per * (1 - per));
        EXPECT_NEAR(j["packets_with_errors"].get<double>(), c.packets * per, 5 * per_sigma);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, Link,
    ::testing::Values(ChannelCase{"clean", "0", "0", "", "1", 200, 0},
                      ChannelCase{"ber1e3", "1e-3", "0", "", "7", 400, 1e-3},
                      ChannelCase{"ber1e2_loss", "1e-2", "0.2", "", "11", 300, 1e-2},
                      ChannelCase{"bursts", "1e-4", "0.05", "1e-3,0.05,0.2", "5", 300, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResetCase {
    const char* name;
    bool in_receiver;
};

class ResetDuringLink : public ::testing::TestWithParam<ResetCase> {};

// A transceiver that resets in the middle of a link: its side brings it up
// again and the link goes on; the receiver's count stays exact.
TEST_P(ResetDuringLink, LinkGoesOnAfterBringUp) {
    const bool rx_side = GetParam().in_receiver;
    TempDir dir;
    const std::string reset = "reset.before_packet = 20\n";
    std::string rx_scn =
        dir.Write("rx.scn", Scenario(dir, "end.packets = 60\nchannel.ber = 2e-3\nseed = 3\n" +
                                              std::string(rx_side ? reset : "")));
    std::string tx_scn = dir.Write("tx.scn", Scenario(dir, "end.packets = 0\nend.seconds = 90\n" +
                                                               std::string(rx_side ? "" : reset)));
    Proc rx({K2780_RX_SIM}, rx_scn, dir / "rx.log", dir / "rx.err");
    Proc tx({K2780_TX_SIM}, tx_scn, dir / "tx.log", dir / "tx.err");
    ASSERT_EQ(rx.Wait(), 0) << rx.Err();
    EXPECT_EQ(tx.Stop(), 8) << tx.Err();
    auto r = Summary(rx.Err());
    auto t = Summary(tx.Err());
    EXPECT_EQ(N(r, "packets_received"), 60u);
    EXPECT_EQ(N(r, "resets"), rx_side ? 1u : 0u);
    EXPECT_EQ(N(t, "resets"), rx_side ? 0u : 1u);
    EXPECT_EQ(N(r, "air_gaps"), 0u);

    auto count = [](const std::string& text, const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            n++;
        }
        return n;
    };
    EXPECT_EQ(count(rx.Out(), "RX_RF Init Finish\n"), rx_side ? 2u : 1u);
    EXPECT_EQ(count(tx.Out(), "TX_RF Init Finish\n"), rx_side ? 1u : 2u);
    if (HaveLogstat()) {
        auto j = Logstat(dir, dir / "rx.log");
        EXPECT_EQ(j["resets"], rx_side ? 1 : 0);
        EXPECT_EQ(j["packets"], 60);
        EXPECT_EQ(j["bit_errors"], N(r, "bits_flipped"));
        EXPECT_EQ(j["packets_with_errors"], N(r, "packets_with_errors"));
    }
}

INSTANTIATE_TEST_SUITE_P(EitherSide, ResetDuringLink,
                         ::testing::Values(ResetCase{"transmitter", false},
                                           ResetCase{"receiver", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that has waited long, its busy line high, takes the first
// packets of a transmitter that starts late: nothing ended it while it waited.
TEST(Air, ReceiverStartedLongBeforeItsTransmitter) {
    TempDir dir;
    std::string rx_scn = dir.Write("rx.scn", Scenario(dir, "end.packets = 30\n"));
    std::string tx_scn = dir.Write("tx.scn", Scenario(dir, "end.packets = 0\nend.seconds = 90\n"));
    Proc rx({K2780_RX_SIM}, rx_scn, dir / "rx.log", dir / "rx.err");
    ASSERT_TRUE(rx.WaitForOutput("Receiving Rx Data\n")) << rx.Err();
    // Far longer than the idle timer (1 s): the endless poll is not idling.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(rx.Running()) << rx.Err();
    EXPECT_EQ(rx.Out().find("Finish RX"), std::string::npos);
    Proc tx({K2780_TX_SIM}, tx_scn, "/dev/null", dir / "tx.err");
    ASSERT_EQ(rx.Wait(), 0) << rx.Err();
    EXPECT_EQ(tx.Stop(), 8) << tx.Err();
    auto r = Summary(rx.Err());
    EXPECT_EQ(N(r, "packets_received"), 30u);
    EXPECT_EQ(N(r, "air_gaps"), 0u);
}

// Either side alone: a transmitter keeps sending with nobody to hear it, and
// a receiver whose transmitter has ended waits on, without an error, until
// it is stopped, and then reports what it got.
TEST(Air, EitherSideAloneWithoutErrors) {
    TempDir dir;
    std::string lone = dir.Write("lone.scn", "air = " + (dir / "nobody") + "\nend.packets = 25\n");
    Proc alone({K2780_TX_SIM}, lone, "/dev/null", dir / "alone.err");
    ASSERT_EQ(alone.Wait(), 0) << alone.Err();
    auto a = Summary(alone.Err());
    EXPECT_EQ(N(a, "packets_sent"), 25u);
    EXPECT_EQ(N(a, "air_nobody"), 25u);
    EXPECT_EQ(N(a, "air_sent"), 0u);

    std::string rx_scn = dir.Write("rx.scn", Scenario(dir, "end.packets = 0\n"));
    std::string tx_scn = dir.Write("tx.scn", Scenario(dir, "end.packets = 15\n"));
    Proc rx({K2780_RX_SIM}, rx_scn, dir / "rx.log", dir / "rx.err");
    ASSERT_TRUE(rx.WaitForOutput("Receiving Rx Data\n")) << rx.Err();
    Proc tx({K2780_TX_SIM}, tx_scn, "/dev/null", dir / "tx.err");
    ASSERT_EQ(tx.Wait(), 0) << tx.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(rx.Running()) << rx.Err();
    EXPECT_EQ(rx.Stop(), 8) << rx.Err();
    auto r = Summary(rx.Err());
    EXPECT_EQ(r["end"], "signal");
    EXPECT_GT(N(r, "packets_received"), 0u);
    EXPECT_LE(N(r, "packets_received") + N(r, "air_not_heard"), 15u);
    EXPECT_EQ(N(r, "packets_received") + N(r, "air_not_heard") + N(r, "air_gaps"),
              N(Summary(tx.Err()), "air_sent"));
    EXPECT_EQ(rx.Err().find("misuse"), std::string::npos);
}

// A run by time ends at the time, with its summary; bad options are refused.
TEST(SimLink, RunsForSecondsAndRefusesBadOptions) {
    if (!HaveLogstat()) {
        GTEST_SKIP() << "k2780-logstat is not built";
    }
    TempDir dir;
    Proc link({K2780_SIM_LINK, "--seconds", "1", "--ber", "1e-3"}, "", dir / "out", dir / "err");
    ASSERT_EQ(link.Wait(), 0) << link.Err();
    auto r = Summary(link.Err(), "rx: sim: ");
    EXPECT_EQ(r["end"], "seconds");
    EXPECT_GT(N(r, "packets_received"), 0u);
    EXPECT_NE(link.Out().find("packets"), std::string::npos) << link.Out();

    for (std::vector<std::string> bad : {std::vector<std::string>{"--ber", "2"},
                                         {"--packets", "10", "--seconds", "1"},
                                         {"--burst", "0.1,0"},
                                         {"--frobnicate"}}) {
        bad.insert(bad.begin(), K2780_SIM_LINK);
        Proc p(bad, "", dir / "bad.out", dir / "bad.err");
        EXPECT_EQ(p.Wait(), 2) << bad[1];
    }
}

} // namespace
