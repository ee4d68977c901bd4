// The command line: inputs, outputs, exit statuses, --tee, --packets, --live.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "compress.h"
#include "support.h"

using nlohmann::json;
using namespace logstat_test;

namespace {

// googletest builds a new fixture object for each test, so a test starts with its own dir_ and
// file names such as "rx" can come back from one test to the next.
class Cli : public ::testing::Test {
  protected:
    // The scenario is text with one "key = value" setting to a line; an empty one takes the
    // simulator's defaults. With tx the log is a transmitter's, else a receiver's. What comes back
    // is the log's path.
    std::string sim(const std::string& name, const std::string& scenario, bool tx = false) {
        return sim_log(dir_, name, tx, scenario).path;
    }
    std::string file(const std::string& name) const {
        return dir_.file(name);
    }
    k2780host::TempDir dir_{"logstat_cli"};
};

// k2780-logstat reading a pipe whose writer stays open, as a running
// receiver's would, and given a whole log.
struct PipedLogstat {
    std::unique_ptr<k2780host::Process> process;
    // Stays -1 until the pipe exists, so that the destructor closes nothing it was not given.
    int writer = -1;
    // The body of a destructor runs before the members are destroyed: the writer is closed first,
    // so the tool meets the end of its input before the Process object goes.
    ~PipedLogstat() {
        if (writer >= 0) {
            close(writer);
        }
    }
};

// Starts it and comes back once the pipe is empty: the tool reads its input
// only once its signal handlers are in place and its outputs' temporary
// files are open (the deadline is a safety net).
void start_piped(const std::vector<std::string>& args, const std::string& log,
                 k2780host::Clock::time_point deadline, PipedLogstat* piped) {
    int to_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    k2780host::Command c = k2780host::program(LOGSTAT_BIN, args);
    c.in = k2780host::Stream::descriptor(to_child[0]);
    piped->process = std::make_unique<k2780host::Process>(c);
    // Handed over before the first assertion that can leave this function, so that the destructor
    // closes the writer on those paths too.
    piped->writer = to_child[1];
    // The parent gives up its copy of the read end, which leaves the child's as the one that
    // counts.
    close(to_child[0]);
    // An ASSERT leaves this function only, not the test that called it. That is why the callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE, which stops the test as well.
    ASSERT_TRUE(piped->process->started()) << piped->process->error();
    // The pipe blocks, so the write comes back with the full size even for a log larger than the
    // pipe holds, provided the tool is reading at the other end.
    ASSERT_EQ(write(piped->writer, log.data(), log.size()), static_cast<ssize_t>(log.size()));
    int unread = 0;
    // FIONREAD asks how many bytes still sit in the pipe. It is polled every 5 ms, until the count
    // is 0 or the deadline has passed; in the second case the count left over fails the check
    // below.
    while (ioctl(piped->writer, FIONREAD, &unread) == 0 && unread > 0 &&
           k2780host::Clock::now() < deadline) {
        usleep(5000);
    }
    EXPECT_EQ(unread, 0) << "k2780-logstat did not read its input";
}

} // namespace

// Runs a table of command lines that cannot be carried out. Each has to give exit status 2, one
// line on standard error that holds the words of its row, and nothing on standard output.
TEST_F(Cli, UnreadableInputOrBadUsageIsExitStatusTwo) {
    // A sound log, so that in the rows that use it the mistake under test is the one thing to
    // complain of.
    const std::string good = sim("good", "end.packets = 2\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string words;
    };
    // The paths under /nonexistent fail both for reading and for writing, because the directory
    // itself is missing. In the rows on usage the words name the option at fault, and for the
    // mistyped one also the nearest real option.
    const Case cases[] = {
        {"missing file", {"/nonexistent/k2780.log"}, "/nonexistent/k2780.log"},
        {"a directory", {"/tmp"}, "/tmp"},
        {"second of two missing", {good, "/nonexistent/second.log"}, "second.log"},
        {"packets file not writable", {"--packets", "/nonexistent/p.csv", good}, "p.csv"},
        {"page not writable", {"--html", "/nonexistent/r.html", good}, "r.html"},
        {"transmitter's log missing", {"--tx", "/nonexistent/tx.log", good}, "tx.log"},
        {"unknown option", {"--bogus", good}, "unknown option --bogus"},
        {"option without its value", {good, "--packets"}, "--packets needs FILE"},
        {"an empty file name", {"-o", "", good}, "-o needs a file name, not an empty one"},
        {"a mistyped option", {"--htm", "p.html", good}, "(did you mean --html?)"},
        {"a rate above 1", {"--max-per", "2", good}, "--max-per wants a rate from 0 to 1"},
        {"a rate that is no number", {"--max-ber", "1e-3x", good}, "not \"1e-3x\""},
        {"a negative count", {"--min-packets", "-1", good}, "--min-packets wants a whole number"},
        {"--tx without the receiver's log", {"--tx", good}, "takes the receiver's log after it"},
        {"--label after several logs", {good, good, "--label", "x"}, "--label x names the log"},
        {"two labels for one log",
         {"--label", "A", "--label", "B", good},
         "--label A and --label B both name " + good},
        {"standard input twice", {"--tx", "-", "-"}, "read only once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv;
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = logstat(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        // One line, not the whole help.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // This holds too for the rows whose first log can be read: a good log followed by a
        // missing one gives no partial report.
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(Cli, HelpAndVersion) {
    Result help = logstat({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match at the very start only, so a result of 0 means that the text
    // begins with these words.
    EXPECT_EQ(help.out.rfind("usage: k2780-logstat", 0), 0u);
    for (const char* option : {"--tx TXLOG", "--max-per X", "-o, --output FILE", "--version"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    Result version = logstat({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("k2780-logstat ", 0), 0u) << version.out;
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
    Result wrong = logstat({"--bogus"});
    // Compared whole, unlike the table above: this pins the program's name in front, the hint at
    // the end and the single newline.
    EXPECT_EQ(wrong.err, "k2780-logstat: unknown option --bogus; try --help\n");
}

// Feeds the tool a log with odd bytes on standard input and checks that --tee hands on the same
// bytes, while the summary moves to standard error. A second run sends the copy to a file and
// checks the name under which the log is then shown.
TEST_F(Cli, TeePassesTheLogThroughUnchanged) {
    const std::string log = sim("tee", "end.packets = 3\n");
    std::string text = k2780host::read_file(log) + "odd \xFF\x00 bytes\r\nno newline at the end";
    // A NUL in the middle of the log: a copy made with C string functions would stop here. The
    // comparison below goes by length, so it would notice.
    text[text.size() / 2] = '\0';
    const std::string path = file("tee_in.log");
    k2780host::write_file(path, text);
    // The second argument is the file given as standard input. No log is named on the command
    // line, hence the name "(standard input)" in the report.
    Result r = logstat({"--tee", "--json"}, path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text);
    json j = json::parse(r.err); // the summary goes to standard error
    EXPECT_EQ(j["file"], "(standard input)");
    EXPECT_EQ(j["logged"]["from"], "live");
    // Standard input passed on is a live stream: its packets are stamped.
    ASSERT_TRUE(j["time_base"].is_object()) << j["time_base"];
    // The windows' counts have to add up to the packets of the whole log, so that no packet is
    // missing from the time base or counted in two windows.
    uint64_t stamped = 0;
    for (const json& w : j["time_base"]["windows"]) {
        stamped += w["packets"].get<uint64_t>();
    }
    EXPECT_EQ(stamped, j["packets"].get<uint64_t>());
    EXPECT_GE(j["anomalies"]["unknown_lines"].get<int>(), 1);

    // Kept in a file, the copy names the log in the summary and on the page.
    const std::string kept = file("kept.log"), page = file("live.html");
    // Built by hand because standard output has to go to a file here, which the plain helper call
    // does not ask for. The summary is then looked for on standard error.
    k2780host::Command c = k2780host::program(LOGSTAT_BIN, {"--tee", "--html", page});
    c.in = k2780host::Stream::file(path);
    c.out = k2780host::Stream::file(kept);
    r = run_captured(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(k2780host::read_file(kept), text);
    const std::string shown = kept + " (standard input, copied by --tee)";
    EXPECT_NE(r.err.find("log        " + shown), std::string::npos) << r.err;
    EXPECT_NE(k2780host::read_file(page).find("<code>" + shown + "</code>"), std::string::npos);
}

// Checks the CSV of --packets row by row for one log, then for two. The reset before packet 4
// starts bring-up 2 while the packet number runs on, so packets 4 to 6 carry a 2 in the third
// column.
TEST_F(Cli, PacketsCsvHasOneRowPerPacket) {
    const std::string log =
        sim("csv", "end.packets = 6\nreset.before_packet = 4\npayload.5 = fill 00\n");
    const std::string csv = file("p.csv");
    Result r = logstat({"--json", "--packets", csv, log});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(k2780host::read_file(csv));
    std::string row;
    // The header is taken off first, so that rows holds packets alone: rows[0] is packet 1 and
    // rows[3] is packet 4, the first one after the reset.
    std::getline(in, row);
    EXPECT_EQ(row, "file,packet,bringup,wrong_bytes,wrong_bits");
    std::vector<std::string> rows;
    while (std::getline(in, row)) {
        rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], log + ",1,1,0,0");
    EXPECT_EQ(rows[3], log + ",4,2,0,0");
    // Packet 5 is all zero bytes: every byte but the ones equal to 00 in the
    // pattern is wrong, 256 bits in all.
    EXPECT_EQ(rows[4].substr(0, log.size() + 5), log + ",5,2,");
    // The text after the last comma is wrong_bits, half of the packet's 512 bits. The column
    // before it, wrong_bytes, is not compared, since it depends on how many bytes of the pattern
    // are 00.
    EXPECT_EQ(rows[4].substr(rows[4].rfind(',') + 1), "256");

    // Several logs: each row names its file, quoted when it holds a comma.
    const std::string other =
        dir_.write("b,c.log", k2780host::read_file(sim("b", "end.packets = 2\n")));
    // Writes to the same CSV path again: the second run replaces the rows of the first one. The
    // file called "b,c.log" brings the comma that makes quoting necessary.
    ASSERT_EQ(logstat({"--packets", csv, log, other}).status, 0);
    const std::string all = k2780host::read_file(csv);
    EXPECT_NE(all.find("\n" + log + ",6,2,"), std::string::npos) << all;
    // The newlines on both sides pin a whole row. Its bring-up is 1 again although the log before
    // it ended in bring-up 2: the count starts anew with each file.
    EXPECT_NE(all.find("\n\"" + other + "\",2,1,0,0\n"), std::string::npos) << all;
}

// Several logs on one command line are separate boards, in the order given. The test looks at the
// JSON, at the text with its comparison table, and then at two --tx pairs in one call.
TEST_F(Cli, SeveralBoardsEachWithItsOwnReportThenATable) {
    const std::string a = sim("a", "end.packets = 2\n");
    const std::string b = sim("b", "end.packets = 3\npayload.2 = errors 4\n");
    const std::string t = sim("t", "end.packets = 8\n", true);
    // With a single log the report's fields sit at the top of the JSON object. With several they
    // move into the "boards" array, one entry to a log or pair.
    json one = json::parse(logstat({"--json"}, a).out);
    EXPECT_EQ(one["packets"], 2);
    EXPECT_TRUE(one["time_base"].is_null()); // a file is no live stream
    json all = json::parse(logstat({"--json", "--label", "board A", a, b, t}).out);
    ASSERT_EQ(all["boards"].size(), 3u);
    for (const json& l : all["boards"]) {
        // Never one run: each log holds its own single bring-up.
        EXPECT_EQ(l["bringups"], 1);
        EXPECT_EQ(l["bringup_list"][0]["ended_by"], "end_of_log");
    }
    EXPECT_EQ(all["boards"][0]["label"], "board A");
    // A board without --label keeps the key, with null as its value. The label given before the
    // first log belongs to that log alone.
    EXPECT_EQ(all["boards"][1]["label"], nullptr);
    EXPECT_EQ(all["boards"][1]["bit_errors"], 4);
    EXPECT_EQ(all["boards"][2]["packets_sent"], 8);
    const std::string text = logstat({"--label", "board A", a, b, t}).out;
    EXPECT_NE(text.find("  label      board A\n"), std::string::npos) << text;
    // The names also stand in the boards' own reports further up, so the rows are searched from
    // the table's heading on. Otherwise a table without rows could pass.
    const std::size_t table = text.find("boards compared: 3");
    ASSERT_NE(table, std::string::npos) << text;
    // A row goes by the label where there is one and by the path where there is none: the first
    // log appears as "board A", the other two as their files.
    for (const std::string& row : {std::string("board A"), b, t}) {
        EXPECT_NE(text.find("\n  " + row + " ", table), std::string::npos) << row << "\n" << text;
    }

    // Several pairs in one call, each its own board.
    const std::string rx2 = sim("rx2", "end.packets = 5\n");
    const std::string tx2 = sim("tx2", "end.packets = 6\n", true);
    // A --label before a pair's receiver log names the pair. Of the 8 packets sent in the first
    // pair 3 were read, which leaves 5 not read; in the second 6 were sent and 5 read, which
    // leaves 1.
    json pairs = json::parse(
        logstat({"--json", "--tx", t, "--label", "near", b, "--tx", tx2, "--label", "far", rx2})
            .out);
    ASSERT_EQ(pairs["boards"].size(), 2u);
    EXPECT_EQ(pairs["boards"][0]["label"], "near");
    EXPECT_EQ(pairs["boards"][0]["transmitter"]["file"], t);
    EXPECT_EQ(pairs["boards"][0]["pairing"]["not_read"], 5);
    EXPECT_EQ(pairs["boards"][1]["label"], "far");
    EXPECT_EQ(pairs["boards"][1]["file"], rx2);
    EXPECT_EQ(pairs["boards"][1]["pairing"]["not_read"], 1);
}

// The default receiver's scenario: 20 packets, 3 of them wrong, 12 wrong bits.
TEST_F(Cli, PairingCountsThePacketsLost) {
    // The two logs come from separate simulations, so the pairing rests on their counts: 30 sent
    // and 20 read leave 10 not read.
    const std::string rx = sim("rx", "");
    const std::string tx = sim("tx", "end.packets = 30\n", true);
    Result r = logstat({"--json", "--tx", tx, rx});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["file"], rx);
    EXPECT_EQ(j["transmitter"]["file"], tx);
    EXPECT_EQ(j["packets"], 20);
    EXPECT_EQ(j["transmitter"]["packets_sent"], 30);
    EXPECT_FALSE(j.contains("packets_sent")); // the receiver sends none
    EXPECT_EQ(j["pairing"]["not_read"], 10);
    const json& per = j["pairing"]["per_over_sent"];
    // The 10 packets not read count as errors beside the 3 read with errors: 10 + 3 = 13 of 30
    // sent, or 0.4333. The receiver's own PER further down stays at 3 of 20.
    EXPECT_EQ(per["k"], 13);
    EXPECT_EQ(per["n"], 30);
    EXPECT_DOUBLE_EQ(j["per"]["value"].get<double>(), 3.0 / 20); // over packets read, as before
    // The interval is checked only for lying on both sides of 13/30; its exact ends are pinned by
    // the tests of the limits.
    EXPECT_LT(per["ci95"][0].get<double>(), 13.0 / 30);
    EXPECT_GT(per["ci95"][1].get<double>(), 13.0 / 30);
    const std::string text = logstat({"--tx", tx, rx}).out;
    for (const char* words : {"sent 30, read 20, not read 10 (sent, never read: lost or not heard)",
                              "receiver was started before the transmitter and stopped after it",
                              "PER over packets sent 4.333e-01"}) {
        EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
    }
    // Fewer sent than read: said, not hidden.
    json wrong =
        json::parse(logstat({"--json", "--tx", sim("tx5", "end.packets = 5\n", true), rx}).out);
    // With 5 sent and 20 read the difference would be -15. The count stops at 0 and a flag of its
    // own reports the contradiction.
    EXPECT_EQ(wrong["pairing"]["not_read"], 0);
    EXPECT_EQ(wrong["pairing"]["more_read_than_sent"], true);
}

// A log's role, transmitter or receiver, is read from its contents and checked against its place
// on the command line. Wrong roles and files that are no log end with status 2 and no report; an
// empty log gives a warning instead.
TEST_F(Cli, LogsOfTheWrongRoleOrNoLogAtAllAreRefused) {
    const std::string rx = sim("rx", "end.packets = 3\n");
    const std::string tx = sim("tx", "end.packets = 3\n", true);
    // Its bring-up fails at the identity check, so the log ends before it shows which role the
    // board had. It stands for the unknown role in the table below.
    const std::string failed = sim("id", "id = flip 7\n"); // no role: no packet loop
    std::string binary(3000, '\0');
    // 131 is odd, so any 256 steps in a row pass through every byte value once. The data look
    // random and yet are the same in each run, and they hold NUL bytes and bytes above 127.
    for (std::size_t i = 0; i < binary.size(); i++) {
        binary[i] = static_cast<char>(i * 131 + 7);
    }
    const std::string bin = dir_.write("photo.jpg", binary);
    const std::string prose = dir_.write(
        "notes.txt", "Board 7 on the bench.\nRead the log later.\nSend it to the lab.\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> words;
    };
    // All the words of a row have to appear. With swapped logs the message also gives the command
    // in the right order. With one log of unknown role it can judge just the other one, so it
    // names that log and the place where it stands. The last row has a sound first pair in front
    // of the swapped one: the whole call is refused even so.
    const Case cases[] = {
        {"logs swapped",
         {"--tx", rx, tx},
         {rx + " is a receiver's log and " + tx + " a transmitter's", "--tx " + tx + " " + rx}},
        {"the transmitter's log twice", {"--tx", tx, tx}, {"both are transmitters' logs"}},
        {"the receiver's log twice", {"--tx", rx, rx}, {"both are receivers' logs"}},
        {"a receiver's log as the transmitter's, with one of unknown role",
         {"--tx", rx, failed},
         {"--tx " + rx + " " + failed + ": " + rx +
          " is a receiver's log; --tx takes the transmitter's log"}},
        {"a transmitter's log after --tx one of unknown role",
         {"--tx", failed, tx},
         {tx + " is a transmitter's log; the log after --tx " + failed +
          " must be the receiver's"}},
        {"a receiver's log as the transmitter's, with an unknown one",
         {"--tx", rx, prose},
         {prose + " is not a K2780 log"}},
        {"binary", {bin}, {bin + " is not a K2780 log"}},
        {"random text", {prose}, {prose + " is not a K2780 log"}},
        {"random text among logs", {rx, prose}, {prose + " is not a K2780 log"}},
        {"compressed random text",
         {dir_.write("notes.txt.gz", logstat_test::gzip(binary))},
         {"notes.txt.gz is not a K2780 log"}},
        {"a second pair swapped",
         {"--tx", tx, rx, "--tx", rx, tx},
         {rx + " is a receiver's log and " + tx + " a transmitter's"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = logstat(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.empty()) << r.out;
        for (const std::string& w : c.words) {
            EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
        }
    }
    // An empty log (nothing written yet) is no error, but said.
    const std::string empty = dir_.write("empty.log", "");
    // Once alone and once after a sound log: the warning is the same, it is the whole of standard
    // error, and the status stays 0.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{empty}, std::vector<std::string>{rx, empty}}) {
        const Result r = logstat(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "k2780-logstat: warning: " + empty +
                             " is empty: not one line of the program (not started yet, or its "
                             "output went elsewhere)\n");
    }
    // Any limit turns the run into a check, even one of 0 packets that an empty log would meet.
    // Without a finished bring-up the check fails, with status 1 rather than the 2 of a refused
    // input.
    EXPECT_EQ(logstat({"--min-packets", "0", empty}).status, 1);
}

// The same log is read plain and compressed, and the reports have to agree. After that come data
// cut short, which are reported with a warning, and corrupt data, which are refused.
TEST_F(Cli, CompressedLogsAreReadAsTheyAre) {
    const std::string plain = sim("plain", "end.packets = 40\npayload.7 = errors 3\n");
    const std::string text = k2780host::read_file(plain);
    const json expected = json::parse(logstat({"--json", plain}).out);
    struct Case {
        const char* name;
        std::string data;
        const char* compression;
    };
    // The last row is two gzip streams one after the other, as appending to a file makes them. The
    // cut at byte 1000 need not fall on a line's end, so the reader has to go on into the second
    // stream and join the text. The log must be at least 1000 bytes long, or substr throws.
    const Case cases[] = {
        // Named for what they are not: the first bytes decide.
        {"gzip", logstat_test::gzip(text), "gzip"},
        {"xz", logstat_test::xz(text), "xz"},
        {"zstd", logstat_test::zstd(text), "zstd"},
        {"gzip, appended to twice",
         logstat_test::gzip(text.substr(0, 1000)) + logstat_test::gzip(text.substr(1000)), "gzip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.write("rx.log", c.data);
        // Both ways in are tried, since a pipe or redirected input has no name to go by and the
        // same detection has to work there.
        for (bool from_stdin : {false, true}) {
            SCOPED_TRACE(from_stdin ? "standard input" : "file");
            const Result r = from_stdin ? logstat({"--json"}, path) : logstat({"--json", path});
            ASSERT_EQ(r.status, 0) << r.err;
            const json j = json::parse(r.out);
            EXPECT_EQ(j["compression"], c.compression);
            // These are the fields that must not depend on the packing. "bytes" is among them, so
            // it counts the unpacked text and not the size of the file.
            for (const char* key : {"lines", "bytes", "packets", "packets_with_errors",
                                    "bit_errors", "state", "bringup_list", "anomalies"}) {
                EXPECT_EQ(j[key], expected[key]) << key;
            }
        }
    }
    // Cut short: counted up to there, and said.
    const std::string zst = logstat_test::zstd(text);
    // Half of the compressed data still unpacks to the beginning of the log. The status is 0
    // because what was read is reported, with fewer than the 40 packets of the full log.
    const Result cut =
        logstat({"--json", dir_.write("cut.log.zst", zst.substr(0, zst.size() / 2))});
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.err.find("the zstd data stop short; read up to there"), std::string::npos)
        << cut.err;
    EXPECT_LT(json::parse(cut.out)["packets"].get<int>(), 40);
    // Corrupt: no report made of it.
    std::string bad = logstat_test::gzip(text);
    // Changes eight bytes in the middle and leaves the header alone, so the data are still
    // recognised as gzip and fail while being unpacked. An XOR with a value other than 0 is sure
    // to alter each byte.
    for (std::size_t i = bad.size() / 2; i < bad.size() / 2 + 8; i++) {
        bad[i] = static_cast<char>(bad[i] ^ 0x33);
    }
    const Result corrupt = logstat({dir_.write("bad.log.gz", bad)});
    EXPECT_EQ(corrupt.status, 2);
    EXPECT_NE(corrupt.err.find("the gzip data are corrupt"), std::string::npos) << corrupt.err;
}

// The report carries two dates: when the log was written, taken from the file, and when the report
// was made. They are set two days apart, so that one shown in place of the other would be noticed.
TEST_F(Cli, TheRunsDateIsTheLogsAndTheReportsApart) {
    const std::string log = sim("dated", "end.packets = 2\n");
    const struct timespec times[2] = {{1766397845, 0}, {1766397845, 0}}; // 2025-12-22 10:04:05
    // The pair is the access time and then the modification time. The second is the one the report
    // uses, as "file_mtime" further down shows.
    ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    k2780host::Command c = k2780host::program(LOGSTAT_BIN, {"--json", log});
    // Fixes the clock for the report's date, which could not be compared with a constant
    // otherwise. It must not touch the log's date.
    c.env.push_back({"SOURCE_DATE_EPOCH", "1766570400"}); // 2025-12-24 10:00:00
    const Result r = run_captured(c);
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["logged"]["date"], "2025-12-22 10:04:05 UTC");
    EXPECT_EQ(j["logged"]["from"], "file_mtime");
    EXPECT_EQ(j["k2780_logstat"]["report_date"], "2025-12-24 10:00:00 UTC");
    EXPECT_FALSE(j["k2780_logstat"]["version"].get<std::string>().empty());
}

// Limits on the command line turn the report into a check: status 0 when they are met and 1 when
// not, with a line on standard error for each failure. The test also compares the text, the JSON
// and the number of those lines.
TEST_F(Cli, LimitsMakeACheck) {
    const std::string rx = sim("rx", "");                         // PER 0.15, BER 12/10240
    const std::string tx = sim("tx", "end.packets = 30\n", true); // PER over sent 13/30
    const std::string failed = sim("id", "id = flip 7\n");        // bring-up failed
    // This bring-up does not fail but waits on until the log stops, which gives a log that ends
    // before the packet loop without an error of its own.
    const std::string early = sim("cal", "cal.busy_reads = never\nend.calls = 1500\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        // The length of this list counts too: it is the exact number of "check failed: " lines
        // expected.
        std::vector<std::string> failures; // words of each line on standard error
    };
    // A rate limit is met only when the upper end of the 95% interval is within it. At 3 wrong of
    // 20 that end is 0.3604, so 0.4 passes, while 0.2 fails although the PER itself is 0.15. In a
    // pair both limits go by the packets sent: --min-packets 30 is met by 30 sent with only 20
    // read. The pair with the failed bring-up has 30 sent and none read, hence its PER of 1.
    // Without a limit even a failed bring-up leaves the status at 0.
    const Case cases[] = {
        {"all met", {"--max-per", "0.4", "--max-ber", "3e-3", "--min-packets", "20", rx}, 0, {}},
        // 0.15 is below 0.2, but 20 packets cannot show it: [0.052, 0.360].
        {"PER within the limit, not shown",
         {"--max-per", "0.2", rx},
         1,
         {"PER 1.500e-01 is within --max-per 0.2 but not shown: its 95% interval reaches "
          "3.604e-01; 20 more packets without error would show it"}},
        {"PER above", {"--max-per", "0.1", rx}, 1, {"PER 1.500e-01 is above --max-per 0.1"}},
        {"BER above", {"--max-ber", "1e-3", rx}, 1, {"BER 1.172e-03 is above --max-ber 0.001"}},
        {"too few packets",
         {"--min-packets", "21", rx},
         1,
         {"packets received 20 is below --min-packets 21"}},
        {"each limit not met on a line",
         {"--max-per", "0", "--min-packets", "100", rx},
         1,
         {"PER", "packets received 20"}},
        {"paired: over the packets sent",
         {"--max-per", "0.4", "--tx", tx, rx},
         1,
         {"PER 4.333e-01 is above --max-per 0.4"}},
        {"paired: met", {"--max-per", "0.7", "--min-packets", "30", "--tx", tx, rx}, 0, {}},
        {"a failed bring-up",
         {"--min-packets", "0", failed},
         1,
         {"ends after a failed bring-up (identity check)"}},
        {"ends before the packet loop",
         {"--max-ber", "1", early},
         1,
         {"ends before the packet loop", "no packets to measure the BER over"}},
        {"a transmitter's log alone",
         {"--max-per", "0.5", tx},
         1,
         {"a transmitter's log has no error rates"}},
        {"several receivers: each on its own",
         {"--max-per", "0.4", "--min-packets", "20", rx, rx},
         0,
         {}},
        {"several receivers: each fails on its own",
         {"--min-packets", "21", rx, rx},
         1,
         {"rx.log: packets received 20 is below --min-packets 21", "rx.log: packets received"}},
        {"several pairs: one fails",
         {"--max-per", "0.7", "--tx", tx, rx, "--tx", tx, "--label", "board 2", failed},
         1,
         {"board 2: " + failed + " ends after a failed bring-up",
          "board 2: PER 1.000e+00 is above"}},
        {"several: each log's end counts",
         {"--min-packets", "20", rx, failed},
         1,
         {"ends after a failed bring-up",
          failed + ": packets received 0 is below --min-packets 20"}},
        {"transmitters alone: the packets sent",
         {"--min-packets", "31", tx, tx},
         1,
         {"packets sent 30 is below --min-packets 31", "packets sent 30 is below"}},
        {"no limit: no check", {failed}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = logstat(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::size_t lines = 0;
        // Counts how often the prefix occurs. The step by one moves the search past the match just
        // found, without which the loop would find it for ever.
        for (std::size_t at = 0; (at = r.err.find("check failed: ", at)) != std::string::npos;
             at++) {
            lines++;
        }
        EXPECT_EQ(lines, c.failures.size()) << r.err;
        for (const std::string& words : c.failures) {
            EXPECT_NE(r.err.find(words), std::string::npos) << words << "\n" << r.err;
        }
        // A failed check is no refusal: the report is still written to standard output, with a
        // section on the check, and the JSON form has to list the same number of failures.
        if (!c.failures.empty()) {
            EXPECT_NE(r.out.find("check ("), std::string::npos);
            std::vector<std::string> json_args = c.args;
            // Put in front, where it cannot come between an option and its value or between --tx
            // and its logs.
            json_args.insert(json_args.begin(), "--json");
            json j = json::parse(logstat(json_args).out);
            EXPECT_EQ(j["check"]["passed"], false);
            EXPECT_EQ(j["check"]["failures"].size(), c.failures.size());
        }
    }
}

namespace {

// A query of an XML file by libxml2's parser, as text.
std::string xpath(const std::string& file, const std::string& expr) {
    // The system's xmllint evaluates the expression, so the file is judged by a parser that shares
    // no code with the tool that wrote it.
    const k2780host::RunResult r =
        k2780host::run(k2780host::system_program("xmllint", {"--xpath", expr, file}));
    std::string out;
    for (const std::string& l : r.lines) {
        // A newline goes between the lines and not after the last, because the callers compare the
        // result with exact values.
        out += (out.empty() ? "" : "\n") + l;
    }
    return out + r.tail;
}

} // namespace

// The results as CI servers read them: valid against the schema the
// project ships, with counts that agree with the cases they count.
TEST_F(Cli, JunitResultsHoldACasePerBoardAndLimit) {
    // GTEST_SKIP leaves the test here and marks it as skipped, so a machine without the tool
    // reports neither a pass nor a failure.
    if (k2780host::find_in_path("xmllint").empty()) {
        GTEST_SKIP() << "xmllint is not installed (Debian's package libxml2-utils)";
    }
    const std::string rx = sim("rx", "");                         // PER 0.15 over 20 packets
    const std::string tx = sim("tx", "end.packets = 30\n", true); // PER over sent 13/30
    const std::string failed = sim("id", "id = flip 7\n");        // bring-up failed
    // A label with everything XML makes difficult: markup characters, quotes, a control character
    // and a byte that is not UTF-8, then a valid two-byte letter. XML 1.0 has no way to write the
    // control character, not even escaped, so it and the stray byte are expected as visible text.
    // The rest comes back unchanged once the parser has undone the escapes.
    const std::string odd = "board <7> & \"8\" \x01\xff \xc3\xa9";
    const std::string odd_shown = "board <7> & \"8\" \\x01\\xFF \xc3\xa9";
    struct Expect {
        std::string classname, name;
        const char* result;             // "" passed, "failure" or "skipped"
        std::vector<std::string> words; // of the message, then of the failure's text
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<Expect> cases;
    };
    // With limits, a board has one case for its bring-up and one for each limit, so two limits
    // make three cases. Without limits there is a single skipped case. The 16 packets in the
    // message can be checked with the Wilson interval, whose upper end without errors is 3.84 / (n
    // + 3.84): 16 packets give 0.194, which is below 0.2, and 15 give 0.204, which is not.
    const Case cases[] = {
        {"no limits: a skipped case", {rx}, 0, {{rx, "check", "skipped", {"no limits given"}}}},
        {"no limits, a failed bring-up: skipped, and said",
         {failed},
         0,
         {{failed, "check", "skipped", {"no limits given", "ends after a failed bring-up"}}}},
        {"a limit not shown, one met",
         {"--max-per", "0.2", "--min-packets", "20", rx},
         1,
         {{rx, "bring-up", "", {}},
          {rx,
           "--max-per 0.2",
           "failure",
           {"but not shown", "PER 1.500e-01 [5.237e-02, 3.604e-01]: 3 wrong of 20 packets received",
            "packets needed: 20 more without error (a run without error needs 16)"}},
          {rx, "--min-packets 20", "", {}}}},
        {"a failed bring-up, with its diagnosis",
         {"--max-ber", "1e-3", "--label", odd, failed},
         1,
         {{odd_shown,
           "bring-up",
           "failure",
           {"ends after a failed bring-up (identity check)", "identity check failed: wrote",
            "hint: 1 of 64 bits differ"}},
          {odd_shown, "--max-ber 0.001", "failure", {"no packets to measure the BER over"}}}},
        {"several boards, one suite",
         {"--max-per", "0.7", "--tx", tx, "--label", "near", rx, "--label", "far", rx},
         0,
         {{"near", "bring-up", "", {}},
          {"near", "--max-per 0.7", "", {}},
          {"far", "bring-up", "", {}},
          {"far", "--max-per 0.7", "", {}}}},
    };
    const std::string xml = file("results.xml");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--junit", xml};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = logstat(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The schema is checked before the contents. A file that does not fit it is printed whole
        // beside the parser's messages.
        const k2780host::RunResult valid = k2780host::run(
            k2780host::system_program("xmllint", {"--noout", "--schema", LOGSTAT_JUNIT_XSD, xml}));
        EXPECT_EQ(valid.status, 0) << valid.err << k2780host::read_file(xml);
        EXPECT_EQ(xpath(xml, "count(/testsuites/testsuite)"), "1");
        // The totals stand on the outer element and again on the suite. Failures and skips are
        // compared with the elements really in the file, so the attributes cannot drift from the
        // cases.
        for (const char* at : {"/testsuites", "/testsuites/testsuite"}) {
            const std::string a = at;
            EXPECT_EQ(xpath(xml, "string(" + a + "/@tests)"), std::to_string(c.cases.size()));
            EXPECT_EQ(xpath(xml, "string(" + a + "/@failures)"), xpath(xml, "count(//failure)"));
            EXPECT_EQ(xpath(xml, "string(" + a + "/@skipped)"), xpath(xml, "count(//skipped)"));
        }
        // Ends the test on a wrong number, since the loop below looks the cases up by position.
        ASSERT_EQ(xpath(xml, "count(//testcase)"), std::to_string(c.cases.size()));
        for (std::size_t i = 0; i < c.cases.size(); i++) {
            const Expect& e = c.cases[i];
            SCOPED_TRACE(e.name);
            // XPath counts from 1. The index applies within one parent element, so it numbers the
            // cases of the whole file only because there is a single suite, as checked above.
            const std::string at = "//testcase[" + std::to_string(i + 1) + "]";
            EXPECT_EQ(xpath(xml, "string(" + at + "/@classname)"), e.classname);
            EXPECT_EQ(xpath(xml, "string(" + at + "/@name)"), e.name);
            // Picks the child element that tells the outcome. A passed case has none, and name()
            // of nothing is the empty string, which is why the table writes a pass as "".
            const std::string outcome = at + "/*[self::failure or self::skipped or self::error]";
            EXPECT_EQ(xpath(xml, "name(" + outcome + ")"), e.result);
            const std::string said = xpath(xml, "string(" + outcome + "/@message)") + "\n" +
                                     xpath(xml, "string(" + outcome + ")");
            std::size_t from = 0;
            for (const std::string& w : e.words) {
                // Each search starts where the previous words were found, so the words have to
                // come in the order of the list. Once one is missing, from is npos and the
                // remaining ones fail as well.
                from = said.find(w, from);
                EXPECT_NE(from, std::string::npos) << w << "\n" << said;
            }
        }
    }
}

// Interrupts a --live run whose input is still open and checks that the report and the CSV are
// complete for the packets read so far.
TEST_F(Cli, LiveSummaryOnInterrupt) {
    const std::string log = k2780host::read_file(sim("live", "end.packets = 4\n"));
    // Ctrl-C is how a live run ends: its outputs are written all the same.
    const std::string csv = file("live.csv");
    const auto deadline = k2780test::deadline(k2780test::kShortRun);
    PipedLogstat piped;
    ASSERT_NO_FATAL_FAILURE(
        start_piped({"--live", "--json", "--packets", csv}, log, deadline, &piped));
    piped.process->signal(SIGINT);
    std::string out;
    // Standard output is read to its end before the wait, so the tool cannot get stuck on a full
    // pipe while the test waits for it to finish. The lines arrive without their newline, which is
    // put back.
    piped.process->read_to_end([&](const std::string& line) { out += line + "\n"; }, deadline);
    // The shell's convention for a process ended by a signal: 128 + 2 for SIGINT. The tool gives
    // it although it has written its outputs.
    EXPECT_EQ(piped.process->wait(deadline), 130);
    json j = json::parse(out);
    EXPECT_EQ(j["packets"], 4);
    EXPECT_EQ(j["state"], "running");
    EXPECT_EQ(j["time_base"]["windows"][0]["packets"], 4);
    const std::string rows = k2780host::read_file(csv);
    // Five newlines are the header and four packets.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 5) << rows;
}

namespace {

// What a file is: its inode and its bytes, to tell it was left alone.
struct Snapshot {
    // Writing a file anew and renaming it into place gives it another inode even when the bytes
    // are the same, so comparing the text alone would miss it.
    ino_t inode = 0;
    std::string text;
    bool operator==(const Snapshot& o) const {
        return inode == o.inode && text == o.text;
    }
};

Snapshot snapshot(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // A missing file gives the default snapshot, inode 0 and no text, so a file that
        // disappears between two snapshots shows as a difference.
        return {};
    }
    return {st.st_ino, k2780host::read_file(path)};
}

// The names in a directory: a temporary file left behind shows here.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// A pseudo-terminal's far end, for a standard input that is a terminal.
struct Terminal {
    // The test holds both ends: master to read what a program writes to the terminal, slave to
    // hand to the program. Both stay -1 when something fails, so the tests check slave before
    // using it.
    int master = -1, slave = -1;
    Terminal() {
        // O_NOCTTY keeps the new terminal from becoming the test's own controlling terminal, and
        // O_CLOEXEC keeps this descriptor out of the programs the tests start.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The order is prescribed: the slave side can be opened only after grantpt and unlockpt
        // have succeeded on the master.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
    ~Terminal() {
        if (slave >= 0) {
            close(slave);
        }
        if (master >= 0) {
            close(master);
        }
    }
};

} // namespace

// Each refusal comes before anything is read or written: the logs and the
// outputs that were there stay as they were, inode and bytes.
TEST_F(Cli, AnOutputThatWouldDestroyALogIsRefused) {
    const std::string rx = sim("rx", "end.packets = 3\n");
    const std::string tx = sim("tx", "end.packets = 3\n", true);
    const std::string page = dir_.write("page.html", "<p>the page of last week</p>\n");
    // The length is given because the data hold a NUL, at which a plain C string would end. The
    // gzip signature is followed by no valid stream, so the refusal has to come from the first
    // bytes and not from unpacking.
    const std::string gz = dir_.write("old.log.gz", std::string("\x1f\x8b\x08\x00rest", 8));
    const std::string notes = dir_.write("notes.txt", "board 7, 3 m\nno log line here\n");
    const std::string link = file("rx-link.log");
    // A second name for the receiver's log. An output to the link would land in the log, so
    // comparing the two path names would not be enough.
    ASSERT_EQ(symlink(rx.c_str(), link.c_str()), 0);
    Terminal tty;
    ASSERT_GE(tty.slave, 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_from; // a file, "tty" for the terminal, "" for /dev/null
        std::string words;
    };
    // The rows go through the ways an output can hit something it must not: an input under its own
    // name, through a link or as standard input, a log or compressed file that is not an input,
    // and one target given twice. The last two rows have an allowed output but no usable input,
    // and the old page has to survive there as well.
    const Case cases[] = {
        {"a page over the log it was meant to show",
         {"--html", rx},
         "",
         "rx.log is a log; did you mean `--html PAGE "},
        {"the summary over its input", {"-o", rx, rx}, "", "is an input and the output of -o"},
        {"the rows over their input",
         {"--packets", rx, rx},
         "",
         "is an input and the output of --packets"},
        {"the input by another name", {"-o", link, rx}, "", "is " + rx},
        {"over the transmitter's log of a pair",
         {"--html", tx, "--tx", tx, rx},
         "",
         "and the output of --html"},
        {"over standard input's file", {"-o", rx}, rx, "is standard input and the output of -o"},
        {"over another log", {"--packets", tx, rx}, "", "tx.log is a log; did you mean"},
        {"the results over the log",
         {"--junit", rx},
         "",
         "rx.log is a log; did you mean `--junit XML "},
        {"over a compressed file", {"-o", gz, rx}, "", "is a compressed file, perhaps a log"},
        {"two outputs in one file",
         {"--html", page, "-o", page, rx},
         "",
         "is the output of both -o and --html"},
        {"standard output twice",
         {"--tee", "--packets", "-", rx},
         "",
         "standard output can take one of --tee and --packets -"},
        {"no log named, a terminal for input",
         {"--html", page},
         "tty",
         "no log named, and standard input is a terminal; did you mean"},
        {"a page of a log missing", {"--html", page, "--tx", file("none.log"), rx}, "", "none.log"},
    };
    // Taken once before the loop: since no case may add or remove a file, the same set holds after
    // each of them.
    const std::set<std::string> before = names_in(dir_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order here is the same as in the second array below, so the index printed on a
        // failure tells which file was changed.
        const Snapshot was[] = {snapshot(rx), snapshot(tx), snapshot(page), snapshot(gz),
                                snapshot(notes)};
        k2780host::Command cmd = k2780host::program(LOGSTAT_BIN, c.args);
        // An empty stdin_from leaves the command's input as it is by default.
        if (c.stdin_from == "tty") {
            cmd.in = k2780host::Stream::descriptor(tty.slave);
        } else if (!c.stdin_from.empty()) {
            cmd.in = k2780host::Stream::file(c.stdin_from);
        }
        const Result r = run_captured(cmd);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        const Snapshot now[] = {snapshot(rx), snapshot(tx), snapshot(page), snapshot(gz),
                                snapshot(notes)};
        for (int i = 0; i < 5; i++) {
            EXPECT_TRUE(now[i] == was[i]) << i;
        }
        EXPECT_EQ(names_in(dir_.path()), before);
    }
    // Standard output appended to an input would feed the log to itself.
    {
        const Snapshot was = snapshot(rx);
        // Opened by the test and handed over as standard output, so the tool sees no file name for
        // it and has to recognise the log by the open descriptor.
        const int fd = open(rx.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        k2780host::Command cmd = k2780host::program(LOGSTAT_BIN, {"--tee", rx});
        cmd.out = k2780host::Stream::descriptor(fd);
        const Result r = run_captured(cmd);
        close(fd);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("standard output is " + rx + ", an input"), std::string::npos)
            << r.err;
        EXPECT_TRUE(snapshot(rx) == was);
    }
    // Not a log: a file of other text, or an earlier output, is replaced.
    Result r = logstat({"-o", notes, rx});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string summary = k2780host::read_file(notes);
    EXPECT_NE(summary.find("K2780 link test report"), std::string::npos);
    r = logstat({"-o", notes, "--html", page, "--packets", file("p.csv"), rx});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(k2780host::read_file(page).find("<svg"), std::string::npos);
    // The same command once more. Now the summary, the page and the CSV in place are the tool's
    // own outputs, which tell of a K2780 log without being one and must not be taken for logs.
    r = logstat({"-o", notes, "--html", page, "--packets", file("p.csv"), rx});
    EXPECT_EQ(r.status, 0) << r.err;
    // A device takes any number of outputs.
    r = logstat({"-o", "/dev/null", "--packets", "/dev/null", "--html", "/dev/null", rx});
    EXPECT_EQ(r.status, 0) << r.err;
    // "-" is standard output; the summary then goes to standard error.
    r = logstat({"--packets", "-", rx});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "file,packet,bringup,wrong_bytes,wrong_bits");
    EXPECT_NE(r.err.find("K2780 link test report"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file("-")));
}

// An output is renamed into place only once complete: a run that fails or
// is killed part way leaves the old file, and no temporary file beside it.
TEST_F(Cli, AFailedOrInterruptedRunLeavesTheOldOutputs) {
    // Starts from outputs of an earlier run and makes new runs fail, first at the end through a
    // full device, then in the middle through a signal. Afterwards the old files must have the
    // same inode and bytes, and the directory the same names.
    const std::string rx = sim("rx", "end.packets = 3\n");
    const std::string page = dir_.write("page.html", "<p>last week's</p>\n");
    const std::string csv = dir_.write("p.csv", "packet,bringup,wrong_bytes,wrong_bits\n9,1,0,0\n");
    const std::string xml = dir_.write("results.xml", "<testsuites/>\n");
    const std::set<std::string> before = names_in(dir_.path());
    const Snapshot page_was = snapshot(page), csv_was = snapshot(csv), xml_was = snapshot(xml);

    // The summary cannot be written: the page, the rows and the results stay
    // as they were.
    Result r = logstat({"-o", "/dev/full", "--html", page, "--packets", csv, "--junit", xml, rx});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot write /dev/full"), std::string::npos) << r.err;
    EXPECT_TRUE(snapshot(page) == page_was);
    EXPECT_TRUE(snapshot(csv) == csv_was);
    EXPECT_TRUE(snapshot(xml) == xml_was);
    EXPECT_EQ(names_in(dir_.path()), before);

    // Killed while it reads a stream (SIGINT, SIGTERM, SIGHUP): the same.
    const std::string log = k2780host::read_file(rx);
    // Without --live a signal means that the run is given up: the status is 128 plus the signal's
    // number, for instance 143 for SIGTERM, and no output is replaced. With --live, as tested
    // further up, SIGINT ends the run with its outputs written.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const auto deadline = k2780test::deadline(k2780test::kShortRun);
        PipedLogstat piped;
        ASSERT_NO_FATAL_FAILURE(
            start_piped({"--html", page, "--packets", csv, "--junit", xml}, log, deadline, &piped));
        // The writer is still open here, so the tool is waiting for more input and has its
        // temporary files open. Those are what the comparison of names below would find left over.
        piped.process->signal(sig);
        EXPECT_EQ(piped.process->wait(deadline), 128 + sig);
        EXPECT_TRUE(snapshot(page) == page_was);
        EXPECT_TRUE(snapshot(csv) == csv_was);
        EXPECT_TRUE(snapshot(xml) == xml_was);
        EXPECT_EQ(names_in(dir_.path()), before);
    }
}

namespace {

// Reads what the terminal's far end has been given until it holds words, or
// the deadline; the text so far.
std::string read_until(int master, const std::string& words, k2780host::Clock::time_point deadline,
                       std::string& seen) {
    char buf[4096];
    // The whole text so far is searched each time, so words that arrive split over two reads are
    // still found. As seen is kept by the caller, words from an earlier call count too.
    while (seen.find(words) == std::string::npos && k2780host::Clock::now() < deadline) {
        pollfd p = {master, POLLIN, 0};
        // Waits 50 ms at most, so that the deadline is looked at again even when the terminal
        // stays silent.
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) {
            break; // the far end closed
        }
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen;
}

} // namespace

// On a terminal, --live keeps a status line: its clock runs before the log
// comes, then it gives the packets and the rates with their intervals.
TEST_F(Cli, LiveLineOnATerminal) {
    // Gives the tool a pipe for its input and a terminal for standard error, where the status line
    // goes. The log is written only after the waiting line has been seen, which shows that the
    // clock runs without any input.
    const std::string log = k2780host::read_file(sim("live", "end.packets = 4\n"));
    Terminal tty;
    ASSERT_GE(tty.slave, 0);
    int to_child[2];
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0); // the child holds no writer
    // The summary goes to /dev/null, so that it cannot supply the words the test looks for in the
    // status line.
    k2780host::Command c = k2780host::program(LOGSTAT_BIN, {"--live", "-o", "/dev/null"});
    c.in = k2780host::Stream::descriptor(to_child[0]);
    c.err = k2780host::Stream::descriptor(tty.slave);
    k2780host::Process p(c);
    close(to_child[0]);
    ASSERT_TRUE(p.started()) << p.error();
    const auto deadline = k2780test::deadline(k2780test::kShortRun);
    std::string seen;
    read_until(tty.master, "0:00  waiting for the log", deadline, seen);
    EXPECT_NE(seen.find("0:00  waiting for the log"), std::string::npos) << seen;
    ASSERT_EQ(write(to_child[1], log.data(), log.size()), static_cast<ssize_t>(log.size()));
    // Waits for the count while the pipe is still open: the line has to show the packets during
    // the run and not just at its end.
    read_until(tty.master, "packets 4", deadline, seen);
    // Closes the one writer there is, so the tool reaches the end of its input and finishes with
    // status 0, where an interrupt would give 130.
    close(to_child[1]);
    EXPECT_EQ(p.wait(deadline), 0);
    EXPECT_NE(seen.find("packets 4  "), std::string::npos) << seen;
    // No error in 4 packets does not mean a rate of 0: the Wilson interval's upper end is 3.84 /
    // (4 + 3.84), which is 0.49.
    EXPECT_NE(seen.find("PER 0.00e+00 [0.00e+00, 4.90e-01]"), std::string::npos) << seen;
}
