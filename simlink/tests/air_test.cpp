// The simulated air, end to end: k2780-tx-sim and k2780-rx-sim as processes
// joined by an air, and k2780-sim-link with k2780-logstat's count of the
// receiver's log checked against the simulation's own count of what the
// channel did. Deadlines are safety nets only; no test depends on timing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "air.h"
#include "testkit/testkit.h"

namespace {

using k2780host::Clock;
using k2780host::read_file;
using k2780host::TempDir;
constexpr std::chrono::seconds kSafety{90};

// A child process, its standard output and error in files.
class Proc {
  public:
    Proc(const std::vector<std::string>& argv, const std::string& scenario,
         const std::string& out_path, const std::string& err_path)
        : out_(out_path), err_(err_path) {
        k2780host::Command c;
        c.argv = argv;
        c.scenario = scenario;
        c.out = k2780host::Stream::file(out_path);
        c.err = k2780host::Stream::file(err_path);
        process_ = std::make_unique<k2780host::Process>(c);
        EXPECT_TRUE(process_->started()) << process_->error();
    }
    bool running() {
        return process_->running();
    }
    // Exit status, or -1 when the safety deadline passed.
    int wait() {
        return process_->wait(Clock::now() + kSafety);
    }
    int stop() {
        process_->signal(SIGTERM);
        return wait();
    }
    // Waits until standard output holds the text; false at the deadline or
    // when the process ended first.
    bool wait_for_output(const std::string& text) {
        const auto deadline = Clock::now() + kSafety;
        while (read_file(out_).find(text) == std::string::npos) {
            if (!running() || Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::string out() const {
        return read_file(out_);
    }
    std::string err() const {
        return read_file(err_);
    }

  private:
    std::unique_ptr<k2780host::Process> process_;
    std::string out_, err_;
};

// The summary of one side in the launcher's standard error, where each
// side's lines come after its name ("rx: sim: end=...").
k2780host::SimSummary side_summary(const std::string& err, const std::string& side) {
    std::istringstream lines(err);
    std::string line, own;
    const std::string prefix = side + ": ";
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            own += line.substr(prefix.size()) + "\n";
        }
    }
    return k2780host::parse_sim_summary(own);
}

unsigned long count(const k2780host::SimSummary& s, const std::string& key) {
    EXPECT_TRUE(s.has(key)) << "no field " << key;
    return static_cast<unsigned long>(s.number(key, 0));
}

bool have_logstat() {
    return std::string(K2780_LOGSTAT).size() > 0;
}

// k2780-logstat's JSON summary of a log.
nlohmann::json logstat_json(const TempDir& dir, const std::string& log) {
    Proc p({K2780_LOGSTAT, "--json", log}, "", dir.file("logstat.json"), dir.file("logstat.err"));
    EXPECT_EQ(p.wait(), 0) << p.err();
    return nlohmann::json::parse(p.out());
}

// The fate of every packet in a receiver's bus log, by sequence number.
std::vector<std::pair<unsigned long, std::string>> air_notes(const std::string& buslog) {
    std::vector<std::pair<unsigned long, std::string>> notes;
    std::regex note(R"(^# air: packet (\d+) (received|lost|not heard \([a-z ]+\)).*)");
    std::istringstream lines(read_file(buslog));
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, note)) {
            notes.emplace_back(std::stoul(m[1]), m[2]);
        }
    }
    return notes;
}

std::string scenario(const TempDir& dir, const std::string& extra) {
    return "air = " + dir.file("air") + "\n" + extra;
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

void PrintTo(const ChannelCase& c, std::ostream* os) {
    *os << c.name << " (ber " << c.ber << ", loss " << c.loss << (*c.burst ? ", bursts " : "")
        << c.burst << ", seed " << c.seed << ", " << c.packets << " packets)";
}

class Link : public ::testing::TestWithParam<ChannelCase> {};

// The launcher's summary counts exactly what the channel did, the losses
// included, and the measured rates sit where the channel's settings put
// them.
TEST_P(Link, LogstatCountsWhatTheChannelDid) {
    if (!have_logstat()) {
        GTEST_SKIP() << "k2780-logstat is not built";
    }
    const ChannelCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> argv = {K2780_SIM_LINK,
                                     "--packets",
                                     std::to_string(c.packets),
                                     "--ber",
                                     c.ber,
                                     "--loss",
                                     c.loss,
                                     "--seed",
                                     c.seed,
                                     "--json",
                                     "--verbose",
                                     "--log",
                                     dir.file("rx.log"),
                                     "--tx-log",
                                     dir.file("tx.log")};
    if (*c.burst) {
        argv.insert(argv.end(), {"--burst", c.burst});
    }
    Proc link(argv, "", dir.file("summary.json"), dir.file("link.err"));
    ASSERT_EQ(link.wait(), 0) << link.err();
    auto r = side_summary(link.err(), "rx");
    auto t = side_summary(link.err(), "tx");
    // The receiver, its packets read, asks the transmitter to end, and ends
    // once it has.
    EXPECT_EQ(r["end"], "peer");
    EXPECT_EQ(t["end"], "peer");
    auto j = nlohmann::json::parse(link.out());

    const unsigned long packets = count(r, "packets_received");
    EXPECT_GE(packets, c.packets);
    EXPECT_LE(packets, c.packets + 1) << "the packet on the air when it asked, at most";
    EXPECT_EQ(j["packets"], packets);
    EXPECT_EQ(j["bit_errors"], count(r, "bits_flipped"));
    EXPECT_EQ(j["packets_with_errors"], count(r, "packets_with_errors"));
    EXPECT_EQ(j["resets"], 0);

    // The pairing of the two logs counts as not read exactly what the air
    // did not deliver: lost by the channel, not heard, sent while nobody
    // listened (before the receiver joined, or with its queue full).
    const nlohmann::json& sent = j["transmitter"]["packets_sent"];
    const nlohmann::json& not_read = j["pairing"]["not_read"];
    EXPECT_EQ(sent, count(t, "packets_sent"));
    EXPECT_EQ(not_read, count(r, "air_lost") + count(r, "air_not_heard") + count(t, "air_nobody"));
    EXPECT_EQ(sent.get<unsigned long>(), packets + not_read.get<unsigned long>());

    const double loss = std::stod(c.loss);
    const double heard = static_cast<double>(packets + count(r, "air_lost"));
    if (loss > 0) {
        double sigma = std::sqrt(heard * loss * (1 - loss));
        EXPECT_NEAR(static_cast<double>(count(r, "air_lost")), heard * loss, 5 * sigma);
    } else {
        EXPECT_EQ(count(r, "air_lost"), 0u);
    }
    if (std::stod(c.ber) == 0 && !*c.burst) {
        EXPECT_EQ(j["bit_errors"], 0);
    } else {
        EXPECT_GT(j["bit_errors"].get<unsigned long>(), 0u);
    }
    if (c.mean_ber > 0) {
        const double bits = 512.0 * static_cast<double>(packets);
        const double sigma = std::sqrt(bits * c.mean_ber * (1 - c.mean_ber));
        EXPECT_NEAR(j["bit_errors"].get<double>(), bits * c.mean_ber, 5 * sigma);
        const double per = 1 - std::pow(1 - c.mean_ber, 512);
        const double per_sigma = std::sqrt(static_cast<double>(packets) * per * (1 - per));
        EXPECT_NEAR(j["packets_with_errors"].get<double>(), static_cast<double>(packets) * per,
                    5 * per_sigma);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, Link,
    ::testing::Values(ChannelCase{"clean", "0", "0", "", "1", 200, 0},
                      ChannelCase{"ber1e3", "1e-3", "0", "", "7", 400, 1e-3},
                      ChannelCase{"ber1e2", "1e-2", "0", "", "3", 300, 1e-2},
                      ChannelCase{"loss0_1", "0", "0.1", "", "9", 300, 0},
                      ChannelCase{"ber1e2_loss", "1e-2", "0.2", "", "11", 300, 1e-2},
                      ChannelCase{"bursts", "1e-4", "0.05", "1e-3,0.05,0.2", "5", 300, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResetCase {
    const char* name;
    bool in_receiver;
    // The fate of packets 1, 2, ... by the receiver's bus log: r received,
    // u not heard as it brought its transceiver up, b not heard as it was
    // busy with the packet before (on a Pi 3 it is late for every other one).
    std::string fates;
};

std::string times(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) {
        out += s;
    }
    return out;
}

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << "reset in the " << c.name;
}

class ResetDuringLink : public ::testing::TestWithParam<ResetCase> {};

// A transceiver that resets in the middle of a link: its side brings it up
// again and the link goes on; the receiver's count stays exact.
TEST_P(ResetDuringLink, LinkGoesOnAfterBringUp) {
    const bool rx_side = GetParam().in_receiver;
    TempDir dir;
    const std::string reset = "reset.before_packet = 20\n";
    std::string rx_scn = dir.write(
        "rx.scn", scenario(dir, "end.packets = 60\nchannel.ber = 2e-3\nseed = 3\nbuslog = " +
                                    dir.file("rx.bus") + "\n" + std::string(rx_side ? reset : "")));
    std::string tx_scn =
        dir.write("tx.scn", scenario(dir, "end.packets = 0\nend.with_peer = yes\n" +
                                              std::string(rx_side ? "" : reset)));
    Proc rx({K2780_RX_SIM}, rx_scn, dir.file("rx.log"), dir.file("rx.err"));
    Proc tx({K2780_TX_SIM}, tx_scn, dir.file("tx.log"), dir.file("tx.err"));
    ASSERT_EQ(rx.wait(), 0) << rx.err();
    EXPECT_EQ(tx.wait(), 9) << tx.err();
    auto r = k2780host::parse_sim_summary(rx.err());
    auto t = k2780host::parse_sim_summary(tx.err());
    EXPECT_EQ(count(r, "packets_received"), 60u);
    EXPECT_EQ(count(r, "resets"), rx_side ? 1u : 0u);
    EXPECT_EQ(count(t, "resets"), rx_side ? 0u : 1u);
    EXPECT_EQ(count(r, "air_gaps"), 0u);
    // Which packets were heard: a receiver that comes back from its
    // bring-up hears the first packet whose sync word it has settled for.
    std::string fates;
    for (const auto& [seq, what] : air_notes(dir.file("rx.bus"))) {
        EXPECT_EQ(seq, fates.size() + 1);
        fates += what == "received"                  ? 'r'
                 : what == "not heard (bringing up)" ? 'u'
                 : what == "lost"                    ? 'l'
                                                     : 'b';
    }
    EXPECT_EQ(fates, GetParam().fates);

    auto occurrences = [](const std::string& text, const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            n++;
        }
        return n;
    };
    EXPECT_EQ(occurrences(rx.out(), "RX_RF Init Finish\n"), rx_side ? 2u : 1u);
    EXPECT_EQ(occurrences(tx.out(), "TX_RF Init Finish\n"), rx_side ? 1u : 2u);
    if (have_logstat()) {
        auto j = logstat_json(dir, dir.file("rx.log"));
        EXPECT_EQ(j["resets"], rx_side ? 1 : 0);
        EXPECT_EQ(j["packets"], 60);
        EXPECT_EQ(j["bit_errors"], count(r, "bits_flipped"));
        EXPECT_EQ(j["packets_with_errors"], count(r, "packets_with_errors"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    EitherSide, ResetDuringLink,
    ::testing::Values(
        // The transmitter's bring-up before packet 20
        // gives the receiver time for packet 20 too.
        ResetCase{"transmitter", false, times("rb", 9) + "r" + times("rb", 49) + "r"},
        // The receiver's, after reading packet 19 (of
        // the packets it read): 38 to 41 go by meanwhile.
        ResetCase{"receiver", true, times("rb", 18) + "r" + "uuuu" + times("rb", 40) + "r"}),
    [](const auto& info) { return std::string(info.param.name); });

// What became of every packet, counted by the receiver (the notes of its bus
// log, one per packet) and by the transmitter.
struct Fates {
    unsigned long received = 0, lost = 0, busy = 0, bringing_up = 0, error_state = 0;
    unsigned long first = 0, last = 0, notes = 0;
    bool consecutive = true;
};

Fates fates(const std::string& buslog) {
    auto notes = air_notes(buslog);
    std::stable_sort(notes.begin(), notes.end());
    Fates f;
    for (size_t i = 0; i < notes.size(); i++) {
        const std::string& what = notes[i].second;
        f.received += what == "received";
        f.lost += what == "lost";
        f.busy += what == "not heard (busy with the packet before)" ||
                  what == "not heard (receiving another)" ||
                  what.find("cut off") != std::string::npos;
        f.bringing_up += what == "not heard (bringing up)";
        f.error_state += what == "not heard (in the error state)";
        if (i > 0 && notes[i].first != notes[i - 1].first + 1) {
            f.consecutive = false;
        }
    }
    f.notes = notes.size();
    if (!notes.empty()) {
        f.first = notes.front().first;
        f.last = notes.back().first;
    }
    return f;
}

struct FateCase {
    const char* name;
    const char* rx;    // the receiver's scenario lines
    const char* cause; // the summary field this case must make non-zero
    int rx_status;
};

void PrintTo(const FateCase& c, std::ostream* os) {
    *os << c.name;
}

class PacketFates : public ::testing::TestWithParam<FateCase> {};

// Every packet the transmitter sends is accounted for once: received, lost
// by the channel, not heard (busy with the packet before, bringing up, in
// the error state), or sent with no receiver on the air; each count of the
// summaries is what the air and the channel did to the packets, one by one.
TEST_P(PacketFates, EveryPacketSentIsCountedOnceByItsFate) {
    const FateCase& c = GetParam();
    TempDir dir;
    const std::string rx_scn = dir.write(
        "rx.scn", scenario(dir, std::string(c.rx) + "\nbuslog = " + dir.file("rx.bus") + "\n"));
    const std::string tx_scn =
        dir.write("tx.scn", scenario(dir, "end.packets = 0\nend.with_peer = yes\nbuslog = " +
                                              dir.file("tx.bus") + "\n"));
    Proc rx({K2780_RX_SIM}, rx_scn, dir.file("rx.log"), dir.file("rx.err"));
    Proc tx({K2780_TX_SIM}, tx_scn, "/dev/null", dir.file("tx.err"));
    ASSERT_EQ(rx.wait(), c.rx_status) << rx.err();
    ASSERT_EQ(tx.wait(), 9) << tx.err();
    auto r = k2780host::parse_sim_summary(rx.err());
    auto t = k2780host::parse_sim_summary(tx.err());

    const Fates f = fates(dir.file("rx.bus"));
    EXPECT_TRUE(f.consecutive);
    EXPECT_EQ(f.first, 1u);
    EXPECT_GT(count(r, c.cause), 0u) << "the case does not make what it is about";
    EXPECT_EQ(count(r, "packets_received"), f.received);
    EXPECT_EQ(count(r, "air_lost"), f.lost);
    EXPECT_EQ(count(r, "not_heard_busy"), f.busy);
    EXPECT_EQ(count(r, "not_heard_bringup"), f.bringing_up);
    EXPECT_EQ(count(r, "not_heard_error"), f.error_state);
    EXPECT_EQ(count(r, "air_not_heard"), f.busy + f.bringing_up + f.error_state);
    EXPECT_EQ(count(r, "air_gaps"), 0u);
    EXPECT_EQ(count(r, "air_reordered"), 0u);
    // The transmitter: each packet reached the receiver's air, or nobody's.
    const unsigned long sent = count(t, "packets_sent");
    EXPECT_EQ(count(t, "air_sent") + count(t, "air_nobody"), sent);
    EXPECT_EQ(count(t, "air_sent"), f.notes);
    EXPECT_EQ(f.last, f.notes);
    EXPECT_EQ(read_file(dir.file("tx.bus")).find("# air: packet " + std::to_string(sent) + " sent"),
              read_file(dir.file("tx.bus")).rfind("# air: packet "));
    // The program read what reached its FIFO.
    if (have_logstat()) {
        auto j = logstat_json(dir, dir.file("rx.log"));
        EXPECT_EQ(j["packets"], f.received);
        EXPECT_EQ(j["bit_errors"], count(r, "bits_flipped"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, PacketFates,
    ::testing::Values(
        FateCase{"slow_bus", "end.packets = 60\ntiming.core_clock_hz = 200000000", "not_heard_busy",
                 0},
        FateCase{"bring_up_again",
                 "end.packets = 40\nreset.before_packet = 20\ncal.busy_reads = 400",
                 "not_heard_bringup", 0},
        FateCase{"error_state", "id = code 00 00 00 00 00 00 00 01", "not_heard_error", 3},
        FateCase{"channel_loss", "end.packets = 60\nchannel.loss = 0.3\nseed = 5", "air_lost", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The two sides meet at their first call and start their clocks there: a
// receiver started well before its transmitter, or after it, gives the same
// log, bus log and summary as two started together.
TEST(Air, WhoeverComesFirstWaitsAndTheRunIsTheSame) {
    TempDir dir;
    std::vector<std::string> results;
    for (int order : {0, 1, 2}) {
        const std::string tag = std::to_string(order);
        const std::string rx_scn = dir.write(
            "rx" + tag + ".scn", scenario(dir, "end.packets = 30\nchannel.ber = 1e-2\nbuslog = " +
                                                   dir.file("rx" + tag + ".bus") + "\n"));
        const std::string tx_scn =
            dir.write("tx" + tag + ".scn", scenario(dir, "end.packets = 0\nend.with_peer = yes\n"));
        std::unique_ptr<Proc> rx, tx;
        auto start_rx = [&] {
            rx = std::make_unique<Proc>(std::vector<std::string>{K2780_RX_SIM}, rx_scn,
                                        dir.file("rx" + tag + ".log"),
                                        dir.file("rx" + tag + ".err"));
        };
        auto start_tx = [&] {
            tx = std::make_unique<Proc>(std::vector<std::string>{K2780_TX_SIM}, tx_scn,
                                        dir.file("tx" + tag + ".log"),
                                        dir.file("tx" + tag + ".err"));
        };
        if (order == 2) {
            start_tx();
        } else {
            start_rx();
        }
        if (order > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (order == 2) {
            start_rx();
        } else {
            start_tx();
        }
        ASSERT_EQ(rx->wait(), 0) << rx->err();
        ASSERT_EQ(tx->wait(), 9) << tx->err();
        results.push_back(rx->out() + tx->out() + read_file(dir.file("rx" + tag + ".bus")) +
                          rx->err() + tx->err());
    }
    EXPECT_EQ(results[1], results[0]) << "the receiver first";
    EXPECT_EQ(results[2], results[0]) << "the transmitter first";
}

// A receiver that has read its packets asks the transmitter to end, which it
// does at its first strobe once it knows for sure: when the ask came a
// preamble or more before the strobe. On a Pi 4 with the receiver's core
// clock at 600 MHz its turnaround is 301.2 us and the transmitter's gap
// 322.9 us: the ask after packet 12 comes within the preamble (128 us) of
// the transmitter's next strobe, so packet 13 goes out, and the receiver,
// listening already, reads it.
TEST(Air, TheEndOfALinkWaitsForTheOtherSideOnlyToWithinThePreamble) {
    TempDir dir;
    const std::string rx_scn =
        dir.write("rx.scn", scenario(dir, "end.packets = 12\nend.with_peer = yes\nboard = pi4\n"
                                          "timing.core_clock_hz = 600000000\n"));
    const std::string tx_scn =
        dir.write("tx.scn", scenario(dir, "end.packets = 0\nend.with_peer = yes\nboard = pi4\n"));
    Proc rx({K2780_RX_SIM}, rx_scn, "/dev/null", dir.file("rx.err"));
    Proc tx({K2780_TX_SIM}, tx_scn, "/dev/null", dir.file("tx.err"));
    ASSERT_EQ(rx.wait(), 9) << rx.err();
    ASSERT_EQ(tx.wait(), 9) << tx.err();
    auto r = k2780host::parse_sim_summary(rx.err());
    auto t = k2780host::parse_sim_summary(tx.err());
    EXPECT_EQ(r["turnaround_min_us"], "301.2");
    EXPECT_EQ(r["budget_min_us"], "356.9") << "the transmitter's gap and 34 us";
    EXPECT_EQ(count(t, "packets_sent"), 13u);
    EXPECT_EQ(count(r, "packets_received"), 13u);
}

// One transmitter and three receivers, each with its own channel: each
// receiver's counts are what its channel did to every packet sent, and
// receiver 1's run is the same, byte for byte, with the other two on the air
// or not, whoever starts first, and receiver 3's with receiver 2 not there
// (the transmitter names the receivers it has).
TEST(Air, ThreeReceiversEachWithItsOwnChannel) {
    TempDir dir;
    struct Receiver {
        double ber, loss;
    };
    const Receiver receivers[] = {{0, 0}, {1e-2, 0}, {0, 0.2}};
    auto rx_scn = [&](int i, const std::string& tag) {
        const Receiver& r = receivers[i - 1];
        return dir.write(
            "rx" + std::to_string(i) + tag + ".scn",
            scenario(dir, "air.receiver = " + std::to_string(i) +
                              "\nend.packets = 0\nend.with_peer = yes\nseed = 5\n" +
                              "channel.ber = " + std::to_string(r.ber) +
                              "\nchannel.loss = " + std::to_string(r.loss) + "\nbuslog = " +
                              dir.file("rx" + std::to_string(i) + tag + ".bus") + "\n"));
    };
    auto tx_scn = [&](int n) {
        return dir.write("tx" + std::to_string(n) + ".scn",
                         scenario(dir, "air.receivers = " + std::to_string(n) +
                                           "\nend.packets = 0\nend.seconds = 0.6\n"));
    };
    auto rx_proc = [&](int i, const std::string& tag) {
        return std::make_unique<Proc>(std::vector<std::string>{K2780_RX_SIM}, rx_scn(i, tag),
                                      dir.file("rx" + std::to_string(i) + tag + ".log"),
                                      dir.file("rx" + std::to_string(i) + tag + ".err"));
    };
    // Three receivers, started around the transmitter.
    auto rx3 = rx_proc(3, "");
    Proc tx({K2780_TX_SIM}, tx_scn(3), "/dev/null", dir.file("tx.err"));
    auto rx1 = rx_proc(1, "");
    auto rx2 = rx_proc(2, "");
    ASSERT_EQ(tx.wait(), 7) << tx.err();
    Proc* rx[] = {rx1.get(), rx2.get(), rx3.get()};
    auto t = k2780host::parse_sim_summary(tx.err());
    const unsigned long sent = count(t, "packets_sent");
    EXPECT_GT(sent, 150u);
    EXPECT_EQ(count(t, "air_sent"), sent);
    EXPECT_EQ(count(t, "air_nobody"), 0u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("receiver " + std::to_string(i + 1));
        ASSERT_EQ(rx[i]->wait(), 9) << rx[i]->err();
        auto r = k2780host::parse_sim_summary(rx[i]->err());
        const unsigned long received = count(r, "packets_received");
        const unsigned long lost = count(r, "air_lost");
        EXPECT_EQ(received + lost + count(r, "air_not_heard"), sent);
        const Fates f = fates(dir.file("rx" + std::to_string(i + 1) + ".bus"));
        EXPECT_EQ(f.received, received);
        EXPECT_EQ(f.lost, lost);
        EXPECT_EQ(f.busy, count(r, "air_not_heard"));
        EXPECT_EQ(f.notes, sent);
        EXPECT_TRUE(f.consecutive);
        const Receiver& c = receivers[i];
        const double heard = static_cast<double>(received + lost);
        if (c.loss > 0) {
            EXPECT_NEAR(static_cast<double>(lost), heard * c.loss,
                        5 * std::sqrt(heard * c.loss * (1 - c.loss)));
        } else {
            EXPECT_EQ(lost, 0u);
        }
        const double bits = 512.0 * static_cast<double>(received);
        if (c.ber > 0) {
            EXPECT_NEAR(static_cast<double>(count(r, "bits_flipped")), bits * c.ber,
                        5 * std::sqrt(bits * c.ber * (1 - c.ber)));
        } else {
            EXPECT_EQ(count(r, "bits_flipped"), 0u);
        }
        if (have_logstat()) {
            auto j = logstat_json(dir, dir.file("rx" + std::to_string(i + 1) + ".log"));
            EXPECT_EQ(j["packets"], received);
            EXPECT_EQ(j["bit_errors"], count(r, "bits_flipped"));
        }
    }
    // Receiver 1 alone with the transmitter, the transmitter first.
    Proc alone_tx({K2780_TX_SIM}, tx_scn(1), "/dev/null", dir.file("tx1.err"));
    auto alone = rx_proc(1, "-alone");
    ASSERT_EQ(alone_tx.wait(), 7) << alone_tx.err();
    ASSERT_EQ(alone->wait(), 9) << alone->err();
    EXPECT_EQ(alone->out(), rx1->out());
    EXPECT_EQ(alone->err(), rx1->err());
    EXPECT_TRUE(read_file(dir.file("rx1-alone.bus")) == read_file(dir.file("rx1.bus")));
    EXPECT_EQ(alone_tx.err(), tx.err());
    // Receivers 1 and 3 without 2, the transmitter naming them.
    const std::string some_tx = dir.write(
        "tx-some.scn", scenario(dir, "air.receivers = 1 3\nend.packets = 0\nend.seconds = 0.6\n"));
    auto some3 = rx_proc(3, "-some");
    Proc some_t({K2780_TX_SIM}, some_tx, "/dev/null", dir.file("tx-some.err"));
    auto some1 = rx_proc(1, "-some");
    ASSERT_EQ(some_t.wait(), 7) << some_t.err();
    ASSERT_EQ(some1->wait(), 9) << some1->err();
    ASSERT_EQ(some3->wait(), 9) << some3->err();
    EXPECT_EQ(some1->out(), rx1->out());
    EXPECT_EQ(some3->out(), rx3->out());
    EXPECT_EQ(some3->err(), rx3->err());
    EXPECT_TRUE(read_file(dir.file("rx3-some.bus")) == read_file(dir.file("rx3.bus")));
}

// A third program that names an air in use is told at once that it is
// taken, with status 6, and the two on it go on.
TEST(Air, AThirdProgramOnATakenAirIsToldAtOnce) {
    TempDir dir;
    const std::string rx_scn = dir.write("rx.scn", scenario(dir, "end.packets = 0\n"));
    const std::string tx_scn = dir.write("tx.scn", scenario(dir, "end.packets = 0\n"));
    Proc rx({K2780_RX_SIM}, rx_scn, dir.file("rx.log"), dir.file("rx.err"));
    Proc tx({K2780_TX_SIM}, tx_scn, "/dev/null", dir.file("tx.err"));
    ASSERT_TRUE(rx.wait_for_output("Finish RX 1 Data Packet")) << rx.err();
    for (const char* third : {K2780_RX_SIM, K2780_TX_SIM}) {
        k2780host::Command c = k2780host::program(third);
        c.scenario = rx_scn;
        const auto started = Clock::now();
        const k2780host::RunResult r = k2780host::run(c, std::chrono::seconds(20));
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
        EXPECT_NE(r.err.find("sim: air " + dir.file("air") + ": taken: two programs are on "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(" end=scenario status=6 "), std::string::npos) << r.err;
    }
    EXPECT_TRUE(rx.running());
    EXPECT_TRUE(tx.running());
    EXPECT_EQ(tx.stop(), 8) << tx.err();
    EXPECT_EQ(rx.stop(), 8) << rx.err();
}

// A side alone on the air (air.peer = none): a transmitter's packets have no
// receiver, a receiver hears nothing and waits until its time is up.
TEST(Air, EitherSideAloneWithoutErrors) {
    TempDir dir;
    std::string lone = dir.write("lone.scn", "air = " + dir.file("nobody") +
                                                 "\nair.peer = none\nend.packets = 25\n");
    Proc alone({K2780_TX_SIM}, lone, "/dev/null", dir.file("alone.err"));
    ASSERT_EQ(alone.wait(), 0) << alone.err();
    auto a = k2780host::parse_sim_summary(alone.err());
    EXPECT_EQ(count(a, "packets_sent"), 25u);
    EXPECT_EQ(count(a, "air_nobody"), 25u);
    EXPECT_EQ(count(a, "air_sent"), 0u);

    std::string rx_scn =
        dir.write("rx.scn", "air = " + dir.file("nobody") +
                                "\nair.peer = none\nend.packets = 0\nend.seconds = 3\n");
    Proc rx({K2780_RX_SIM}, rx_scn, dir.file("rx.log"), dir.file("rx.err"));
    EXPECT_EQ(rx.wait(), 7) << rx.err();
    auto r = k2780host::parse_sim_summary(rx.err());
    EXPECT_EQ(count(r, "packets_received"), 0u);
    EXPECT_EQ(count(r, "air_not_heard"), 0u);
    EXPECT_GE(std::stod(r["clock_us"]), 3e6);
    EXPECT_EQ(rx.err().find("misuse"), std::string::npos);
}

// The numbers of the launcher's channel line, each the count of the side
// that knows it, and together the packets the pairing of the logs lost.
TEST(SimLink, ChannelLineSaysWhatBecameOfThePackets) {
    if (!have_logstat()) {
        GTEST_SKIP() << "k2780-logstat is not built";
    }
    TempDir dir;
    Proc link({K2780_SIM_LINK, "--packets", "150", "--loss", "0.2", "--ber", "1e-3", "--seed", "6",
               "--json", "--verbose"},
              "", dir.file("out"), dir.file("err"));
    ASSERT_EQ(link.wait(), 0) << link.err();
    auto r = side_summary(link.err(), "rx");
    auto t = side_summary(link.err(), "tx");
    std::smatch m;
    const std::string err = link.err();
    ASSERT_TRUE(std::regex_search(
        err, m,
        std::regex(
            R"(channel: ber 1e-3, loss 0.2, seed 6: transmitter sent (\d+), receiver read )"
            R"((\d+), (\d+) of them with (\d+) bits flipped; not read (\d+): lost (\d+) by )"
            R"(the channel, not heard (\d+) \((\d+) busy with the packet before, (\d+) )"
            R"(bringing up, (\d+) in the error state, (\d+) with no receiver on the air\))")))
        << err;
    auto n = [&](int i) { return std::stoul(m[i]); };
    EXPECT_EQ(n(1), count(t, "packets_sent"));
    EXPECT_EQ(n(2), count(r, "packets_received"));
    EXPECT_EQ(n(3), count(r, "packets_with_errors"));
    EXPECT_EQ(n(4), count(r, "bits_flipped"));
    EXPECT_EQ(n(6), count(r, "air_lost"));
    EXPECT_EQ(n(7), count(r, "air_not_heard") + count(t, "air_nobody"));
    EXPECT_EQ(n(8), count(r, "not_heard_busy"));
    EXPECT_EQ(n(9), count(r, "not_heard_bringup"));
    EXPECT_EQ(n(10), count(r, "not_heard_error"));
    EXPECT_EQ(n(11), count(t, "air_nobody"));
    EXPECT_EQ(n(5), n(6) + n(7));
    EXPECT_EQ(n(1), n(2) + n(5));
    EXPECT_GT(n(6), 0u);
    EXPECT_NE(n(6), n(7)) << "the case cannot tell lost from not heard";
    // The channel's losses alone are near the channel's rate.
    const double heard = static_cast<double>(n(2) + n(6));
    EXPECT_NEAR(static_cast<double>(n(6)), heard * 0.2, 5 * std::sqrt(heard * 0.2 * 0.8));
    auto j = nlohmann::json::parse(link.out());
    EXPECT_EQ(j["transmitter"]["packets_sent"], n(1));
    EXPECT_EQ(j["packets"], n(2));
}

// At BER 0 the link loses no packet to timing on a board whose modelled
// receiver keeps up; on one that does not, the summary says by how much it
// is late.
TEST(SimLink, AtBerZeroOnlyALateReceiverLosesPackets) {
    if (!have_logstat()) {
        GTEST_SKIP() << "k2780-logstat is not built";
    }
    TempDir dir;
    for (const char* board : {"pi3", "pi4"}) {
        Proc link({K2780_SIM_LINK, "--seconds", "0.5", "--board", board, "--json", "--verbose"}, "",
                  dir.file("out"), dir.file("err"));
        ASSERT_EQ(link.wait(), 0) << link.err();
        auto j = nlohmann::json::parse(link.out());
        const double margin = j["timing"]["margin_us"]["min"].get<double>();
        if (margin >= 0) {
            EXPECT_EQ(j["pairing"]["not_read"], 0) << board;
            EXPECT_EQ(j["transmitter"]["packets_sent"], j["packets"]) << board;
        } else {
            EXPECT_GT(j["pairing"]["not_read"].get<unsigned long>(), 0u) << board;
        }
        auto r = side_summary(link.err(), "rx");
        EXPECT_EQ(r["board"], board);
    }
    // A Pi 4 keeps up.
    Proc link({K2780_SIM_LINK, "--seconds", "0.5", "--board", "pi4"}, "", dir.file("out"),
              dir.file("err"));
    ASSERT_EQ(link.wait(), 0) << link.err();
    EXPECT_EQ(link.out().find("the receiver is late"), std::string::npos) << link.out();
}

// The names of the entries of a directory.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

// A run by time ends at the time with its summary, the sides' own lines kept
// back and no temporary log named; the channel's line tells lost from not
// heard.
TEST(SimLink, RunsForSecondsWithTheSidesLinesKeptBack) {
    if (!have_logstat()) {
        GTEST_SKIP() << "k2780-logstat is not built";
    }
    TempDir dir;
    Proc link({K2780_SIM_LINK, "--seconds", "1", "--ber", "1e-3"}, "", dir.file("out"),
              dir.file("err"));
    ASSERT_EQ(link.wait(), 0) << link.err();
    EXPECT_NE(link.out().find("packets"), std::string::npos) << link.out();
    // The logs were temporary: the summary names none of the files, gone now.
    EXPECT_EQ(link.out().find("/k2780-sim-link."), std::string::npos) << link.out();
    const std::string err = link.err();
    EXPECT_EQ(err.find("rx: "), std::string::npos) << err;
    EXPECT_EQ(err.find("tx: "), std::string::npos) << err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        err, m,
        std::regex(R"(transmitter sent (\d+), receiver read (\d+), \d+ of them with \d+ bits )"
                   R"(flipped; not read (\d+): lost (\d+) by the channel, not heard (\d+) )")))
        << err;
    EXPECT_GT(std::stoul(m[2]), 0u);
    EXPECT_EQ(std::stoul(m[1]), std::stoul(m[2]) + std::stoul(m[3]));
    EXPECT_EQ(std::stoul(m[3]), std::stoul(m[4]) + std::stoul(m[5]));
}

// What cannot work is said in one line before anything runs, with status 2:
// the logs given are left as they were and no temporary directory stays.
TEST(SimLink, RefusesAtOnceWhatCannotWork) {
    TempDir dir;
    TempDir tmp; // the launcher's TMPDIR, to see that nothing stays there
    const std::string kept = dir.file("kept.log");
    ASSERT_TRUE(k2780host::write_file(kept, "an earlier log\n"));
    ASSERT_EQ(symlink(kept.c_str(), dir.file("link.log").c_str()), 0);
    struct Bad {
        std::vector<std::string> args;
        const char* message;
    };
    const Bad cases[] = {
        {{"--ber", "2"}, "--ber wants a number from 0 to 1, not \"2\"; try --help"},
        {{"--frobnicate"}, "unknown option --frobnicate; try --help"},
        {{"--board", "pi5"}, "--board wants pi3 or pi4, not \"pi5\"; try --help"},
        {{"--rx-program", "/bin/true"}, "--rx-program goes with --virtual-pi"},
        {{"--tx-log", "/nonexistent/x.log"},
         "cannot write --tx-log /nonexistent/x.log: No such file or directory"},
        {{"--log", dir.path()}, "cannot write --log "},
        {{"--log", kept, "--tx-log", kept}, "are the same file"},
        {{"--log", dir.file("link.log"), "--tx-log", kept}, "are the same file"},
        {{"--log", dir.file("new.log"), "--tx-log", dir.file("./new.log")}, "are the same file"},
        {{"--virtual-pi", "--rx-program", dir.file("none"), "--tx-program", "/bin/true"},
         "cannot run --rx-program "},
    };
    for (const Bad& bad : cases) {
        std::vector<std::string> argv = bad.args;
        argv.insert(argv.begin(), K2780_SIM_LINK);
        k2780host::Command c = k2780host::program(K2780_SIM_LINK);
        c.argv = argv;
        c.env = {{"TMPDIR", tmp.path()}};
        const k2780host::RunResult r = k2780host::run(c);
        EXPECT_EQ(r.status, 2) << bad.message << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("k2780-sim-link: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(bad.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(entries(tmp.path()).empty()) << bad.message;
    }
    EXPECT_EQ(read_file(kept), "an earlier log\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.log")));
}

// --live on a terminal: the runner's line, from logstat's parser in process,
// with the packets sent, read and not read so far and how far the run is;
// cleared at the end. Paced to the wall clock, as a run watched live is: on
// virtual time alone the run can be over before the first line is drawn.
TEST(SimLink, LiveLineAddsWhatTheLauncherKnows) {
    if (!have_logstat()) {
        GTEST_SKIP() << "k2780-logstat is not built";
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    k2780host::Command c =
        k2780host::program(K2780_SIM_LINK, {"--packets", "400", "--live", "--real-time"});
    c.out = k2780host::Stream::null();
    c.err = k2780host::Stream::descriptor(slave);
    k2780host::Process link(c);
    close(slave);
    std::string terminal;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    const auto deadline = Clock::now() + kSafety;
    // Until the launcher and its children have closed the terminal.
    while (Clock::now() < deadline && poll(&p, 1, 100) >= 0) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0 && (n < 0 && errno != EAGAIN && errno != EINTR)) {
            break;
        }
        terminal.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    close(master);
    EXPECT_EQ(link.wait(Clock::now() + kSafety), 0) << terminal;
    EXPECT_TRUE(
        std::regex_search(terminal, std::regex(R"(\rsent \d+ \| read \d+, not read )"
                                               R"(\d+, [^\r]* \| \d+ of 400 packets\x1b\[K)")))
        << terminal;
    EXPECT_NE(terminal.find("\r\x1b[Kk2780-sim-link: channel: "), std::string::npos) << terminal;
}

// A run by time: the transmitter ends at its time on the virtual clock, the
// receiver after it; the summary gives the receiver's turnaround against its
// budget, as text and as JSON.
TEST(SimLink, RunsForSecondsOfVirtualTimeWithTheReceiversTiming) {
    if (!have_logstat()) {
        GTEST_SKIP() << "k2780-logstat is not built";
    }
    TempDir dir;
    Proc link({K2780_SIM_LINK, "--seconds", "1", "--ber", "1e-3", "--verbose"}, "", dir.file("out"),
              dir.file("err"));
    ASSERT_EQ(link.wait(), 0) << link.err();
    auto r = side_summary(link.err(), "rx");
    auto t = side_summary(link.err(), "tx");
    EXPECT_EQ(r["end"], "peer");
    EXPECT_EQ(t["end"], "seconds");
    EXPECT_NEAR(std::stod(t["clock_us"]), 1e6, 3e3);
    EXPECT_GT(count(r, "packets_received"), 0u);
    EXPECT_NE(link.out().find("packets"), std::string::npos) << link.out();
    EXPECT_NE(link.out().find("\nreceiver's timing on a pi3 (virtual time):\n  turnaround  min "),
              std::string::npos)
        << link.out();
    EXPECT_NE(link.out().find("\n  margin      min "), std::string::npos) << link.out();

    Proc json({K2780_SIM_LINK, "--packets", "40", "--board", "pi4", "--json", "--verbose"}, "",
              dir.file("json"), dir.file("json.err"));
    ASSERT_EQ(json.wait(), 0) << json.err();
    auto j = nlohmann::json::parse(json.out());
    const auto& timing = j["timing"];
    EXPECT_EQ(timing["board"], "pi4");
    for (const char* key : {"turnaround_us", "budget_us", "margin_us", "margin_worst_us"}) {
        ASSERT_TRUE(timing.contains(key)) << timing.dump();
        EXPECT_LE(timing[key]["min"].get<double>(), timing[key]["median"].get<double>());
        EXPECT_LE(timing[key]["median"].get<double>(), timing[key]["max"].get<double>());
    }
    EXPECT_GT(timing["turnaround_us"]["min"].get<double>(), 0);
    // The transmitter's gap holds a 65-byte frame, at least 65 x 9 x 256 /
    // 500 MHz; then its settling and the preamble, less the receiver's
    // settling and the 16 preamble bits it needs.
    EXPECT_GT(timing["budget_us"]["min"].get<double>(), 299.5 + 120 + 128 - 150 - 64);
}

// Processes that keep every processor busy while they run: the load of a
// shared machine.
class Load {
  public:
    Load() {
        const long cpus = std::max(2L, std::min(16L, sysconf(_SC_NPROCESSORS_ONLN)));
        for (long i = 0; i < cpus; i++) {
            k2780host::Command c = k2780host::program("/bin/sh", {"-c", "while :; do :; done"});
            c.out = k2780host::Stream::null();
            c.err = k2780host::Stream::null();
            spinners_.push_back(std::make_unique<k2780host::Process>(c));
        }
    }
    ~Load() {
        for (auto& p : spinners_) {
            p->kill();
        }
    }

  private:
    std::vector<std::unique_ptr<k2780host::Process>> spinners_;
};

// Same seed, same scenario, same programs: the same files, byte for byte,
// on a quiet machine and on one whose processors are all busy: the logs,
// the bus logs, the summaries, and the launcher's summary.
TEST(Determinism, SameFilesWithAndWithoutLoad) {
    TempDir dir;
    const std::string rx_scn = dir.write(
        "rx.scn", scenario(dir, "end.packets = 120\nchannel.ber = 2e-3\nchannel.loss = 0.05\n"
                                "seed = 9\nbuslog = " +
                                    dir.file("rx.bus") + "\n"));
    const std::string tx_scn =
        dir.write("tx.scn", scenario(dir, "end.packets = 0\nend.with_peer = yes\nbuslog = " +
                                              dir.file("tx.bus") + "\n"));
    // And an air of three receivers, each with its channel.
    const std::string many_tx =
        dir.write("many-tx.scn", "air = " + dir.file("many") +
                                     "\nair.receivers = 3\nend.packets = 0\nend.seconds = 0.3\n");
    auto many_rx = [&](int i) {
        const std::string n = std::to_string(i);
        return dir.write("many" + n + ".scn",
                         "air = " + dir.file("many") + "\nair.receiver = " + n +
                             "\nend.packets = 0\nend.with_peer = yes\nchannel.ber = 1e-3\n"
                             "channel.loss = 0.1\nbuslog = " +
                             dir.file("many" + n + ".bus") + "\n");
    };
    const char* const files[] = {"rx.log",    "rx.err",    "rx.bus",    "tx.log",    "tx.err",
                                 "tx.bus",    "link.rx",   "link.tx",   "link.out",  "link.err",
                                 "many1.log", "many1.err", "many1.bus", "many2.log", "many2.err",
                                 "many2.bus", "many3.log", "many3.err", "many3.bus", "many.err"};
    auto run = [&] {
        Proc rx({K2780_RX_SIM}, rx_scn, dir.file("rx.log"), dir.file("rx.err"));
        Proc tx({K2780_TX_SIM}, tx_scn, dir.file("tx.log"), dir.file("tx.err"));
        EXPECT_EQ(rx.wait(), 0) << rx.err();
        EXPECT_EQ(tx.wait(), 9) << tx.err();
        {
            std::vector<std::unique_ptr<Proc>> many;
            for (int i : {3, 1, 2}) {
                const std::string n = std::to_string(i);
                many.push_back(std::make_unique<Proc>(std::vector<std::string>{K2780_RX_SIM},
                                                      many_rx(i), dir.file("many" + n + ".log"),
                                                      dir.file("many" + n + ".err")));
            }
            Proc many_t({K2780_TX_SIM}, many_tx, "/dev/null", dir.file("many.err"));
            EXPECT_EQ(many_t.wait(), 7) << many_t.err();
            for (auto& p : many) {
                EXPECT_EQ(p->wait(), 9) << p->err();
            }
        }
        Proc link({K2780_SIM_LINK, "--packets", "100", "--ber", "1e-3", "--seed", "4", "--log",
                   dir.file("link.rx"), "--tx-log", dir.file("link.tx")},
                  "", dir.file("link.out"), dir.file("link.err"));
        EXPECT_EQ(link.wait(), 0) << link.err();
        std::vector<std::string> contents;
        for (const char* f : files) {
            std::string text = read_file(dir.file(f));
            // The report's dates (when it was made, when the log was) are
            // the wall clock's.
            text = std::regex_replace(text, std::regex("[0-9]{4}-[0-9-]+ [0-9:]+ UTC"), "DATE");
            contents.push_back(text);
        }
        return contents;
    };
    const auto quiet = run();
    std::vector<std::string> loaded;
    {
        Load load;
        loaded = run();
    }
    for (size_t i = 0; i < std::size(files); i++) {
        EXPECT_FALSE(quiet[i].empty()) << files[i];
        EXPECT_TRUE(quiet[i] == loaded[i]) << files[i] << " differs under load";
    }
}

// ---- The air's rules at their edges, with the transmitter played by hand ----
//
// One receiver's SocketAir in this process, on a virtual clock the test
// sets, and the other side of its link a socket the test writes the
// transmitter's messages to: which of them has arrived at a strobe is the
// test's choice, so each rule is seen to hold whatever arrives when.

using k2780sim::AirMessage;

constexpr uint64_t kUs = 1000;
// The default air: 4 us a bit; preamble and sync word 256 us; a packet
// 2368 us; the receiver's strobe at the latest 342 us before the sync word
// ends (sync word 128 us, 16 preamble bits 64 us, settling 150 us); the
// transmitter's first bit 120 us after its strobe.
constexpr uint64_t kHeadNs = 256 * kUs, kPacketNs = 2368 * kUs, kLookbackNs = 342 * kUs,
                   kTxSettleNs = 120 * kUs, kPreambleNs = 128 * kUs;

class EdgeReport : public k2780sim::AirReport {
  public:
    uint64_t clock = 0;
    std::vector<std::string> notes;
    k2780sim::AirCounts tally;
    uint64_t now_ns() override {
        return clock;
    }
    void note(const std::string& text) override {
        notes.push_back(text);
    }
    [[noreturn]] void fail(const std::string& what) override {
        throw std::runtime_error(what);
    }
    k2780sim::AirCounts& counts() override {
        return tally;
    }
    unsigned long packets_received() const override {
        return 0;
    }
    unsigned long packets_sent() const override {
        return 0;
    }
    // A wait for the other side that the test did not provide for ends the
    // test in seconds, not at the air's safety net of two minutes.
    void waiting() override {
        if (++waits > 30) {
            throw std::runtime_error("waited 3 s for the other side");
        }
    }
    unsigned waits = 0;
    void turnaround(const k2780sim::TurnaroundSample& s) override {
        samples.push_back(s);
    }
    std::vector<k2780sim::TurnaroundSample> samples;
};

class NoObserver : public k2780sim::K2780Observer {
  public:
    void on_strobe(uint8_t) override {}
    void on_reset_check() override {}
    void on_packet_read() override {}
    void on_packet_sent() override {}
    void on_reset(const std::string&, bool) override {}
    void on_frame_done(size_t) override {}
    void on_misuse(const std::string&) override {}
};

// The receiver's air, joined to a transmitter the test plays.
class HandLink {
  public:
    HandLink() {
        scenario_.air = dir_.file("air");
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, scenario_.air.c_str(), scenario_.air.size() + 1);
        EXPECT_EQ(bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        air_ = std::make_unique<k2780sim::SocketAir>(scenario_, &report);
        device_ = std::make_unique<k2780sim::K2780>(scenario_.k2780, air_.get(), &observer_);
        air_->attach(device_.get());
        air_->start();
        fd_ = accept(listener_, nullptr, nullptr);
        EXPECT_GE(fd_, 0);
    }
    ~HandLink() {
        close(fd_);
        close(listener_);
    }
    k2780sim::SocketAir& air() {
        return *air_;
    }
    // The air at time t, as run control calls it first at every call.
    k2780sim::SocketAir& at(uint64_t t) {
        report.clock = t;
        air_->poll();
        return *air_;
    }
    void promise(uint64_t clock, uint64_t horizon) {
        AirMessage m;
        m.kind = k2780sim::kAirPromise;
        m.clock_ns = clock;
        m.horizon_ns = horizon;
        put(m);
    }
    void leave(uint64_t clock) {
        AirMessage m;
        m.kind = k2780sim::kAirLeave;
        m.clock_ns = clock;
        put(m);
    }
    // Packet seq whose sync word ends at sync_end, sent at its strobe.
    void packet(uint64_t seq, uint64_t sync_end) {
        AirMessage m;
        m.kind = k2780sim::kAirPacket;
        m.seq = seq;
        m.sync_end_ns = sync_end;
        m.start_ns = sync_end - kHeadNs;
        m.end_ns = m.start_ns + kPacketNs;
        m.clock_ns = m.start_ns - kTxSettleNs;
        m.horizon_ns = sync_end;
        m.len = 64;
        put(m);
    }
    // The fate of packet seq in the notes ("" when none).
    std::string fate(uint64_t seq) const {
        const std::string head = "air: packet " + std::to_string(seq) + " ";
        for (const std::string& n : report.notes) {
            if (n.compare(0, head.size(), head) == 0) {
                return n.substr(head.size());
            }
        }
        return "";
    }

    EdgeReport report;

  private:
    void put(AirMessage m) {
        m.magic = k2780sim::kAirMagic;
        EXPECT_EQ(::send(fd_, &m, sizeof m, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof m));
    }
    TempDir dir_;
    k2780sim::Scenario scenario_;
    NoObserver observer_;
    std::unique_ptr<k2780sim::SocketAir> air_;
    std::unique_ptr<k2780sim::K2780> device_;
    int listener_ = -1, fd_ = -1;
};

struct StrobeEdge {
    const char* name;
    bool listen; // the strobe: receive (0xC0), or standby (0xA0) after listening since 0
    int64_t
        at; // ns after the latest receive strobe that hears the packet / after its sync word's end
    const char* fate;
};

// A strobe on the very edge of a packet's hearing decides it one way, by
// the strobe's virtual time alone: the packet known at the strobe or
// learned after it, and with the other side's end looked for at the strobe
// first (end.with_peer), as run control does.
TEST(AirEdges, AStrobeOnTheEdgeOfAPacketDecidesItOneWay) {
    const StrobeEdge edges[] = {
        {"receive strobe at the latest time", true, 0, "received, 0 bits flipped"},
        {"receive strobe 1 ns too late", true, 1, "not heard (bringing up)"},
        {"standby strobe as the sync word ends", false, 0, "not heard (bringing up)"},
        {"standby strobe 1 ns after", false, 1, "not heard (cut off)"},
    };
    const uint64_t sync_end = 10000 * kUs;
    const uint64_t sent_at = sync_end - kHeadNs - kTxSettleNs;
    for (const StrobeEdge& e : edges) {
        const uint64_t strobe = (e.listen ? sync_end - kLookbackNs : sync_end) + e.at;
        for (bool known : {true, false}) {
            for (bool with_peer : {false, true}) {
                // A receiver that listens waits at its strobe for what the
                // transmitter sent before it; and the transmitter's clock
                // cannot be past its packet's strobe before it has sent it.
                const uint64_t peer_known = strobe - kPreambleNs;
                if (!known && (!e.listen || (with_peer && peer_known >= sent_at))) {
                    continue;
                }
                SCOPED_TRACE(std::string(e.name) + (known ? ", packet known" : ", packet later") +
                             (with_peer ? ", with the peer's end" : ""));
                HandLink link;
                if (!e.listen) {
                    link.at(0).listen();
                }
                if (known) {
                    link.packet(1, sync_end);
                } else {
                    link.promise(peer_known + 1, sync_end);
                }
                link.promise(strobe, known ? strobe + kHeadNs : sync_end);
                if (with_peer) {
                    EXPECT_FALSE(link.at(strobe).peer_gone_by(strobe));
                }
                if (e.listen) {
                    link.at(strobe).listen();
                } else {
                    link.at(strobe).stop_listening();
                }
                if (!known) {
                    link.packet(1, sync_end);
                }
                const uint64_t end = sync_end - kHeadNs + kPacketNs;
                link.promise(end, end + kTxSettleNs + kHeadNs);
                link.at(end + kUs).end();
                EXPECT_EQ(link.fate(1), e.fate);
            }
        }
    }
}

// A run that ends while the receiver waits for its next packet keeps the
// last turnaround sample only when that packet's sync word ended by the end,
// in virtual time: not when its message happened to have arrived.
TEST(AirEdges, TheLastTurnaroundSampleIsDecidedInVirtualTime) {
    const uint64_t sync1 = 1000 * kUs, end1 = sync1 - kHeadNs + kPacketNs;
    const uint64_t sync2 = end1 + 400 * kUs + kHeadNs;
    struct Case {
        const char* name;
        bool next_arrived;
        uint64_t end_at;
        size_t samples;
    };
    const Case cases[] = {
        {"ends before the next sync word, the next packet arrived", true, sync2 - 1, 0},
        {"ends before the next sync word, nothing arrived", false, sync2 - 1, 0},
        {"ends as the next sync word ends", true, sync2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandLink link;
        link.at(0).listen();
        link.packet(1, sync1);
        link.promise(end1, end1 + kTxSettleNs + kHeadNs);
        EXPECT_TRUE(link.at(end1 - 1).busy_line());
        EXPECT_FALSE(link.at(end1).busy_line());
        link.at(end1 + 300 * kUs).listen();
        if (c.next_arrived) {
            link.packet(2, sync2);
            link.promise(sync2, sync2 + kPacketNs);
        } else {
            link.promise(sync2 - kHeadNs - kTxSettleNs, sync2);
        }
        link.at(c.end_at).end();
        ASSERT_EQ(link.report.samples.size(), c.samples);
        if (c.samples) {
            EXPECT_EQ(link.report.samples[0].turnaround_ns, 300 * kUs);
            EXPECT_EQ(link.report.samples[0].budget_ns, sync2 - kLookbackNs - end1);
        }
    }
}

// Packets that end while the receiver brings its transceiver up are noted
// where the receiver's run decides them, whether their messages came before
// its strobes or after.
TEST(AirEdges, NotesOfPacketsNotHeardFallAtTheSamePlace) {
    std::vector<std::string> notes[2];
    for (bool early : {true, false}) {
        HandLink link;
        auto step = [&](const char* what) { link.report.notes.push_back(what); };
        if (early) {
            link.packet(1, 1000 * kUs);
            link.promise(1500 * kUs, 4000 * kUs);
        }
        link.at(2000 * kUs).reset();
        step("reset");
        if (!early) {
            link.packet(1, 1000 * kUs);
            link.promise(1500 * kUs, 4000 * kUs);
        }
        link.at(3000 * kUs).stop_listening();
        step("standby");
        link.at(3500 * kUs).listen();
        step("receive");
        link.promise(4000 * kUs, 6000 * kUs);
        EXPECT_TRUE(link.at(4000 * kUs).busy_line());
        step("busy line");
        notes[early] = link.report.notes;
    }
    EXPECT_EQ(notes[0], notes[1]);
    EXPECT_NE(std::find(notes[0].begin(), notes[0].end(), "air: packet 1 not heard (bringing up)"),
              notes[0].end());
}

// Whether the other side had left by t less the preamble has one answer
// when its clock is exactly there: its leave at that time may still be on
// its way, and is waited for.
TEST(AirEdges, APeerClockExactlyAtTheEdgeWaitsForWhatFollows) {
    const uint64_t t = 5000 * kUs, edge = t - kPreambleNs;
    for (bool leaves : {true, false}) {
        SCOPED_TRACE(leaves ? "the leave follows" : "its clock goes on");
        HandLink link;
        link.promise(edge, edge + kTxSettleNs + kHeadNs);
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (leaves) {
                link.leave(edge);
            } else {
                link.promise(edge + 1, edge + 1 + kTxSettleNs + kHeadNs);
            }
        });
        EXPECT_EQ(link.at(t).peer_gone_by(t), leaves);
        later.join();
    }
}

} // namespace
