// Scenario files: "key = value" lines, '#' starts a comment. See README.md.
#include "sim.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <sys/un.h>

namespace k2780sim {

const char* const kDefaultScenarioText =
    R"(# A healthy transceiver receiving PN9 packets, a few with bit errors.
cal.busy_reads = 2
cal.group_busy_reads = 1
payload.4 = errors 1
payload.9 = errors 3
payload.15 = errors 8
busy.high_reads = 3
seed = 2780
end.packets = 20
)";

namespace {

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) {
        words.push_back(w);
    }
    return words;
}

bool ParseUnsigned(const std::string& s, unsigned long long max, unsigned long long* out) {
    if (s.empty() || s[0] == '-' || s[0] == '+') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// A probability or a number of seconds: decimal or with an exponent (1e-3).
bool ParseReal(const std::string& s, double max, double* out) {
    if (s.empty() || s[0] == '-' || s[0] == '+') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool ParseByte(const std::string& s, uint8_t* out) {
    std::string digits = s;
    if (digits.size() > 2 && (digits[0] == '0') && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (digits.empty() || digits.size() > 2) {
        return false;
    }
    unsigned v = 0;
    for (char c : digits) {
        v <<= 4;
        if (c >= '0' && c <= '9') {
            v |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v |= static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            v |= static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
    }
    *out = static_cast<uint8_t>(v);
    return true;
}

template <size_t N>
bool ParseBytes(const std::vector<std::string>& words, size_t from, std::array<uint8_t, N>* out) {
    if (words.size() - from != N) {
        return false;
    }
    for (size_t i = 0; i < N; i++) {
        if (!ParseByte(words[from + i], &(*out)[i])) {
            return false;
        }
    }
    return true;
}

bool ParseOk(const std::string& v, bool* out) {
    if (v == "ok") {
        *out = true;
    } else if (v == "fail") {
        *out = false;
    } else {
        return false;
    }
    return true;
}

bool ParseReads(const std::string& v, int* out) {
    if (v == "never") {
        *out = kNever;
        return true;
    }
    unsigned long long n;
    if (!ParseUnsigned(v, 1000000000ull, &n)) {
        return false;
    }
    *out = static_cast<int>(n);
    return true;
}

bool ParsePayload(const std::string& v, Payload* out) {
    std::vector<std::string> w = Words(v);
    if (w.empty()) {
        return false;
    }
    Payload p;
    if (w[0] == "pn9" && w.size() == 1) {
        p.kind = Payload::kPn9;
    } else if (w[0] == "errors" && w.size() == 2) {
        unsigned long long n;
        if (!ParseUnsigned(w[1], 512, &n)) {
            return false;
        }
        p.kind = n == 0 ? Payload::kPn9 : Payload::kBitErrors;
        p.bit_errors = static_cast<unsigned>(n);
    } else if (w[0] == "fill" && w.size() == 2) {
        uint8_t b;
        if (!ParseByte(w[1], &b)) {
            return false;
        }
        p.kind = Payload::kBytes;
        p.bytes.fill(b);
    } else if (w[0] == "bytes") {
        p.kind = Payload::kBytes;
        if (!ParseBytes(w, 1, &p.bytes)) {
            return false;
        }
    } else {
        return false;
    }
    *out = p;
    return true;
}

bool ParseNumberList(const std::string& v, std::vector<unsigned long>* out) {
    std::vector<std::string> w = Words(v);
    if (w.empty()) {
        return false;
    }
    for (const std::string& s : w) {
        unsigned long long n;
        if (!ParseUnsigned(s, ~0ul, &n) || n == 0) {
            return false;
        }
        out->push_back(static_cast<unsigned long>(n));
    }
    return true;
}

// "payload.7" -> base "payload", index 7.
bool SplitIndex(const std::string& key, const std::string& base, unsigned long* index) {
    if (key.compare(0, base.size() + 1, base + ".") != 0) {
        return false;
    }
    unsigned long long n;
    if (!ParseUnsigned(key.substr(base.size() + 1), ~0ul, &n) || n == 0) {
        return false;
    }
    *index = static_cast<unsigned long>(n);
    return true;
}

bool Apply(const std::string& key, const std::string& value, Scenario* s) {
    std::vector<std::string> w = Words(value);
    unsigned long long n;
    unsigned long index;
    if (key == "init") {
        return ParseOk(value, &s->init_ok);
    }
    if (key == "spi_begin") {
        return ParseOk(value, &s->spi_begin_ok);
    }
    if (key == "id") {
        if (w.size() == 1 && w[0] == "echo") {
            s->id_mode = Scenario::kIdEcho;
            return true;
        }
        if (!w.empty() && w[0] == "code") {
            s->id_mode = Scenario::kIdCode;
            return ParseBytes(w, 1, &s->id_code);
        }
        if ((w.size() == 2 || w.size() == 3) && w[0] == "flip") {
            s->id_mode = Scenario::kIdFlip;
            if (!ParseUnsigned(w[1], 7, &n)) {
                return false;
            }
            s->id_flip_index = static_cast<unsigned>(n);
            s->id_flip_mask = 0x01;
            return w.size() == 2 || (ParseByte(w[2], &s->id_flip_mask) && s->id_flip_mask != 0);
        }
        return false;
    }
    if (key == "cal.busy_reads") {
        return ParseReads(value, &s->cal_busy_reads);
    }
    if (key == "cal.group_busy_reads") {
        return ParseReads(value, &s->cal_group_busy_reads);
    }
    if (key == "cal.done_value") {
        return ParseByte(value, &s->cal_done_value);
    }
    if (key == "cal.group_done_value") {
        return ParseByte(value, &s->cal_group_done_value);
    }
    if (key == "cal.result") {
        uint8_t b;
        if (!ParseByte(value, &b)) {
            return false;
        }
        s->cal_result = b;
        return true;
    }
    if (key == "cal.group_result") {
        std::array<uint8_t, 3> b;
        if (!ParseBytes(w, 0, &b)) {
            return false;
        }
        for (size_t i = 0; i < 3; i++) {
            s->cal_group_result[i] = b[i];
        }
        return true;
    }
    if (key == "trim") {
        return ParseBytes(w, 0, &s->trim);
    }
    if (key == "reset.before_packet") {
        return ParseNumberList(value, &s->reset_before_packet);
    }
    if (key == "reset.after_frame") {
        return ParseNumberList(value, &s->reset_after_frame);
    }
    if (key == "payload") {
        return ParsePayload(value, &s->payload);
    }
    if (SplitIndex(key, "payload", &index)) {
        return ParsePayload(value, &s->payload_at[index]);
    }
    if (key == "busy.high_reads") {
        return ParseReads(value, &s->busy_high_reads);
    }
    if (SplitIndex(key, "busy.high_reads", &index)) {
        return ParseReads(value, &s->busy_high_reads_at[index]);
    }
    if (key == "seed") {
        if (!ParseUnsigned(value, ~0ull, &n)) {
            return false;
        }
        s->seed = n;
        return true;
    }
    if (key == "end.packets") {
        if (!ParseUnsigned(value, ~0ul, &n)) {
            return false;
        }
        s->end_packets = static_cast<unsigned long>(n);
        return true;
    }
    if (key == "end.idle_ms") {
        if (!ParseUnsigned(value, 86400000ull, &n)) {
            return false;
        }
        s->end_idle_ms = static_cast<unsigned>(n);
        return true;
    }
    if (key == "end.calls") {
        if (!ParseUnsigned(value, ~0ul, &n)) {
            return false;
        }
        s->end_calls = static_cast<unsigned long>(n);
        return true;
    }
    if (key == "end.seconds") {
        return ParseReal(value, 1e7, &s->end_seconds);
    }
    if (key == "air") {
        s->air = value;
        return !value.empty() && value.size() < sizeof(sockaddr_un{}.sun_path);
    }
    if (key == "air.bitrate") {
        if (!ParseUnsigned(value, 100000000ull, &n) || n < 1000) {
            return false;
        }
        s->air_bitrate = static_cast<unsigned long>(n);
        return true;
    }
    if (key == "air.preamble" || key == "air.sync" || key == "air.crc") {
        if (!ParseUnsigned(value, 64, &n)) {
            return false;
        }
        unsigned* field = key == "air.preamble" ? &s->air_preamble
                          : key == "air.sync"   ? &s->air_sync
                                                : &s->air_crc;
        *field = static_cast<unsigned>(n);
        return true;
    }
    if (key == "channel.ber") {
        return ParseReal(value, 1.0, &s->channel_ber);
    }
    if (key == "channel.loss") {
        return ParseReal(value, 1.0, &s->channel_loss);
    }
    if (key == "channel.burst") {
        return w.size() == 3 && ParseReal(w[0], 1.0, &s->channel_burst_enter) &&
               ParseReal(w[1], 1.0, &s->channel_burst_leave) && s->channel_burst_leave > 0 &&
               ParseReal(w[2], 1.0, &s->channel_burst_ber);
    }
    if (key == "buslog") {
        s->buslog = value;
        return !value.empty();
    }
    if (key == "delays") {
        if (value == "simulated") {
            s->real_delays = false;
        } else if (value == "real") {
            s->real_delays = true;
        } else {
            return false;
        }
        return true;
    }
    return false;
}

} // namespace

bool ParseScenario(const std::string& text, Scenario* scenario, std::string* error) {
    std::istringstream in(text);
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        number++;
        size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        line = Trim(line);
        if (line.empty()) {
            continue;
        }
        size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? line : Trim(line.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
        if (eq == std::string::npos || key.empty() || !Apply(key, value, scenario)) {
            *error = "line " + std::to_string(number) + ": cannot use \"" + line + "\"";
            return false;
        }
    }
    return true;
}

} // namespace k2780sim
