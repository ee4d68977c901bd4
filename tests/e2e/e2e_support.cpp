/*
 * Runs a simulated executable, builds the console output it should give and compares the two. A
 * Role carries what differs between receiver and transmitter: the executable, the message prefix
 * and the kind of lines allowed. The lines of a run can go two ways: all_lines_known judges each
 * by itself, while milestones thins them to a skeleton that same_lines can hold against the one
 * from expected_milestones. The roles and the pattern are built on first use and then shared by
 * reference.
 */
#include "e2e_support.h"

#include <algorithm>

namespace e2e {

const Role& receiver() {
    static const Role role{"receiver", K2780_RX_SIM, "RX_", false, line_format::Role::Rx};
    return role;
}

const Role& transmitter() {
    static const Role role{"transmitter", K2780_TX_SIM, "TX_", true, line_format::Role::Tx};
    return role;
}

k2780host::Command sim_command(const Role& role, const std::string& scenario) {
    k2780host::Command command = k2780host::program(role.exe);
    command.scenario = scenario;
    return command;
}

RunResult run_sim(const Role& role, const std::string& scenario) {
    // limit stretches the ten seconds by the slowdown factor: with K2780_TEST_SLOWDOWN=3 a hung
    // run gets 30.
    return k2780host::run(sim_command(role, scenario), k2780test::limit(k2780test::kShortRun));
}

const std::vector<uint8_t>& pn9() {
    static const std::vector<uint8_t> pattern = [] {
        const auto bytes = k2780host::pn9_pattern();
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }();
    return pattern;
}

// Only the length both have is compared: 10 bytes against 64 gives the differences in the first
// 10, and an empty vector gives 0. A caller that needs a whole payload has to check its size as
// well.
int bits_differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return static_cast<int>(
        k2780host::bits_differing(a.data(), b.data(), std::min(a.size(), b.size())));
}

std::vector<std::string> bring_up_messages(const Role& role) {
    const std::string p = role.prefix;
    return {"Load Config Start", "Load Config Finish", p + "RF Init Finish",
            p + "GIO1,2&CKO Setup Finish", p + "FIFO Len & channel Setup Finish"};
}

const char kLvrHealthy[] = "Read Address:0x67,Value:0x80";
const char kLvrReset[] = "Read Address:0x67,Value:0xFF";

namespace {

// Why a line is not one the program prints in this role; nullptr when it is.
const char* line_fault(const std::string& text, const Role& role) {
    const line_format::Line l = line_format::classify(text);
    if (l.kind == line_format::LineKind::Unknown) {
        return "is of no known format";
    }
    if (l.cut || l.glued != 0) {
        return "is not whole";
    }
    if (l.kind == line_format::LineKind::RxFinished && l.count > line_format::kMaxRxCount) {
        return "counts past the receiver's 16-bit count";
    }
    const line_format::Role r = line_format::role_of(l);
    // A line that role_of ties to neither role passes in both.
    if (r != line_format::Role::Unknown && r != role.lines) {
        return "belongs to the other role";
    }
    return nullptr;
}

} // namespace

testing::AssertionResult all_lines_known(const std::vector<std::string>& lines, const Role& role) {
    int bad = 0;
    testing::AssertionResult result = testing::AssertionFailure();
    for (size_t i = 0; i < lines.size(); i++) {
        const char* fault = line_fault(lines[i], role);
        if (fault == nullptr) {
            continue;
        }
        // Every bad line is counted but only the first ten are quoted: with 25 of them the message
        // lists ten and ends in the total.
        if (bad++ < 10) {
            result << "\n  line " << i + 1 << ": \"" << lines[i] << "\" " << fault;
        }
    }
    if (bad == 0) {
        return testing::AssertionSuccess();
    }
    return result << "\n  " << bad << " bad line(s) of " << lines.size() << " in the " << role.name
                  << "'s output";
}

std::vector<std::string> milestones(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        // Reads of 0x67 are kept even when classed as trace, for their place in the order. The
        // value is not looked at, so healthy checks and resets both stay.
        if (!line_format::is_trace(line_format::classify(line).kind) ||
            line.rfind("Read Address:0x67,", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

std::vector<std::string> expected_milestones(const Role& role, int packets,
                                             const std::set<int>& resets) {
    const std::vector<std::string> bring_up = bring_up_messages(role);
    std::vector<std::string> out = bring_up;
    unsigned count = 0;
    for (int p = 1; p <= packets; p++) {
        // The transmitter loads its FIFO before the reset check, so after a reset and the new
        // bring-up the load appears a second time.
        if (role.transmitter) {
            out.push_back("write data to TXBuf Finish");
        }
        if (resets.count(p) != 0) {
            out.push_back(kLvrReset);
            out.insert(out.end(), bring_up.begin(), bring_up.end());
            // The count starts again after a reset: 3 packets with a reset before the second
            // finish as RX 1, RX 1, RX 2.
            count = 0;
            if (role.transmitter) {
                out.push_back("write data to TXBuf Finish");
            }
        }
        out.push_back(kLvrHealthy);
        if (role.transmitter) {
            out.push_back("TX Data Sending");
            out.push_back("Finish TX 1 Data packet");
        } else {
            // Kept to sixteen bits: after 65535 comes 0.
            count = (count + 1) & 0xFFFFu;
            out.push_back("Receiving Rx Data");
            out.push_back("Finish RX " + std::to_string(count) + " Data Packet");
        }
    }
    // The receiver's next pass begins with its reset check before the strobe
    // that ends the run; the transmitter's with the strobe of the FIFO load.
    if (!role.transmitter) {
        out.push_back(kLvrHealthy);
    }
    return out;
}

testing::AssertionResult same_lines(const std::vector<std::string>& expected,
                                    const std::vector<std::string>& actual) {
    size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) {
        i++;
    }
    if (i == expected.size() && i == actual.size()) {
        return testing::AssertionSuccess();
    }
    auto at = [](const std::vector<std::string>& v, size_t k) {
        return k < v.size() ? "\"" + v[k] + "\"" : std::string("(no more lines)");
    };
    testing::AssertionResult result = testing::AssertionFailure();
    result << expected.size() << " lines expected, " << actual.size() << " seen; line " << i + 1
           << " differs:\n  expected " << at(expected, i) << "\n  seen     " << at(actual, i);
    if (i > 0) {
        result << "\n  after    \"" << expected[i - 1] << "\"";
    }
    return result;
}

} // namespace e2e
