// The program writes its output out once per wait: whenever it waits (for
// the busy line, in a calibration poll, in the error state) the log holds
// everything it has printed, ending at a whole line, and between two waits of
// the packet loop it makes exactly one write(). Each case is killed with
// SIGKILL in its wait, so nothing but the program's own writes can have put
// the output in the file; what it should hold comes from a run of the same
// scenario that the simulated Pi ends in the same wait, after writing out the
// program's pending output itself.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace e2e {
namespace {

enum class Wait { BusyLine, CalPoll, ErrState };

struct WaitCase {
    const char* name;
    const Role* role;
    Wait wait;
    std::string scenario;
    // The last line printed before the wait; for a poll, the line that each
    // read of the poll prints, again and again.
    std::string last_line;
};

std::string busy_never_at(int packet) {
    return "busy.high_reads." + std::to_string(packet) + " = never\n";
}

std::vector<WaitCase> wait_cases() {
    const std::string seen_tx = "TX Data Sending";
    const std::string seen_rx = "Receiving Rx Data";
    return {
        {"ReceiverFirstPacket", &receiver(), Wait::BusyLine, busy_never_at(1), seen_rx},
        {"ReceiverEleventhPacket", &receiver(), Wait::BusyLine,
         busy_never_at(11) + "payload = errors 5\n", seen_rx},
        {"ReceiverAfterAReset", &receiver(), Wait::BusyLine,
         "reset.before_packet = 4\n" + busy_never_at(7), seen_rx},
        {"TransmitterFirstPacket", &transmitter(), Wait::BusyLine, busy_never_at(1), seen_tx},
        {"TransmitterEleventhPacket", &transmitter(), Wait::BusyLine, busy_never_at(11), seen_tx},
        {"ReceiverMainCalibration", &receiver(), Wait::CalPoll, "cal.busy_reads = never\n",
         "Read Address:0x42,Value:0x23"},
        {"TransmitterGroupCalibration", &transmitter(), Wait::CalPoll,
         "cal.group_busy_reads = never\n", "Read Address:0x42,Value:0x1C"},
        {"ReceiverIdentityFails", &receiver(), Wait::ErrState, "id = flip 7\n", "ID Check Fail"},
        {"ReceiverCalibrationFails", &receiver(), Wait::ErrState, "cal.result = F4\n",
         "Read Address:0x5C,Value:0x3C"},
        {"TransmitterTrimRefused", &transmitter(), Wait::ErrState,
         "trim = 00 00 00 00 00 00 00 00\n",
         "Sending data over SPI:Reg=0x38,Vaule=0x00,Send Finish"},
    };
}

// Test names carry the case's name; the parameter prints as the same.
void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

// The run that the simulated Pi ends in the wait: at a call limit in an
// endless poll, at its idle timer in the error state (long enough that a
// loaded machine's pause in bring-up does not pass for it).
std::string reference_scenario(const WaitCase& c) {
    return c.scenario + "end.packets = 0\n" +
           (c.wait == Wait::ErrState ? "end.idle_ms = 500\n" : "end.calls = 5000\n");
}

// The run that only the kill ends.
std::string endless_scenario(const WaitCase& c) {
    return c.scenario + "end.packets = 0\nend.idle_ms = 0\nend.calls = 0\n";
}

// Everything printed up to the wait: the reference output without the lines
// the poll itself printed.
std::string up_to_the_wait(const WaitCase& c, std::string text) {
    if (c.wait == Wait::CalPoll) {
        const std::string repeated = c.last_line + "\n";
        while (text.size() >= repeated.size() &&
               text.compare(text.size() - repeated.size(), repeated.size(), repeated) == 0) {
            text.resize(text.size() - repeated.size());
        }
    }
    return text;
}

// What the log must hold to show that the program sits in the wait with its
// output written out: in a poll, one of the poll's reads too.
std::string in_the_wait(const WaitCase& c, const std::string& before) {
    return c.wait == Wait::CalPoll ? before + c.last_line + "\n" : before;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The write() calls the process has made so far, from /proc; -1 if unknown.
long write_calls(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long value = -1;
    while (io >> key >> value) {
        if (key == "syscw:") {
            return value;
        }
    }
    return -1;
}

struct Killed {
    std::string log;     // the log file after the kill
    long writes = -1;    // write() calls made by then
    bool reached = true; // the log came to hold `until`
    int status = -1;
};

// Runs the case's endless scenario with its output in a file, waits until
// the file holds `until` at its start, stops it, counts its writes and kills
// it. A write()'s bytes show in the file before the call is counted, and a
// kill cuts a write() under way short at a page boundary (a poll writes
// again and again); a stop lets it return first, so that the count and the
// log are those of whole write() calls.
Killed run_and_kill(const TempDir& dir, const WaitCase& c, const std::string& until) {
    const std::string log = dir.file(std::string(c.name) + ".killed.log");
    k2780host::Command command =
        sim_command(*c.role, dir.write(std::string(c.name) + ".endless.scn", endless_scenario(c)));
    command.out = k2780host::Stream::file(log);
    Process p(command);
    Killed k;
    if (!p.started()) {
        k.reached = false;
        return k;
    }
    // Reached in milliseconds; the deadline only bounds a failure.
    const auto deadline = k2780test::deadline(k2780test::kShortRun);
    while (!starts_with(k2780host::read_file(log), until)) {
        if (!p.running() || Clock::now() > deadline) {
            k.reached = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p.signal(SIGSTOP);
    siginfo_t stopped{};
    if (waitid(P_PID, static_cast<id_t>(p.pid()), &stopped, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
        stopped.si_code == CLD_STOPPED) {
        k.writes = write_calls(p.pid());
    }
    p.signal(SIGKILL);
    k.status = p.wait(deadline);
    k.log = k2780host::read_file(log);
    return k;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

class KilledInItsWait : public testing::TestWithParam<WaitCase> {};

TEST_P(KilledInItsWait, TheLogHoldsEverythingPrintedToAWholeLine) {
    const WaitCase& c = GetParam();
    TempDir dir("k2780-waits");
    const RunResult ref =
        run_sim(*c.role, dir.write(std::string(c.name) + ".ref.scn", reference_scenario(c)));
    ASSERT_EQ(parse_sim_summary(ref.err).end(), c.wait == Wait::ErrState ? "idle" : "calls")
        << ref.err;
    // A read line is printed in two parts, around its frame: ended in a
    // poll's frame, the reference has the first part pending.
    if (c.wait == Wait::CalPoll) {
        ASSERT_TRUE(starts_with(c.last_line, ref.tail)) << ref.tail;
    } else {
        ASSERT_EQ(ref.tail, "") << "the reference ends in part of a line";
    }
    ASSERT_FALSE(ref.lines.empty());
    ASSERT_EQ(ref.lines.back(), c.last_line) << "the reference is not in the wait";
    EXPECT_TRUE(all_lines_known(ref.lines, *c.role));

    const std::string before = up_to_the_wait(c, joined(ref.lines));
    const Killed k = run_and_kill(dir, c, in_the_wait(c, before));
    ASSERT_TRUE(k.reached) << "the log never came to hold the output up to the wait; it holds "
                           << k.log.size() << " of " << before.size() << " bytes";
    EXPECT_EQ(k.status, 128 + SIGKILL);
    ASSERT_TRUE(starts_with(k.log, before));
    // Killed where it waits, the log ends at a whole line; in a poll it has
    // gone on with whole read lines of the poll and nothing else.
    std::string rest = k.log.substr(before.size());
    if (c.wait == Wait::CalPoll) {
        rest = up_to_the_wait(c, rest);
    }
    EXPECT_EQ(rest, "") << "after the output up to the wait";
    EXPECT_EQ(k.log.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(OutputAtWaits, KilledInItsWait, testing::ValuesIn(wait_cases()),
                         [](const testing::TestParamInfo<WaitCase>& info) {
                             return std::string(info.param.name);
                         });

// Two kills in the busy-line wait of the same run, at packets `first` and
// `last`: the difference of their write() counts is what the packets in
// between cost.
struct WriteCountCase {
    const char* name;
    const Role* role;
    int first;
    int last;
    std::string scenario; // more keys
    long writes;          // expected between the two waits
};

// A bring-up writes once before the trim pause and once before every read of
// a calibration poll: two reads for the main calibration and two for each of
// the three channel groups in the default scenario.
const long kBringUpWrites = 1 + 2 + 3 * 2;

std::vector<WriteCountCase> write_count_cases() {
    return {
        {"Receiver", &receiver(), 1, 21, "", 20},
        {"ReceiverWrongPackets", &receiver(), 1, 21, "payload = errors 40\n", 20},
        {"Transmitter", &transmitter(), 1, 21, "", 20},
        {"ReceiverThroughAReset", &receiver(), 2, 12, "reset.before_packet = 6\n",
         10 + kBringUpWrites},
        {"TransmitterThroughAReset", &transmitter(), 2, 12, "reset.before_packet = 6\n",
         10 + kBringUpWrites},
    };
}

void PrintTo(const WriteCountCase& w, std::ostream* os) {
    *os << w.name;
}

class WritesBetweenTwoWaits : public testing::TestWithParam<WriteCountCase> {};

TEST_P(WritesBetweenTwoWaits, OneWritePerPacket) {
    const WriteCountCase& w = GetParam();
    TempDir dir("k2780-writes");
    long writes[2] = {-1, -1};
    for (int i = 0; i < 2; i++) {
        const int packet = i == 0 ? w.first : w.last;
        const WaitCase c{w.name, w.role, Wait::BusyLine, w.scenario + busy_never_at(packet), ""};
        const RunResult ref =
            run_sim(*w.role, dir.write(std::string(w.name) + ".ref.scn", reference_scenario(c)));
        ASSERT_EQ(parse_sim_summary(ref.err).end(), "calls") << ref.err;
        const Killed k = run_and_kill(dir, c, joined(ref.lines));
        ASSERT_TRUE(k.reached) << "packet " << packet;
        if (k.writes < 0) {
            GTEST_SKIP() << "no write() count in /proc/<pid>/io";
        }
        writes[i] = k.writes;
    }
    EXPECT_EQ(writes[1] - writes[0], w.writes)
        << "write() calls from the wait of packet " << w.first << " to that of packet " << w.last;
}

INSTANTIATE_TEST_SUITE_P(OutputAtWaits, WritesBetweenTwoWaits,
                         testing::ValuesIn(write_count_cases()),
                         [](const testing::TestParamInfo<WriteCountCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace e2e
