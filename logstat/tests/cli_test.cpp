// The command line: inputs, exit statuses, --tee, --packets, --live.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support.h"

using nlohmann::json;
using namespace logstat_test;

namespace {

class Cli : public ::testing::Test {
  protected:
    std::string sim(const std::string& name, const std::string& scenario, bool tx = false) {
        return sim_log(dir_, name, tx, scenario).path;
    }
    std::string file(const std::string& name) const {
        return dir_.file(name);
    }
    testkit::TempDir dir_{"logstat_cli"};
};

} // namespace

TEST_F(Cli, UnreadableInputIsExitStatusTwo) {
    const std::string good = sim("good", "end.packets = 2\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* words;
    };
    const Case cases[] = {
        {"missing file", {"/nonexistent/k2780.log"}, "/nonexistent/k2780.log"},
        {"a directory", {"/tmp"}, "/tmp"},
        {"second of two missing", {good, "/nonexistent/second.log"}, "second.log"},
        {"packets file not writable", {"--packets", "/nonexistent/p.csv", good}, "p.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv;
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = logstat(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_EQ(logstat({"--bogus"}).status, 1);
}

TEST_F(Cli, TeePassesTheLogThroughUnchanged) {
    const std::string log = sim("tee", "end.packets = 3\n");
    std::string text = testkit::read_file(log) + "odd \xFF\x00 bytes\r\nno newline at the end";
    text[text.size() / 2] = '\0';
    const std::string path = file("tee_in.log");
    testkit::write_file(path, text);
    Result r = logstat({"--tee", "--json"}, path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text);
    json j = json::parse(r.err); // the summary goes to standard error
    EXPECT_EQ(j["inputs"][0], "(standard input)");
    EXPECT_GE(j["unknown_lines"].get<int>(), 1);
}

TEST_F(Cli, PacketsCsvHasOneRowPerPacket) {
    const std::string log =
        sim("csv", "end.packets = 6\nreset.before_packet = 4\npayload.5 = fill 00\n");
    const std::string csv = file("p.csv");
    Result r = logstat({"--json", "--packets", csv, log});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(testkit::read_file(csv));
    std::string row;
    std::getline(in, row);
    EXPECT_EQ(row, "packet,bringup,wrong_bytes,wrong_bits");
    std::vector<std::string> rows;
    while (std::getline(in, row)) {
        rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], "1,1,0,0");
    EXPECT_EQ(rows[3], "4,2,0,0");
    // Packet 5 is all zero bytes: every byte but the ones equal to 00 in the
    // pattern is wrong, 256 bits in all.
    EXPECT_EQ(rows[4].substr(0, 4), "5,2,");
    EXPECT_EQ(rows[4].substr(rows[4].rfind(',') + 1), "256");
}

TEST_F(Cli, ReadsStandardInputAndSeveralFiles) {
    const std::string a = sim("a", "end.packets = 2\n");
    const std::string b = sim("b", "end.packets = 3\n");
    json one = json::parse(logstat({"--json"}, a).out);
    EXPECT_EQ(one["packets"], 2);
    json both = json::parse(logstat({"--json", a, b}).out);
    EXPECT_EQ(both["packets"], 5);
    EXPECT_EQ(both["bringups"], 2);
    EXPECT_EQ(both["per_bringup"][0]["ended_by"], "next_run");
}

TEST_F(Cli, LiveSummaryOnInterrupt) {
    const std::string log = testkit::read_file(sim("live", "end.packets = 4\n"));
    int to_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    testkit::Command c = testkit::program(LOGSTAT_BIN, {"--live", "--json"});
    c.in = testkit::Stream::descriptor(to_child[0]);
    testkit::Process p(c);
    close(to_child[0]);
    ASSERT_TRUE(p.started()) << p.error();
    // The writer stays open, as a running receiver would.
    ASSERT_EQ(write(to_child[1], log.data(), log.size()), static_cast<ssize_t>(log.size()));
    // The tool reads its input only once its handler for SIGINT is in place:
    // the interrupt is sent when the pipe is empty (the deadline is a safety net).
    const auto deadline = testkit::deadline_in();
    int unread = 0;
    while (ioctl(to_child[1], FIONREAD, &unread) == 0 && unread > 0 &&
           testkit::Clock::now() < deadline) {
        usleep(5000);
    }
    EXPECT_EQ(unread, 0) << "k2780-logstat did not read its input";
    p.signal(SIGINT);
    std::string out;
    p.read_to_end([&](const std::string& line) { out += line + "\n"; }, deadline);
    EXPECT_EQ(p.wait(deadline), 130);
    close(to_child[1]);
    json j = json::parse(out);
    EXPECT_EQ(j["packets"], 4);
    EXPECT_EQ(j["state"], "running");
}
