// Every failed bring-up ends in the error state: the process stays alive,
// sleeps without using the CPU, prints nothing more, and the lines that
// explain the failure are already readable from its pipe. All cases of both
// roles run at the same time, so that one window of about a second measures
// the CPU use of all of them.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

const char kPage9Open[] = "Sending data over SPI:Reg=0x35,Vaule=0x90,Send Finish";

struct FailureCase {
    const char* name;
    std::string scenario;
    // The last lines of the run, as patterns, oldest first.
    std::vector<std::string> last_lines;
    // Lines that must not appear anywhere in the run (substrings).
    std::vector<std::string> absent;
    // Further checks on the whole output.
    void (*extra)(const std::vector<std::string>& lines);
};

std::string read_pattern(const char* reg, const char* value = "0x[0-9A-F]{2}") {
    return std::string("Read Address:") + reg + ",Value:" + value;
}

// The eight bytes of the identity write.
std::vector<uint8_t> written_identity(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        const line_format::Line l = line_format::classify(line);
        if (l.kind == line_format::LineKind::IdWrite) {
            return std::vector<uint8_t>(l.code.begin(), l.code.end());
        }
    }
    return {};
}

std::string identity_read_line(const std::vector<uint8_t>& id) {
    return "Read ID Code=" + testkit::hex_bytes(id.data(), id.size(), " ") + " ";
}

void read_back_is_byte7_flipped(const std::vector<std::string>& lines) {
    std::vector<uint8_t> id = written_identity(lines);
    ASSERT_EQ(id.size(), 8u) << "no identity write in the trace";
    id[7] ^= 0x01;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], identity_read_line(id));
}

const std::vector<std::string> kTrimRefused = {
    kPage9Open, "Sending data over SPI:Reg=0x38,Vaule=0xA0,Send Finish", kPage9Open,
    "Sending data over SPI:Reg=0x38,Vaule=0x00,Send Finish"};

// A refused block: nothing of bring-up after the closing write of page 9.
FailureCase trim_case(const char* name, const char* block) {
    return {name, std::string("trim = ") + block + "\n", kTrimRefused, {"Send CMD:0xB0"}, nullptr};
}

std::vector<FailureCase> failure_cases() {
    const std::vector<std::string> group_failed = {read_pattern("0x65"),
                                                   read_pattern("0x66", "0x[0-9A-F][13579BDF]"),
                                                   read_pattern("0x68"), read_pattern("0x69")};
    auto group_fail = [&](const char* value) {
        std::vector<std::string> last = group_failed;
        last[1] = read_pattern("0x66", value);
        return last;
    };
    return {
        {"IdentityByte7Flipped",
         "id = flip 7\n",
         {"Read ID Code=(0x[0-9A-F]{2} ){8}", "ID Check Fail"},
         {"Load Config Start"},
         read_back_is_byte7_flipped},
        {"IdentityAllBytesWrong",
         "id = code 00 00 00 00 00 00 00 00\n",
         {"Sending data over SPI:Reg=0x0B,Vaule=0x19,Send Finish", "Read ID Code=(0x00 ){8}",
          "ID Check Fail"},
         {"Load Config Start"},
         nullptr},
        {"ChannelGroup20Fails",
         "cal.group_result = D0 C0 C0\n",
         group_fail("0xD0"),
         {"Reg=0x0E,Vaule=0x3C", "Reg=0x0E,Vaule=0x64", "Send CMD:0xA0"},
         nullptr},
        {"ChannelGroup60Fails",
         "cal.group_result = C0 D0 C0\n",
         group_fail("0xD0"),
         {"Reg=0x0E,Vaule=0x64", "Send CMD:0xA0"},
         nullptr},
        {"ChannelGroup100Fails",
         "cal.group_result = C0 C0 10\n",
         group_fail("0x10"),
         {"Send CMD:0xA0"},
         nullptr},
        {"FinalCalibrationFails",
         "cal.result = F4\n",
         {"Send CMD:0xA0", read_pattern("0x63", "0xF4"), read_pattern("0x64"), read_pattern("0x5B"),
          read_pattern("0x5C")},
         {},
         nullptr},
        trim_case("TrimAllZero", "00 00 00 00 00 00 00 00"),
        trim_case("TrimAllFF", "FF FF FF FF FF FF FF FF"),
        trim_case("TrimSumsPast255", "80 80 00 00 00 00 00 00"),
        trim_case("TrimTwoValueWithZero", "05 00 00 00 05 00 00 00"),
        trim_case("TrimFourValueWithZero", "10 20 05 00 35 00 00 00"),
        trim_case("TrimByte6WithoutByte6", "00 20 05 30 00 00 00 00"),
    };
}

bool matches_end(const std::vector<std::string>& lines, const std::vector<std::regex>& ending) {
    if (lines.size() < ending.size()) {
        return false;
    }
    const size_t first = lines.size() - ending.size();
    for (size_t i = 0; i < ending.size(); i++) {
        if (!std::regex_match(lines[first + i], ending[i])) {
            return false;
        }
    }
    return true;
}

// Whether the run ends in the case's last lines.
testing::AssertionResult ends_with(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& patterns) {
    if (lines.size() < patterns.size()) {
        return testing::AssertionFailure() << "only " << lines.size() << " lines";
    }
    const size_t first = lines.size() - patterns.size();
    for (size_t i = 0; i < patterns.size(); i++) {
        if (!std::regex_match(lines[first + i], std::regex(patterns[i]))) {
            testing::AssertionResult r = testing::AssertionFailure();
            r << "last lines do not match; expected /" << patterns[i] << "/ at line "
              << first + i + 1 << ", the run ends:";
            for (size_t k = lines.size() > 8 ? lines.size() - 8 : 0; k < lines.size(); k++) {
                r << "\n  " << lines[k];
            }
            return r;
        }
    }
    return testing::AssertionSuccess();
}

void check_output(const FailureCase& c, const Role& role, const std::vector<std::string>& lines) {
    EXPECT_TRUE(all_lines_known(lines, role));
    EXPECT_TRUE(ends_with(lines, c.last_lines));
    for (const std::string& text : c.absent) {
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find(text), std::string::npos) << "line: " << line;
        }
    }
    int id_failures = 0;
    for (const std::string& line : lines) {
        id_failures += line == "ID Check Fail";
        EXPECT_NE(line, std::string(role.prefix) + "RF Init Finish");
    }
    EXPECT_LE(id_failures, 1);
    if (c.extra != nullptr) {
        c.extra(lines);
    }
}

// The simulated Pi never ends these runs: only the kill does.
std::string never_ending(const std::string& scenario) {
    return scenario + "end.idle_ms = 0\n";
}

struct Live {
    std::string label;
    const FailureCase* c;
    const Role* role;
    std::unique_ptr<Process> process;
    std::vector<std::string> lines;
    bool reached_last_line = false;
    long ticks_before = -1;
};

TEST(ErrState, IdlesAliveWithoutCpuAndItsLastLinesReadable) {
    const std::vector<FailureCase> cases = failure_cases();
    TempDir dir;
    std::vector<Live> runs;
    for (const Role* role : {&receiver(), &transmitter()}) {
        for (const FailureCase& c : cases) {
            Live live;
            live.label = std::string(role->name) + " " + c.name;
            live.c = &c;
            live.role = role;
            std::string scenario = dir.write(live.label + ".scn", never_ending(c.scenario));
            live.process = std::make_unique<Process>(sim_command(*role, scenario));
            ASSERT_TRUE(live.process->started()) << live.process->error();
            runs.push_back(std::move(live));
        }
    }

    // Every run reaches its error state in milliseconds.
    const auto deadline = k2780test::deadline(k2780test::kShortRun);
    for (Live& live : runs) {
        SCOPED_TRACE(live.label);
        std::vector<std::regex> ending;
        for (const std::string& p : live.c->last_lines) {
            ending.emplace_back(p);
        }
        // Read until the run ends in the expected lines, and no further.
        std::string line;
        while (!live.reached_last_line && live.process->next_line(&line, deadline)) {
            live.lines.push_back(line);
            live.reached_last_line = matches_end(live.lines, ending);
        }
        ASSERT_TRUE(live.reached_last_line) << "the last line never came; stderr:\n"
                                            << live.process->stderr_text();
        EXPECT_TRUE(live.process->running())
            << "the process ended: " << live.process->stderr_text();
        check_output(*live.c, *live.role, live.lines);
        live.ticks_before = live.process->cpu_ticks();
        ASSERT_GE(live.ticks_before, 0);
    }

    // A sleeping process gains no tick in a second; one that spins gains
    // about a hundred, and still dozens when all of these spin at once on a
    // loaded machine.
    const long hz = sysconf(_SC_CLK_TCK);
    const auto window_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const double seconds = std::chrono::duration<double>(Clock::now() - window_start).count();
    const long limit = hz / 20;
    for (Live& live : runs) {
        SCOPED_TRACE(live.label);
        const long ticks = live.process->cpu_ticks() - live.ticks_before;
        EXPECT_LE(ticks, limit) << "CPU ticks used in " << seconds << " s in the error state";
        EXPECT_EQ(live.process->unread_output(std::chrono::milliseconds(0)), "")
            << "printed after the last line";
        EXPECT_TRUE(live.process->running());
        live.process->kill();
    }
}

} // namespace
} // namespace e2e
