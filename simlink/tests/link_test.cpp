// k2780-sim-link stopped before its end, by Ctrl-C or by its own time limit:
// the transmitter is stopped first and the receiver outlives it, so that
// the logs account for every packet sent.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "host/process.h"
#include "host/sim_summary.h"
#include "host/temp_dir.h"

namespace {

using k2780host::Clock;
using k2780host::read_file;

constexpr std::chrono::seconds kLimit{30};

// One side's summary among the launcher's lines ("rx: sim: end=...").
k2780host::SimSummary side_summary(const std::string& err, const std::string& side) {
    std::istringstream lines(err);
    std::string line, own;
    while (std::getline(lines, line)) {
        if (line.rfind(side + ": ", 0) == 0) {
            own += line.substr(side.size() + 2) + "\n";
        }
    }
    return k2780host::parse_sim_summary(own);
}

TEST(SimLinkStopped, TheTransmitterFirstWhateverStopsTheRun) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool interrupt;
        int status;
    };
    const Case cases[] = {
        {"Ctrl-C", {}, true, 130},
        {"its time limit", {"--timeout", "1"}, false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        k2780host::TempDir dir("k2780-sim-link-stop");
        std::vector<std::string> args = {"--seconds", "30", "--real-time", "--json", "--verbose"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        k2780host::Command c = k2780host::program(K2780_SIM_LINK, args);
        c.out = k2780host::Stream::file(dir.file("out"));
        c.err = k2780host::Stream::file(dir.file("err"));
        k2780host::Process p(c);
        ASSERT_TRUE(p.started()) << p.error();
        if (k.interrupt) {
            const auto deadline = Clock::now() + kLimit;
            while (Clock::now() < deadline && p.running() &&
                   read_file(dir.file("err")).find("(transmitter): sending") == std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            kill(p.pid(), SIGINT);
        }
        EXPECT_EQ(p.wait(Clock::now() + kLimit), k.status);
        const std::string err = read_file(dir.file("err"));
        const std::size_t tx_stop = err.find("tx (transmitter): stopping the transmitter");
        EXPECT_NE(tx_stop, std::string::npos) << err;
        EXPECT_EQ(err.find("rx (receiver): stopping the receiver"), std::string::npos) << err;
        // The receiver ended after the transmitter had left the air, and
        // every packet sent reached it: read, or not heard for its timing
        // (a clean channel; a Pi 3's receiver is late for every other one).
        const k2780host::SimSummary rx = side_summary(err, "rx"), tx = side_summary(err, "tx");
        EXPECT_EQ(tx.end(), "signal") << err;
        EXPECT_EQ(rx.end(), "peer") << err;
        EXPECT_EQ(tx.number("air_nobody"), 0) << err;
        EXPECT_GT(tx.number("packets_sent"), 0) << err;
        EXPECT_EQ(rx.number("air_lost"), 0) << err;
        EXPECT_EQ(rx.number("packets_received") + rx.number("air_not_heard"),
                  tx.number("packets_sent"))
            << err;
        const nlohmann::json j = nlohmann::json::parse(read_file(dir.file("out")), nullptr, false);
        ASSERT_TRUE(j.is_object()) << read_file(dir.file("out"));
        EXPECT_EQ(j["pairing"]["not_read"], rx.number("air_not_heard")) << j.dump();
    }
}

// The run's records beside the summary: the page and the JUnit XML, written
// by k2780-logstat, and the receiver's log named as the transmitter's is.
TEST(SimLinkRecords, PageJunitAndTheLogsNamed) {
    k2780host::TempDir dir("k2780-sim-link-records");
    const auto r = k2780host::run(
        k2780host::program(K2780_SIM_LINK, {"--packets", "50", "--html", dir.file("run.html"),
                                            "--junit", dir.file("run.xml")}),
        kLimit);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string summary;
    for (const std::string& line : r.lines) {
        summary += line + "\n";
    }
    EXPECT_NE(summary.find("(a temporary log: --log FILE keeps it)"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("(standard input)"), std::string::npos) << summary;
    EXPECT_NE(read_file(dir.file("run.html")).find("<svg"), std::string::npos);
    const std::string xml = read_file(dir.file("run.xml"));
    EXPECT_NE(xml.find("<testsuite"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
}

// Several receivers on the one air, each with its own channel: each
// receiver's channel line, summary and figures are its own.
TEST(SimLinkReceivers, EachHearsThroughItsOwnChannel) {
    const auto r = k2780host::run(
        k2780host::program(K2780_SIM_LINK,
                           {"--receiver", "ber=2e-3,seed=3", "--receiver", "loss=0.2", "--receiver",
                            "", "--seconds", "0.5", "--board", "pi4", "--json"}),
        kLimit);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out;
    for (const std::string& line : r.lines) {
        out += line + "\n";
    }
    const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    const std::regex line(R"(receiver (\d): channel: ber ([^,]+), loss ([^,]+), seed \d+: )"
                          R"(transmitter sent (\d+), receiver read (\d+), (\d+) of them with \d+ )"
                          R"(bits flipped; not read (\d+): lost (\d+) by the channel)");
    int seen = 0;
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), line);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const int receiver = std::stoi(m[1]);
        const unsigned long sent = std::stoul(m[4]), read = std::stoul(m[5]),
                            wrong = std::stoul(m[6]), not_read = std::stoul(m[7]),
                            lost = std::stoul(m[8]);
        SCOPED_TRACE(receiver);
        EXPECT_EQ(sent, read + not_read);
        EXPECT_GT(sent, 100u);
        // Noisy: wrong packets, none lost; lossy: lost, none wrong; clean.
        EXPECT_EQ(wrong > 0, receiver == 1);
        EXPECT_EQ(lost > 0, receiver == 2);
        seen++;
    }
    EXPECT_EQ(seen, 3) << r.err;
    const std::string text = j.dump();
    for (const char* name : {"receiver 1's temporary log", "receiver 3's temporary log"}) {
        EXPECT_NE(text.find(name), std::string::npos) << name;
    }
}

} // namespace
