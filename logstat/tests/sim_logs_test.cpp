// Logs made by the simulated Pi, read by the tool, checked against what the
// simulation reports it did: packets, wrong packets, flipped bits, resets.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support.h"

using nlohmann::json;
using namespace logstat_test;

namespace {

// The logs of one test, removed when it ends.
const k2780host::TempDir& logs_dir() {
    // Built on the first call and destroyed when the process exits, so tests that run in one
    // process share the directory. Their logs are kept apart by file name only, and a new test
    // needs a name of its own.
    static k2780host::TempDir dir("logstat_sim_logs");
    return dir;
}

SimLog make_log(const std::string& name, bool tx, const std::string& scenario,
                k2780host::Clock::duration timeout = k2780test::limit(k2780test::kShortRun)) {
    // The checks below do not stop the test: after a timeout the log so far is still returned and
    // read, and the later comparisons add their own failures.
    SimLog l = sim_log(logs_dir(), name, tx, scenario, timeout);
    EXPECT_FALSE(l.timed_out) << name << ": the simulation did not end in time";
    EXPECT_TRUE(l.sim.found());
    return l;
}

json logstat_json(const std::string& path) {
    // A failed run puts the tool's error output into the message. If the output is not JSON,
    // parse() throws, and the test framework reports that as a failure of the test.
    Result r = logstat({"--json", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
}

uint64_t num(const k2780host::SimSummary& m, const char* key) {
    return static_cast<uint64_t>(m.number(key));
}

// A count of the report; a receiver's log has no count of packets sent, a
// transmitter's none of packets received: 0.
uint64_t count(const json& j, const char* key) {
    return j.contains(key) ? j[key].get<uint64_t>() : 0;
}

struct SimCase {
    const char* name;
    bool tx;
    const char* scenario;
    const char* state;
    std::function<void(const json&)> check;
};

// GoogleTest finds this overload by argument type and uses it to describe the parameter when a
// case fails; otherwise it would print the raw bytes of the struct.
void PrintTo(const SimCase& c, std::ostream* os) {
    std::string scenario = c.scenario;
    // Each round removes one newline, so the loop ends. The last one vanishes and the others
    // become separators: "a = 1\nb = 2\n" is shown as "a = 1; b = 2".
    for (std::size_t at; (at = scenario.find('\n')) != std::string::npos;) {
        scenario.replace(at, 1, at + 1 == scenario.size() ? "" : "; ");
    }
    *os << c.name << " (" << (c.tx ? "transmitter" : "receiver") << ", scenario "
        << (scenario.empty() ? "default" : "\"" + scenario + "\"") << ")";
}

} // namespace

class SimLogs : public ::testing::TestWithParam<SimCase> {};

TEST_P(SimLogs, AgreeWithTheSimulation) {
    const SimCase& c = GetParam();
    // The same run is described twice: l.path is the log that the tool has to interpret, l.sim is
    // the simulation's own account. The checks below compare the two, so the table needs no packet
    // or error counts of its own.
    SimLog l = make_log(c.name, c.tx, c.scenario);
    json j = logstat_json(l.path);
    // Bring-up looks the same in both roles: the role shows after it.
    EXPECT_EQ(j["role"], j["bringups_ok"] == 0 ? "unknown" : c.tx ? "tx" : "rx");
    EXPECT_EQ(j["state"], c.state) << j["state_detail"];
    EXPECT_EQ(j["resets"], num(l.sim, "resets"));
    EXPECT_EQ(count(j, "packets"), num(l.sim, "packets_received"));
    if (j["role"] != "unknown") {
        EXPECT_FALSE(j.contains(c.tx ? "packets" : "packets_sent"));
    }
    // The simulation counts a transmit strobe as sent; the log shows a packet
    // as sent when the busy line has ended it.
    const bool in_flight = c.tx && j["state"] == "waiting_for_busy_line";
    EXPECT_EQ(count(j, "packets_sent") + (in_flight ? 1 : 0), num(l.sim, "packets_sent"));
    EXPECT_EQ(count(j, "packets_with_errors"), num(l.sim, "packets_with_errors"));
    EXPECT_EQ(count(j, "bit_errors"), num(l.sim, "bits_flipped"));
    EXPECT_EQ(j["anomalies"]["unknown_lines"], 0);
    EXPECT_EQ(j["anomalies"]["count_mismatches"], 0);
    // Every reset check that read 0xFF ends one bring-up and starts the next.
    EXPECT_EQ(j["bringup_list"].size(), j["resets"].get<uint64_t>() + (j["bringups"] > 0 ? 1 : 0));
    // The bring-ups are added up again to check that they account for the totals: a packet lost or
    // counted twice around a reset would show here.
    uint64_t packets = 0, wrong = 0, bits = 0;
    for (const json& b : j["bringup_list"]) {
        packets += count(b, "packets");
        wrong += count(b, "packets_with_errors");
        bits += count(b, "bit_errors");
    }
    EXPECT_EQ(packets, count(j, "packets"));
    EXPECT_EQ(wrong, count(j, "packets_with_errors"));
    EXPECT_EQ(bits, count(j, "bit_errors"));
    // A case with nullptr makes an empty function, and calling that would throw.
    if (c.check) {
        c.check(j);
    }
}

namespace {

void healthy(const json& j) {
    // Only the first bring-up is looked at, so a scenario using this check needs one that succeeds
    // from the start.
    const json& b = j["bringup_list"][0];
    EXPECT_EQ(b["outcome"], "ok");
    EXPECT_EQ(b["config_writes"], 167);
    EXPECT_EQ(b["identity"]["match"], true);
    EXPECT_EQ(b["trim"]["pages"],
              json({{"0", "0x14"}, {"1", "0x50"}, {"2", "0x20"}, {"4", "0x30"}}));
}

std::function<void(const json&)> id_hint(const char* words) {
    // The lambda keeps the pointer, not a copy of the text. The table below passes string
    // literals, which last as long as the program.
    return [words](const json& j) {
        const json& id = j["bringup_list"][0]["identity"];
        EXPECT_EQ(j["bringup_list"][0]["outcome"], "id_check_failed");
        EXPECT_EQ(id["written"], "54 75 C5 2A C7 33 45 EA");
        EXPECT_NE(id["hint"].get<std::string>().find(words), std::string::npos) << id["hint"];
    };
}

std::function<void(const json&)> cal_failed(const char* step, json channel, const char* value) {
    // Everything is captured by value, since the check runs long after this function has returned.
    // A nullptr given for channel becomes JSON null, which is what the final check reports because
    // it belongs to no channel group.
    return [=](const json& j) {
        const json& cal = j["bringup_list"][0]["calibration"];
        EXPECT_EQ(j["bringup_list"][0]["outcome"], "calibration_failed");
        EXPECT_EQ(cal["failed_step"], step);
        EXPECT_EQ(cal["channel"], channel);
        EXPECT_EQ(cal["value"], value);
    };
}

const SimCase kCases[] = {
    {"default", false, "", "running",
     [](const json& j) {
         healthy(j);
         EXPECT_EQ(j["bringup_list"][0]["program_counters"],
                   json({{"RxCnt", 20}, {"Err_Frame", 3}, {"Err_BitCnt", 12}}));
         // Every flipped bit has a place in the packet, so the histogram must add up to the 12 bit
         // errors counted by the program.
         uint64_t hist = 0;
         for (const json& v : j["error_positions"]) {
             hist += v.get<uint64_t>();
         }
         EXPECT_EQ(hist, 12u);
     }},
    {"errors_everywhere", false,
     "payload = errors 2\npayload.7 = errors 40\nseed = 9\nend.packets = 60\n", "running", healthy},
    {"resets", false, "reset.before_packet = 3 7 12\nend.packets = 15\npayload.9 = errors 5\n",
     "running",
     [](const json& j) {
         // Resets before packets 3, 7 and 12 split the 15 packets into four bring-ups of 2, 4, 5
         // and 4. Packet 9 falls into the third, index 2, so its 5 flipped bits appear in that
         // one's counters; these start again at each reset.
         EXPECT_EQ(j["bringups"], 4);
         EXPECT_EQ(j["bringup_list"][0]["packets"], 2);
         EXPECT_EQ(j["bringup_list"][0]["ended_by"], "reset");
         EXPECT_EQ(j["bringup_list"][2]["program_counters"]["Err_BitCnt"], 5);
         EXPECT_EQ(j["reset_list"].size(), 3u);
     }},
    {"tx", true, "end.packets = 8\n", "running", healthy},
    {"tx_reset", true, "reset.before_packet = 4\nend.packets = 8\n", "running",
     [](const json& j) {
         // The packet not sent is counted apart and does not reduce the 8 sent ones that end the
         // run.
         EXPECT_EQ(j["packets_not_sent"], 1);
         EXPECT_EQ(j["packets_sent"], 8);
     }},
    {"id_zeros", false, "id = code 00 00 00 00 00 00 00 00\n", "idle_after_id_check",
     id_hint("not answering")},
    {"id_ones", false, "id = code FF FF FF FF FF FF FF FF\n", "idle_after_id_check",
     id_hint("not answering")},
    {"id_shifted", false, "id = code 2A 3A E2 95 63 99 A2 F5\n", "idle_after_id_check",
     id_hint("SPI mode")},
    {"id_flip", false, "id = flip 7\n", "idle_after_id_check", id_hint("1 of 64 bits")},
    {"cal_group_60", false, "cal.group_result = C0 D0 C0\n", "idle_after_calibration",
     cal_failed("channel_group", 60, "0xD0")},
    {"cal_group_100", false, "cal.group_result = C0 C0 10\n", "idle_after_calibration",
     cal_failed("channel_group", 100, "0x10")},
    {"cal_final", false, "cal.result = F4\n", "idle_after_calibration",
     cal_failed("final_check", nullptr, "0xF4")},
    {"trim_refused", true, "trim = FF FF FF FF FF FF FF FF\n", "idle_after_trim",
     [](const json& j) { EXPECT_EQ(j["bringup_list"][0]["trim"]["refused"], true); }},
    {"trim_two_value", false, "trim = 1F 0A 00 00 29 00 00 00\nend.packets = 2\n", "running",
     [](const json& j) {
         EXPECT_EQ(j["bringup_list"][0]["trim"]["pages"], json({{"1", "0x5F"}, {"2", "0x0A"}}));
     }},
    {"busy_never_rx", false, "busy.high_reads.3 = never\nend.calls = 3000\n",
     "waiting_for_busy_line", nullptr},
    {"busy_never_tx", true, "busy.high_reads.2 = never\nend.calls = 3000\n",
     "waiting_for_busy_line", nullptr},
    {"cal_never", false, "cal.busy_reads = never\nend.calls = 1500\n", "waiting_for_calibration",
     nullptr},
    {"cal_group_never", false, "cal.group_busy_reads = never\nend.calls = 1500\n",
     "waiting_for_calibration",
     [](const json& j) {
         // The groups are calibrated in the order 20, 60, 100: in the cases above, a bad second
         // result is reported for 60 and a bad third for 100. Here the first one never finishes,
         // so the wait is at 20.
         EXPECT_NE(j["state_detail"].get<std::string>().find("channel group 20"),
                   std::string::npos);
     }},
    {"init_fail", false, "init = fail\n", "startup_failure", nullptr},
    {"spi_fail", true, "spi_begin = fail\n", "startup_failure", nullptr},
};

} // namespace

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Scenarios, SimLogs, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Long enough for the receiver's 16-bit packet count to wrap.
TEST(SimLogsLong, PacketCountWraps) {
    // Some 16 s under qemu-user.
    SimLog l = make_log("wrap", false, "end.packets = 65540\npayload.65539 = errors 3\n",
                        k2780test::limit(k2780test::kLongRun));
    // The program's own counter holds 65540 - 65536 = 4 at the end, while the tool has to report
    // all 65540. No count mismatch may be raised either, so the comparison with the logged number
    // must allow for the wrap.
    json j = logstat_json(l.path);
    EXPECT_EQ(j["packets"], 65540);
    EXPECT_EQ(j["packets"], num(l.sim, "packets_received"));
    EXPECT_EQ(j["bit_errors"], num(l.sim, "bits_flipped"));
    EXPECT_EQ(j["anomalies"]["count_mismatches"], 0);
    EXPECT_EQ(j["bringup_list"][0]["program_counters"],
              json({{"RxCnt", 4}, {"Err_Frame", 1}, {"Err_BitCnt", 3}}));
}

// A log cut at any byte: what is complete is counted, the rest reported.
TEST(SimLogsCut, AnyCutPointIsReportedNotMiscounted) {
    SimLog l = make_log("cut", false, "end.packets = 3\npayload = errors 4\n");
    const std::string full = k2780host::read_file(l.path);
    const std::size_t third = full.find("Finish RX 3");
    // One past the newline that ends the line of packet 2, so everything before it belongs to
    // complete packets.
    const std::size_t second_end = full.find('\n', full.find("Finish RX 2")) + 1;
    ASSERT_NE(third, std::string::npos);
    // The cuts run from just inside the text after packet 2 to just before the line of packet 3,
    // so two packets of 4 flipped bits are complete at each of them: 2 and 8.
    for (std::size_t at = second_end + 1; at < third; at += 37) {
        // Each round overwrites the same file, which the tool has finished reading by then.
        const std::string path = logs_dir().write("cut_part.log", full.substr(0, at));
        json j = logstat_json(path);
        SCOPED_TRACE(at);
        EXPECT_EQ(j["packets"], 2);
        EXPECT_EQ(j["bit_errors"], 8);
        // A line broken off by the cut must not pass for an unknown one.
        EXPECT_EQ(j["anomalies"]["unknown_lines"], 0);
        const std::string state = j["state"];
        // Which of the three states fits depends on where the cut falls: within the data of packet
        // 3, during the wait before it, or between complete steps.
        EXPECT_TRUE(state == "cut_mid_packet" || state == "waiting_for_busy_line" ||
                    state == "running")
            << state;
    }
}
