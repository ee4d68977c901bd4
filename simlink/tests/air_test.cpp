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
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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
};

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
    std::string rx_scn =
        dir.write("rx.scn", scenario(dir, "end.packets = 60\nchannel.ber = 2e-3\nseed = 3\n" +
                                              std::string(rx_side ? reset : "")));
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

INSTANTIATE_TEST_SUITE_P(EitherSide, ResetDuringLink,
                         ::testing::Values(ResetCase{"transmitter", false},
                                           ResetCase{"receiver", true}),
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
    // The transmitter's gap holds a 65-byte frame: at least 65 x 9 x 256 / 500 MHz.
    EXPECT_GT(timing["budget_us"]["min"].get<double>(), 299.5 + 256.0);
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
    const char* const files[] = {"rx.log", "rx.err",  "rx.bus",  "tx.log",   "tx.err",
                                 "tx.bus", "link.rx", "link.tx", "link.out", "link.err"};
    auto run = [&] {
        Proc rx({K2780_RX_SIM}, rx_scn, dir.file("rx.log"), dir.file("rx.err"));
        Proc tx({K2780_TX_SIM}, tx_scn, dir.file("tx.log"), dir.file("tx.err"));
        EXPECT_EQ(rx.wait(), 0) << rx.err();
        EXPECT_EQ(tx.wait(), 9) << tx.err();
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

} // namespace
