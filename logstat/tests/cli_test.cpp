// The command line: inputs, exit statuses, --tee, --packets, --live.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "process.h"

using nlohmann::json;
using namespace logstat_test;

namespace {

std::string sim_log(const std::string& name, const std::string& scenario) {
    const std::string scn = temp_path(name + ".scn"), log = temp_path(name + ".log");
    write_file(scn, scenario);
    write_file(log, run({K2780_RX_SIM_BIN}, "", {{"K2780_SIM", scn}}).out);
    return log;
}

} // namespace

TEST(Cli, UnreadableInputIsExitStatusTwo) {
    const std::string good = sim_log("good", "end.packets = 2\n");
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
        std::vector<std::string> argv = {LOGSTAT_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_EQ(run({LOGSTAT_BIN, "--bogus"}).status, 1);
}

TEST(Cli, TeePassesTheLogThroughUnchanged) {
    const std::string log = sim_log("tee", "end.packets = 3\n");
    std::string text = read_file(log) + "odd \xFF\x00 bytes\r\nno newline at the end";
    text[text.size() / 2] = '\0';
    const std::string path = temp_path("tee_in.log");
    write_file(path, text);
    Result r = run({LOGSTAT_BIN, "--tee", "--json"}, path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text);
    json j = json::parse(r.err); // the summary goes to standard error
    EXPECT_EQ(j["inputs"][0], "(standard input)");
    EXPECT_GE(j["unknown_lines"].get<int>(), 1);
}

TEST(Cli, PacketsCsvHasOneRowPerPacket) {
    const std::string log =
        sim_log("csv", "end.packets = 6\nreset.before_packet = 4\npayload.5 = fill 00\n");
    const std::string csv = temp_path("p.csv");
    Result r = run({LOGSTAT_BIN, "--json", "--packets", csv, log});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(read_file(csv));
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

TEST(Cli, ReadsStandardInputAndSeveralFiles) {
    const std::string a = sim_log("a", "end.packets = 2\n");
    const std::string b = sim_log("b", "end.packets = 3\n");
    json one = json::parse(run({LOGSTAT_BIN, "--json"}, a).out);
    EXPECT_EQ(one["packets"], 2);
    json both = json::parse(run({LOGSTAT_BIN, "--json", a, b}).out);
    EXPECT_EQ(both["packets"], 5);
    EXPECT_EQ(both["bringups"], 2);
    EXPECT_EQ(both["per_bringup"][0]["ended_by"], "next_run");
}

TEST(Cli, LiveSummaryOnInterrupt) {
    const std::string log = read_file(sim_log("live", "end.packets = 4\n"));
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    const std::vector<std::string> words = command({LOGSTAT_BIN, "--live", "--json"});
    std::vector<char*> args;
    for (const std::string& a : words) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[1]);
        close(from_child[0]);
        execv(args[0], args.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    // The writer stays open, as a running receiver would.
    ASSERT_EQ(write(to_child[1], log.data(), log.size()), static_cast<ssize_t>(log.size()));
    // The tool reads its input only once its handler for SIGINT is in place:
    // the interrupt is sent when the pipe is empty (the deadline is a safety net).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int unread = 0;
    while (ioctl(to_child[1], FIONREAD, &unread) == 0 && unread > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(5000);
    }
    EXPECT_EQ(unread, 0) << "k2780-logstat did not read its input";
    kill(pid, SIGINT);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(from_child[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(to_child[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    json j = json::parse(out);
    EXPECT_EQ(j["packets"], 4);
    EXPECT_EQ(j["state"], "running");
}
