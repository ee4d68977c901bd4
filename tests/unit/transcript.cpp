/*
 * Swaps the C stdout for a memory stream while simulated code runs, noting at each bus call how
 * many bytes had been printed by then. Each accessor calls Stop() first, which ends the capture
 * and restores stdout, so a test must run the code under test before it asks for anything. Text()
 * then cuts the output at the noted offsets, while Frames() keeps just the calls that sent bytes.
 */
#include "transcript.h"

#include <cstdlib>

k2780sim::Scenario Transcript::QuietScenario() {
    k2780sim::Scenario s;
    s.end_packets = 0;
    s.end_idle_ms = 0;
    s.end_calls = 0;
    return s;
}

Transcript::Transcript(const k2780sim::Scenario& scenario) {
    fflush(stdout);
    saved_stdout_ = stdout;
    capture_ = open_memstream(&buffer_, &size_);
    stdout = capture_;
    k2780sim::start_in_process(scenario);
    k2780sim::set_observer([this](const k2780sim::Call& call) {
        // The stream updates size_ only on a flush or close; without this the mark would hold a
        // stale offset.
        fflush(capture_);
        marks_.push_back({size_, call});
        calls_.push_back(call);
    });
}

Transcript::~Transcript() {
    Stop();
    free(buffer_);
}

void Transcript::Stop() {
    // A null capture_ means the capture has ended, so repeated accessors and the destructor pass
    // through.
    if (!capture_) {
        return;
    }
    k2780sim::set_observer(nullptr);
    fflush(capture_);
    output_.assign(buffer_, size_);
    fclose(capture_);
    capture_ = nullptr;
    stdout = saved_stdout_;
}

static std::string Describe(const k2780sim::Call& call) {
    std::string name = call.name.rfind("spi_", 0) == 0 ? call.name.substr(4) : call.name;
    std::string text = name;
    if (!call.out.empty()) {
        text += " " + Hex(call.out);
        if (call.name == "spi_transfern") {
            text += " -> " + Hex(call.in);
        }
    }
    for (long a : call.args) {
        text += " " + std::to_string(a);
    }
    if (call.name == "gpio_lev") {
        text += " -> " + std::to_string(call.result);
    }
    return text;
}

std::string Transcript::Text() {
    Stop();
    std::string text;
    size_t at = 0;
    for (const Mark& m : marks_) {
        text += output_.substr(at, m.offset - at) + "[" + Describe(m.call) + "]";
        at = m.offset;
    }
    return text + output_.substr(at);
}

std::string Transcript::Output() {
    Stop();
    return output_;
}

// Needs at least one byte sent, which Frames() checks. A first byte of 0x40 or more marks a read:
// 66 00 gives "R26", leaving out the second byte.
std::string FrameToken(const k2780sim::Call& c) {
    char b[16];
    if (c.out.size() == 1) {
        snprintf(b, sizeof b, "%02X", c.out[0]);
        return b;
    }
    if (c.out.size() == 2 && c.out[0] < 0x40) {
        snprintf(b, sizeof b, "%02X=%02X", c.out[0], c.out[1]);
        return b;
    }
    if (c.out.size() == 2) {
        snprintf(b, sizeof b, "R%02X", c.out[0] & 0x3F);
        return b;
    }
    return (c.out[0] < 0x40 ? "W" : "R") + Hex(c.out);
}

std::vector<std::string> Transcript::Frames() {
    Stop();
    std::vector<std::string> frames;
    for (const k2780sim::Call& c : calls_) {
        if (!c.out.empty()) {
            frames.push_back(FrameToken(c));
        }
    }
    return frames;
}

const std::vector<k2780sim::Call>& Transcript::Calls() {
    Stop();
    return calls_;
}

std::string LiteralRegex(const std::string& text) {
    std::string re;
    for (char c : text) {
        // "a.b" becomes "a\.b".
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            re += '\\';
        }
        re += c;
    }
    return re;
}
