// Scenario files: "key = value" lines, '#' starts a comment. Each key is one
// entry of keys(), with its parser and its help text; see README.md.
#include "scenario.h"

#include "host/numbers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace k2780sim {

// Turns the text of a scenario into the fields of a Scenario, or into one error message that names
// the line at fault. read_scenario_file loads the text; parse_scenario takes it line by line,
// finds the table row of each key with find_key and calls the row's apply function, which checks
// the value with the small parsers and stores it. A parser that refuses a value leaves its reason
// in a string, and parse_scenario puts the line, key and value before it. The same table feeds the
// help of scenario_key_table and the suggestions of nearest_key, so a new row is parsed,
// documented and suggested alike.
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

// Carriage return counts as a blank, so a file with CRLF line ends reads the same: getline cuts at
// the newline and leaves the CR at the end of the line. A string of blanks alone gives an empty
// one.
std::string trim_blanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Splits at any run of white space, so an empty or blank value gives an empty list. Callers
// therefore check the size before they look at w[0].
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

// Numbers by the tools' rule (host/numbers.h): the same text is accepted
// here and on k2780-sim-link's command line, which writes its scenarios.
bool parse_unsigned(const std::string& s, unsigned long long max, unsigned long long* out) {
    // The value goes through a uint64_t of its own because parse_whole wants a pointer to that
    // type, which need not be the same type as unsigned long long even where both have 64 bits.
    std::uint64_t v = 0;
    if (!k2780host::parse_whole(s, 0, max, &v)) {
        return false;
    }
    *out = v;
    return true;
}

// A probability or a number of seconds: decimal or with an exponent (1e-3).
bool parse_real(const std::string& s, double max, double* out) {
    return k2780host::parse_decimal(s, 0, max, out);
}

bool parse_byte(const std::string& s, uint8_t* out) {
    return k2780host::parse_hex_byte(s, out);
}

// The K of a key such as payload.K: decimal digits, part of the key's name.
bool parse_key_index(const std::string& s, unsigned long* out) {
    unsigned long long n = 0;
    // The digits are checked before the number is parsed, so a sign, a blank or a prefix in the
    // key is refused whatever parse_unsigned would make of it. Zero is refused too: packets count
    // from 1, and find_key uses index 0 for a key without a K.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos ||
        !parse_unsigned(s, ~0ul, &n) || n == 0) {
        return false;
    }
    *out = static_cast<unsigned long>(n);
    return true;
}

// Wants exactly N words after the first `from`, which are skipped: from is 1 after a leading word
// such as "bytes" and 0 for a bare list. Bytes are stored as they are parsed, so after a false
// return the front of *out may already be overwritten.
template <size_t N>
bool parse_bytes(const std::vector<std::string>& w, size_t from, std::array<uint8_t, N>* out) {
    // The first test guards the second: the sizes are unsigned, and with fewer words than `from`
    // the difference would wrap round to a huge number.
    if (w.size() < from || w.size() - from != N) {
        return false;
    }
    for (size_t i = 0; i < N; i++) {
        if (!parse_byte(w[from + i], &(*out)[i])) {
            return false;
        }
    }
    return true;
}

// Returns false whatever the text, so a parser can set its reason and give up in one expression,
// as in `return fail(why, ...)` or `parse_x(...) || fail(why, ...)`, where it runs only if the
// parse failed.
bool fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
}

bool parse_ok(const std::string& v, bool* out, std::string* why) {
    if (v == "ok" || v == "fail") {
        *out = v == "ok";
        return true;
    }
    return fail(why, "wants ok or fail");
}

// Stores a count or the marker kNever. The limit of 1000000000 lies below the largest 32-bit int,
// 2147483647, so the cast to int keeps the value.
bool parse_reads(const std::string& v, int* out, std::string* why) {
    unsigned long long n;
    if (v == "never") {
        *out = kNever;
    } else if (parse_unsigned(v, 1000000000ull, &n)) {
        *out = static_cast<int>(n);
    } else {
        return fail(why, "wants a count from 0 to 1000000000 or never");
    }
    return true;
}

// Picks the kind of payload by the first word and checks the rest for that kind. The result is
// built in p and copied out at the end, so a refused value leaves *out as it was. Extra words
// after pn9 fail the first test and end in the message that lists all the forms.
bool parse_payload(const std::string& v, Payload* out, std::string* why) {
    std::vector<std::string> w = words(v);
    Payload p;
    unsigned long long n;
    uint8_t b;
    if (w.size() == 1 && w[0] == "pn9") {
        p.kind = Payload::kPn9;
    } else if (!w.empty() && w[0] == "errors") {
        // 512 is every bit of the payload: 64 bytes x 8. More errors could not all fall on
        // distinct positions.
        if (w.size() != 2 || !parse_unsigned(w[1], 512, &n)) {
            return fail(why, "errors N wants N from 0 to 512");
        }
        // "errors 0" becomes the plain pattern, so a payload of kind kBitErrors has at least one
        // bit to flip.
        p.kind = n == 0 ? Payload::kPn9 : Payload::kBitErrors;
        p.bit_errors = static_cast<unsigned>(n);
    } else if (!w.empty() && w[0] == "fill") {
        if (w.size() != 2 || !parse_byte(w[1], &b)) {
            return fail(why, "fill B wants one byte B (two hexadecimal digits)");
        }
        p.kind = Payload::kBytes;
        p.bytes.fill(b);
    } else if (!w.empty() && w[0] == "bytes") {
        p.kind = Payload::kBytes;
        // The 1 skips the word "bytes"; the number of bytes wanted comes from the size of p.bytes.
        if (!parse_bytes(w, 1, &p.bytes)) {
            return fail(why, "bytes wants 64 bytes (two hexadecimal digits each)");
        }
    } else {
        return fail(why, "wants pn9, errors N, fill B or bytes B0 .. B63");
    }
    *out = p;
    return true;
}

// Reads numbers from 1 and appends them to *out, keeping what the list already held. Nothing is
// appended unless every word is good.
bool parse_number_list(const std::string& v, std::vector<unsigned long>* out, std::string* why) {
    std::vector<std::string> w = words(v);
    std::vector<unsigned long> list;
    for (const std::string& s : w) {
        unsigned long long n;
        if (!parse_unsigned(s, ~0ul, &n) || n == 0) {
            // Stopping here leaves list shorter than w, which the size test below takes as the
            // failure. For "3 0 7" the list holds only 3, and 1 against 3 words refuses the value.
            break;
        }
        list.push_back(static_cast<unsigned long>(n));
    }
    if (w.empty() || list.size() != w.size()) {
        return fail(why, "wants numbers from 1, separated by blanks");
    }
    out->insert(out->end(), list.begin(), list.end());
    return true;
}

// Reads a whole number from min to max into a field of type T. The cast to T is not checked, so
// max has to fit the type of the field a row passes in. The message is made from the same two
// limits and cannot drift from them.
template <typename T>
bool parse_number(const std::string& v, unsigned long long min, unsigned long long max, T* out,
                  std::string* why) {
    unsigned long long n;
    if (!parse_unsigned(v, max, &n) || n < min) {
        return fail(why,
                    "wants a number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    *out = static_cast<T>(n);
    return true;
}

// The message is written only when parse_real returns false, since || stops at a true left side.
bool parse_probability(const std::string& v, double* out, std::string* why) {
    return parse_real(v, 1.0, out) || fail(why, "wants a probability from 0 to 1 (1e-3)");
}

bool parse_one_byte(const std::string& v, uint8_t* out, std::string* why) {
    return parse_byte(v, out) || fail(why, "wants one byte (two hexadecimal digits)");
}

// Has the signature of a table row's apply function; the unnamed number is the K of an indexed
// key, which "id" does not have. It writes to the scenario as it goes, so a refused value may
// already have changed id_mode.
bool apply_id(const std::string& v, unsigned long, Scenario* s, std::string* why) {
    std::vector<std::string> w = words(v);
    unsigned long long n;
    if (w.size() == 1 && w[0] == "echo") {
        s->k2780.id_mode = K2780Config::kIdEcho;
        return true;
    }
    if (!w.empty() && w[0] == "code") {
        s->k2780.id_mode = K2780Config::kIdCode;
        return parse_bytes(w, 1, &s->k2780.id_code) || fail(why, "code wants eight bytes");
    }
    if (!w.empty() && w[0] == "flip") {
        if (w.size() < 2 || w.size() > 3 || !parse_unsigned(w[1], 7, &n)) {
            return fail(why, "flip I [MASK] wants I from 0 to 7");
        }
        s->k2780.id_mode = K2780Config::kIdFlip;
        s->k2780.id_flip_index = static_cast<unsigned>(n);
        // The default mask is set first and a third word overwrites it: "flip 3" flips bit 0 of
        // byte 3, "flip 3 80" flips bit 7 of it.
        s->k2780.id_flip_mask = 0x01;
        if (w.size() == 3 &&
            (!parse_byte(w[2], &s->k2780.id_flip_mask) || s->k2780.id_flip_mask == 0)) {
            // A mask of 00 is refused because XOR with zero changes nothing: the code would read
            // back as written, which is what echo is for.
            return fail(why, "flip I [MASK] wants MASK a byte other than 00");
        }
        return true;
    }
    return fail(why, "wants echo, code B0 .. B7 or flip I [MASK]");
}

// An empty cal_clear_order stands for "together", so a list of masks must have at least one entry.
// The masks are gathered in a local vector and replace the scenario's only when all of them are
// good.
bool apply_clear_order(const std::string& v, unsigned long, Scenario* s, std::string* why) {
    std::vector<std::string> w = words(v);
    std::vector<uint8_t> order;
    if (w.size() == 1 && w[0] == "together") {
        s->k2780.cal_clear_order.clear();
        return true;
    }
    for (const std::string& m : w) {
        uint8_t b;
        if (!parse_byte(m, &b) || b == 0) {
            // As in parse_number_list, leaving early makes order shorter than w, and the size test
            // after the loop turns that into the error. A mask of 00 would name no bit to clear.
            break;
        }
        order.push_back(b);
    }
    if (w.empty() || order.size() != w.size()) {
        return fail(why, "wants together or masks of bits (bytes other than 00) in the order "
                         "they clear");
    }
    s->k2780.cal_clear_order = order;
    return true;
}

// The table of keys, built at its first use: a preloaded library may read a
// scenario before the static objects of this file are constructed.
const std::vector<ScenarioKey>& keys() {
    // The columns are name, form of the value, default, help, whether the row belongs to the air's
    // help table, and the apply function. The default column is only text for scenario_key_table:
    // parse_scenario does not read it, so a change of a default has to be made in Scenario as
    // well. A name ending in ".K" makes the row match a number in that place. The vector stays put
    // once built, so find_key may hand out pointers into it.
    static const std::vector<ScenarioKey> kKeys = {
        {"init", "`ok` or `fail`", "`ok`", "result of `bcm2835_init`", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_ok(v, &s->init_ok, why);
         }},
        {"spi_begin", "`ok` or `fail`", "`ok`", "result of `bcm2835_spi_begin`", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_ok(v, &s->spi_begin_ok, why);
         }},
        {"id", "`echo`, `code B0 .. B7` or `flip I [MASK]`", "`echo`",
         "identity code read back: what was written, a given code, or what was written with byte I "
         "(0 to 7) XORed with MASK (default 01)",
         false, apply_id},
        {"cal.busy_reads", "count or `never`", "`1`",
         "reads of register 0x02 that still show the started bits 0x23 before they clear; 0: the "
         "first read shows them clear",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_reads(v, &s->k2780.cal_busy_reads, why);
         }},
        {"cal.group_busy_reads", "count or `never`", "`1`",
         "the same for the bits 0x1C of each channel-group calibration", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_reads(v, &s->k2780.cal_group_busy_reads, why);
         }},
        {"cal.clear_order", "`together` or masks `M1 M2 ..`", "`together`",
         "after the busy reads, the started bits clear one mask per read of 0x02, in this order "
         "(masks with no started bit are skipped; started bits in no mask clear with the last); "
         "the read that clears the last shows the done value",
         false, apply_clear_order},
        {"cal.done_value", "byte", "`00`",
         "the value register 0x02 reads once the main calibration (0x23) has finished", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_one_byte(v, &s->k2780.cal_done_value, why);
         }},
        {"cal.group_done_value", "byte", "`00`",
         "the value register 0x02 reads once a channel-group calibration (0x1C) has finished",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_one_byte(v, &s->k2780.cal_group_done_value, why);
         }},
        {"cal.result", "byte", "as configured (E4)",
         "register 0x23 after calibration (bit 4 set: calibration failed)", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // Parsed into a local byte first, so a refused value leaves cal_result untouched.
             uint8_t b;
             if (!parse_one_byte(v, &b, why)) {
                 return false;
             }
             s->k2780.cal_result = b;
             return true;
         }},
        {"cal.group_result", "three bytes", "as configured (C0)",
         "register 0x26 after the groups of channels 20, 60 and 100 (bit 4 set: the group failed)",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             std::array<uint8_t, 3> b;
             // All three bytes must be good before the first is stored. Index 0 starts the list
             // because the value has no leading word.
             if (!parse_bytes(words(v), 0, &b)) {
                 return fail(why, "wants three bytes");
             }
             for (size_t i = 0; i < 3; i++) {
                 s->k2780.cal_group_result[i] = b[i];
             }
             return true;
         }},
        {"trim", "eight bytes", "`10 20 05 30 65 00 00 00`",
         "the trim block in register 0x3F; it reads as zeros unless page 9 of register 0x38 holds "
         "bits A0",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_bytes(words(v), 0, &s->k2780.trim) || fail(why, "wants eight bytes");
         }},
        {"reset.before_packet", "packet numbers", "none",
         "the transceiver resets just before the reset check of that packet: register 0x27 reads "
         "0xFF and every register is back at its reset value",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_number_list(v, &s->reset_before_packet, why);
         }},
        {"reset.after_frame", "frame numbers", "none",
         "the transceiver resets right after that SPI frame of the run (counted from 1)", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_number_list(v, &s->reset_after_frame, why);
         }},
        {"payload", "`pn9`, `errors N`, `fill B` or `bytes B0 .. B63`", "`pn9`",
         "every received payload: the pattern, the pattern with N bits flipped (N distinct "
         "positions from a generator seeded with `seed` and the packet number), one byte repeated, "
         "or 64 given bytes",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_payload(v, &s->payload, why);
         }},
        {"payload.K", "as `payload`", "", "the payload of packet K", false,
         [](const std::string& v, unsigned long k, Scenario* s, std::string* why) {
             // The payload is parsed before payload_at is touched, so a refused value makes no
             // entry for the packet. k is at least 1 here, because parse_key_index refuses 0.
             Payload p;
             if (!parse_payload(v, &p, why)) {
                 return false;
             }
             s->payload_at[k] = p;
             return true;
         }},
        {"busy.high_reads", "count or `never`", "`3`",
         "reads of GPIO 4 that return high after a receive or transmit strobe; 0: low at once",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_reads(v, &s->busy_high_reads, why);
         }},
        {"busy.high_reads.K", "count or `never`", "", "the same for packet K", false,
         [](const std::string& v, unsigned long k, Scenario* s, std::string* why) {
             // Parsed before the entry is made, as for payload.K. An entry for packet k may hold
             // kNever, like the value for all packets.
             int n;
             if (!parse_reads(v, &n, why)) {
                 return false;
             }
             s->busy_high_reads_at[k] = n;
             return true;
         }},
        {"seed", "number", "`1`", "seed of the bit-error generator", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // The limit is the largest unsigned long long, so the whole 64-bit range is accepted,
             // 0 included.
             return parse_number(v, 0, ~0ull, &s->seed, why);
         }},
        {"end.packets", "number", "`20`",
         "end the run after this many packets (0: no limit), at the first strobe that follows, "
         "before it goes out",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_number(v, 0, ~0ul, &s->end_packets, why);
         }},
        {"end.idle_ms", "milliseconds", "`1000`",
         "end the run when the program has made no bus or GPIO call for this much virtual time, "
         "as in the sleep of `Err_State` (0: never)",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // The limit is one day: 24 x 3600 x 1000 ms = 86400000.
             return parse_number(v, 0, 86400000ull, &s->end_idle_ms, why);
         }},
        {"end.calls", "number", "`0`",
         "end the run at this many bcm2835 calls (0: no limit); ends the endless waits", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_number(v, 0, ~0ul, &s->end_calls, why);
         }},
        {"end.seconds", "seconds (`2.5`)", "`0`",
         "end the run at this virtual time (0: no limit), at the next transmit or receive strobe, "
         "before it goes out, or at any call 0.2 s later if none comes (a receiver waiting for a "
         "packet); within a sleep of the program (`Err_State`) at that time",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // The limit of 1e7 seconds is about 115 days of virtual time. Fractions are accepted,
             // so this goes through parse_real and not parse_number.
             return parse_real(v, 1e7, &s->end_seconds) || fail(why, "wants seconds from 0 to 1e7");
         }},
        {"end.with_peer", "`yes` or `no`", "`no`",
         "with an air: end the run once the other side (a transmitter's every receiver) has left "
         "it or asked this one to end, at the first transmit or receive strobe after that; "
         "`end.packets` then asks the other side to end, and this one ends after it",
         true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // The two words are matched exactly, so "Yes" or "1" is refused instead of quietly
             // counting as no.
             if (v != "yes" && v != "no") {
                 return fail(why, "wants yes or no");
             }
             s->end_with_peer = v == "yes";
             return true;
         }},
        {"buslog", "path", "none", "write every call, with the bytes out and in, to this file",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             s->buslog = v;
             return !v.empty() || fail(why, "wants a path");
         }},
        {"capture", "path", "none",
         "write a logic analyser's view of the K2780's wires (CS, SCLK, MOSI, MISO, the busy "
         "line) over virtual time to this file, a VCD (see \"Capture\")",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // An empty path is refused here because parse_scenario takes an empty capture to mean
             // that no capture was asked for, and then rejects the capture. keys.
             s->capture = v;
             return !v.empty() || fail(why, "wants a path");
         }},
        {"capture.from", "seconds", "`0`", "the capture begins at this virtual time", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_real(v, 1e7, &s->capture_from) || fail(why, "wants seconds from 0 to 1e7");
         }},
        {"capture.seconds", "seconds", "`0`",
         "the capture lasts this long (0: to the end of the run or `capture.frames`)", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_real(v, 1e7, &s->capture_seconds) ||
                    fail(why, "wants seconds from 0 to 1e7");
         }},
        {"capture.frames", "number", "`1000`",
         "the capture holds at most this many frames (0: no limit); a packet's four frames take "
         "some 16 kB, a bring-up's 230 some 110 kB",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_number(v, 0, ~0ul, &s->capture_frames, why);
         }},
        {"pace", "`free` or `real`", "`free`",
         "`free`: the virtual clock runs as fast as the CPU allows; `real`: never ahead of the "
         "wall clock, for watching a run live",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // This key and "delays" write the same field. They are two different keys to the
             // check for repeats, so a file may hold both, and the later line decides.
             if (v != "free" && v != "real") {
                 return fail(why, "wants free or real");
             }
             s->pace_real = v == "real";
             return true;
         }},
        {"delays", "`simulated` or `real`", "`simulated`",
         "`real` is `pace = real`: the program's delays, and everything else, take their time on "
         "the wall clock",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             if (v != "simulated" && v != "real") {
                 return fail(why, "wants simulated or real");
             }
             s->pace_real = v == "real";
             return true;
         }},
        {"board", "`pi3` or `pi4`", "`pi3`",
         "the Pi whose timing the virtual clock follows: the defaults of the `timing.` keys (a "
         "`timing.` key keeps its value wherever it stands)",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // Fills in the figures of the board around those a timing. key has set, so the board
             // line may stand before or after such keys.
             return timing_for_board(v, &s->timing) || fail(why, "wants pi3 or pi4");
         }},
        {"timing.core_clock_hz", "hertz", "400000000 (pi3), 500000000 (pi4)",
         "the core clock: an SPI byte takes 9 x the divider the program set / this (8 bits and an idle clock)", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // Each timing. key marks its field in `given`, which is what makes timing_for_board
             // keep it. A new timing. key needs a bit of its own and a matching test there, or a
             // later board line would overwrite its value.
             s->timing.given |= kGivenCoreClock;
             // The lower limit keeps out 0, which the time of an SPI byte could not be divided by.
             // With a divider of 64 and 400000000 Hz, a byte takes 9 x 64 / 400000000 s = 1.44 us.
             return parse_number(v, 1000000, 2000000000ull, &s->timing.core_clock_hz, why);
         }},
        {"timing.core_clock_min_hz", "hertz", "250000000 (pi3), 200000000 (pi4)",
         "the lowest core clock of the board, where the default governor may leave it: the "
         "receiver's margin in the worst case is its margin with this core clock",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             s->timing.given |= kGivenCoreClockMin;
             return parse_number(v, 1000000, 2000000000ull, &s->timing.core_clock_min_hz, why);
         }},
        {"timing.call_ns", "nanoseconds", "1000 (pi3), 600 (pi4)",
         "what a bcm2835 call costs besides its SPI bytes", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             s->timing.given |= kGivenCall;
             return parse_number(v, 0, 1000000000ull, &s->timing.call_ns, why);
         }},
        {"timing.access_ns", "nanoseconds", "100 (pi3), 60 (pi4)",
         "on the virtual Pi: what one peripheral register access costs", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             s->timing.given |= kGivenAccess;
             return parse_number(v, 0, 1000000000ull, &s->timing.access_ns, why);
         }},
        {"timer.start_us", "microseconds", "4294966296 (CLO wraps 1 ms into the run)",
         "on the virtual Pi: the system timer's counter (CHI, CLO) at the run's start", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // The limit is 2^48 - 1 microseconds. The default in the help, 4294966296, is 2^32 -
             // 1000, so the low 32 bits in CLO wrap after 1000 us.
             return parse_number(v, 0, 0xFFFFFFFFFFFFull, &s->timer_start_us, why);
         }},
        {"polls", "`skip` or `exact`", "`skip`",
         "on the virtual Pi: `skip`: a read of SPI0's CS that would show the same status moves "
         "the clock on to the next change; `exact`: each read costs its access time alone, so a "
         "poll loop turns as often as on a Pi (a timeout counted in loop turns behaves as there), "
         "at some ten times the accesses",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // Any other word is refused, so a misspelt "exact" cannot pass for "skip" and change
             // how often a poll loop turns.
             if (v != "skip" && v != "exact") {
                 return fail(why, "wants skip or exact");
             }
             s->polls_exact = v == "exact";
             return true;
         }},
        {"timing.busy_poll_ns", "nanoseconds", "200 (pi3), 120 (pi4)",
         "what one read of the busy line (`bcm2835_gpio_lev`, one turn of the program's poll) "
         "costs",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             s->timing.given |= kGivenBusyPoll;
             // The lowest value is 1, while the other costs accept 0: a read of the busy line has
             // to take some virtual time.
             return parse_number(v, 1, 1000000000ull, &s->timing.busy_poll_ns, why);
         }},
        {"timing.write_ns", "nanoseconds", "5000 (pi3), 2000 (pi4)",
         "what one `write()` of the program's standard output costs", false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             s->timing.given |= kGivenWrite;
             return parse_number(v, 0, 1000000000ull, &s->timing.write_ns, why);
         }},
        {"timing.output_call_ns", "nanoseconds", "300 (pi3), 120 (pi4)",
         "what one call of the program's output functions (`printf`, `puts`, `putchar`, ...) "
         "costs besides its characters",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             s->timing.given |= kGivenOutputCall;
             return parse_number(v, 0, 1000000000ull, &s->timing.output_call_ns, why);
         }},
        {"timing.output_char_ns", "nanoseconds", "50 (pi3), 20 (pi4)",
         "what one character the program's output functions put out (formatted or copied) "
         "costs",
         false,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             s->timing.given |= kGivenOutputChar;
             return parse_number(v, 0, 1000000000ull, &s->timing.output_char_ns, why);
         }},
        {"air", "path", "none",
         "join the air at this Unix socket path: a transmitter sends its packets there, a receiver "
         "takes them from there; `payload` and `busy.high_reads` then do not apply",
         true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // sun_path must also hold the terminating zero, so the longest path is one byte
             // shorter than the array: 107 bytes on Linux, where the array has 108. The message is
             // worked out from the same size.
             if (v.empty() || v.size() >= sizeof(sockaddr_un{}.sun_path)) {
                 return fail(why, "wants a path of 1 to " +
                                      std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
                                      " bytes");
             }
             s->air = v;
             return true;
         }},
        {"air.peer", "`wait` or `none`", "`wait`",
         "`wait`: at its first call the side waits for the other side to join the air, and both "
         "virtual clocks start there; `none`: the side is alone on the air (nobody hears its "
         "packets, it hears none)",
         true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             if (v != "wait" && v != "none") {
                 return fail(why, "wants wait or none");
             }
             // The field has the opposite sense of the key: "none" sets air_alone, "wait" clears
             // it.
             s->air_alone = v == "none";
             return true;
         }},
        {"air.bitrate", "bit/s, 1000 to 100000000", "`250000`",
         "data rate on the air (the transmitter's setting times the packet)", true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_number(v, 1000, 100000000ull, &s->air_bitrate, why);
         }},
        {"air.preamble", "bytes", "`4`", "preamble before the sync word", true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_number(v, 0, 64, &s->air_preamble, why);
         }},
        {"air.sync", "bytes", "`4`", "sync word", true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_number(v, 0, 64, &s->air_sync, why);
         }},
        {"air.crc", "bytes", "`2`", "CRC after the payload", true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_number(v, 0, 64, &s->air_crc, why);
         }},
        {"air.receivers", "N from 1 to 8, or receivers `I J ..`", "`1`",
         "transmitter: the receivers on the air, 1 to N or those named (two or more), each with "
         "a link of its own: receiver 1 at the `air` path, receiver I at the path with `.I` added",
         true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             const std::vector<std::string> w = words(v);
             // Kept in one place because both forms of the value end in this message. The reason
             // parse_number gives speaks only of a number in a range, so it goes to `ignored`.
             const char* wants = "wants N from 1 to 8, or two or more distinct receivers from 1 "
                                 "to 8";
             std::string ignored;
             // The list is empty when a single number is given, which tells "1 to N" from named
             // receivers. "3" gives a count of 3 and an empty list; "3 5" gives a count of 2 and
             // the list 3, 5.
             s->air_receiver_list.clear();
             if (w.size() == 1) {
                 return parse_number(v, 1, 8, &s->air_receivers, &ignored) || fail(why, wants);
             }
             for (const std::string& one : w) {
                 unsigned i = 0;
                 // Each word must be a number from 1 to 8 that is not in the list yet, so "2 2" is
                 // refused. With eight possible numbers and no repeats, the list cannot grow
                 // beyond eight.
                 if (!parse_number(one, 1, 8, &i, &ignored) ||
                     std::find(s->air_receiver_list.begin(), s->air_receiver_list.end(), i) !=
                         s->air_receiver_list.end()) {
                     return fail(why, wants);
                 }
                 s->air_receiver_list.push_back(i);
             }
             // Keeps the count in step with the list of names, so air_receivers is the number of
             // receivers in both forms.
             s->air_receivers = static_cast<unsigned>(w.size());
             return true;
         }},
        {"air.receiver", "1 to 8", "`1`",
         "receiver: which receiver of the air this one is (its link, and its channel's own "
         "generator)",
         true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_number(v, 1, 8, &s->air_receiver, why);
         }},
        {"air.tx_settle_us", "microseconds", "`120`",
         "transmitter: from the transmit strobe to the packet's first bit on the air (the "
         "synthesiser locking)",
         true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // The limit of 100000 us is a tenth of a second.
             return parse_number(v, 0, 100000, &s->air_tx_settle_us, why);
         }},
        {"air.rx_settle_us", "microseconds", "`150`",
         "receiver: from the receive strobe until it can take bits in (the synthesiser locking, "
         "then the receive chain)",
         true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_number(v, 0, 100000, &s->air_rx_settle_us, why);
         }},
        {"air.preamble_bits", "bits", "`16`",
         "receiver: the preamble bits it must take in, settled, before the sync word to hear the "
         "packet",
         true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // The limit of 512 bits is the longest preamble that air.preamble accepts, 64 bytes x
             // 8. The defaults ask for 16 of the 32 bits in a preamble of 4 bytes.
             return parse_number(v, 0, 512, &s->air_preamble_bits, why);
         }},
        {"channel.ber", "probability (`1e-3`)", "`0`",
         "receiver: chance that a payload bit of a heard packet is flipped (in the good state of "
         "the burst model)",
         true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             // Only the chance in the good state; the rate in the bad state is the third number of
             // channel.burst.
             return parse_probability(v, &s->channel_ber, why);
         }},
        {"channel.loss", "probability", "`0`",
         "receiver: chance that a heard packet is lost whole (the receiver keeps listening)", true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             return parse_probability(v, &s->channel_loss, why);
         }},
        {"channel.burst", "`ENTER LEAVE BER`", "none",
         "receiver: bursts of errors (Gilbert-Elliott): per payload bit, the chance of going from "
         "the good state to the bad one, the chance of coming back, and the bit error rate in the "
         "bad state",
         true,
         [](const std::string& v, unsigned long, Scenario* s, std::string* why) {
             std::vector<std::string> w = words(v);
             // All three numbers are held here until the whole value has passed, so the scenario
             // never gets a mix of old and new burst settings.
             double enter, leave, ber;
             // LEAVE must be above 0, since a channel that entered the bad state could otherwise
             // not come back. A LEAVE of 0.1 gives bursts of 1 / 0.1 = 10 bits on average. The
             // size comes first, as the later tests read w[0] to w[2].
             if (w.size() != 3 || !parse_real(w[0], 1.0, &enter) ||
                 !parse_real(w[1], 1.0, &leave) || leave <= 0 || !parse_real(w[2], 1.0, &ber)) {
                 return fail(why, "wants three probabilities ENTER LEAVE BER, LEAVE above 0");
             }
             s->channel_burst_enter = enter;
             s->channel_burst_leave = leave;
             s->channel_burst_ber = ber;
             return true;
         }},
    };
    return kKeys;
}

// The entry of a key of the file, and the K of an indexed key.
const ScenarioKey* find_key(const std::string& key, unsigned long* index) {
    // Tries the rows in order and returns the first match. A plain name must be equal to the key;
    // a name ending in ".K" matches its front part followed by a number.
    for (const ScenarioKey& k : keys()) {
        const std::string name = k.name;
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ".K") == 0) {
            // Drops only the K and keeps the dot, so "payload.K" gives "payload." and the key
            // "payload.4" leaves "4" for the index. The plain key "payload" lacks the dot and
            // finds its own row.
            const std::string base = name.substr(0, name.size() - 1);
            if (key.compare(0, base.size(), base) == 0 &&
                parse_key_index(key.substr(base.size()), index)) {
                return &k;
            }
        } else if (key == name) {
            *index = 0;
            // Index 0 marks a key without a K; it cannot be mistaken for a packet, as those start
            // at 1.
            return &k;
        }
    }
    // Also the result for "payload.0" or "payload.x": the index is refused and no plain row has
    // that name, so parse_scenario reports an unknown key.
    return nullptr;
}

// The least number of single-character insertions, deletions and replacements that turn a into b
// (Levenshtein distance). One row of the usual table is enough: before step i, row[j] is the
// distance from the first i - 1 characters of a to the first j of b. From "sed" to "seed" it is 1.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) {
        // Getting from an empty string to the first j characters of b takes j insertions.
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
        // The diagonal is the value up and to the left, from the previous row. It has to be saved
        // before row[0] is overwritten, and again for each column below.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            // The old value is kept aside, because the next line overwrites it and the next column
            // needs it as its diagonal.
            const size_t above = row[j];
            // The three choices are to delete a character of a, to insert one of b, or to go on
            // from the diagonal, which costs 1 only if the two characters differ.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string lower_case(std::string s) {
    for (char& c : s) {
        // The cast to unsigned char matters for bytes above 127: where char is signed they are
        // negative, and tolower is undefined for negative values other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The known key nearest to an unknown one, case aside (keys are lower case);
// "payload.K" is compared as "payload.7" when the unknown key ends in a
// packet number.
std::string nearest_key(const std::string& written) {
    const std::string key = lower_case(written);
    std::string best;
    // The largest size_t, so the first row is always taken as the first candidate and the result
    // is never empty.
    size_t best_distance = ~size_t{0};
    const size_t dot = key.rfind('.');
    const std::string suffix = dot == std::string::npos ? "" : key.substr(dot + 1);
    for (const ScenarioKey& k : keys()) {
        std::string name = k.name;
        unsigned long n;
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ".K") == 0 &&
            parse_key_index(suffix, &n)) {
            // Puts the packet number in place of the K, so that the number adds nothing to the
            // distance: "paylod.12" is compared with "payload.12" and is 1 away, and the
            // suggestion can be used as it stands.
            name = name.substr(0, name.size() - 1) + suffix;
        }
        const size_t d = edit_distance(key, name);
        // Strictly less, so among equally near names the one earliest in the table wins.
        if (d < best_distance) {
            best_distance = d;
            best = name;
        }
    }
    // The name still ends in ".K" only if the unknown key had no usable number. "payload.0" is 1
    // away from "payload.K" and gets that name together with the note on what K may be.
    if (best.size() > 2 && best.compare(best.size() - 2, 2, ".K") == 0) {
        best += ", with K from 1";
    }
    return best;
}

// A key as the table knows it, whatever the spelling of its index:
// "payload.04" is "payload.4".
std::string canonical_key(const ScenarioKey& entry, unsigned long index) {
    // This text is the map key by which parse_scenario finds repeats, so two spellings of one
    // index have to come out equal. The index is written anew from its number, which drops leading
    // zeros.
    const std::string name = entry.name;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".K") == 0) {
        return name.substr(0, name.size() - 1) + std::to_string(index);
    }
    return name;
}

// rfind with position 0 looks only at the start, so this tests for a prefix. The dot keeps "air"
// itself out. The air_table flag of a row would not do here: it is also set for "air" and for
// "end.with_peer".
bool needs_air(const std::string& key) {
    return key.rfind("air.", 0) == 0 || key.rfind("channel.", 0) == 0;
}

} // namespace

// The figures of each board. The SPI clock is the core clock over the
// divider; the costs of a call, an access, a poll and a write are estimates
// for the board's processor (Cortex-A53 at 1.2 GHz on the Pi 3, Cortex-A72
// at 1.5 GHz on the Pi 4), see sim/README.md.
bool timing_for_board(const std::string& board, Timing* timing) {
    // Starts from a fresh Timing and assigns it to *timing only at the end, because `given` below
    // refers to *timing and its old values are still needed. An unknown board returns false and
    // leaves *timing as it was.
    Timing t;
    t.board = board;
    if (board == "pi3") {
        t.core_clock_hz = 400000000;     // Pi 3 and Zero 2 W core clock
        t.core_clock_min_hz = 250000000; // their core_freq_min
        t.call_ns = 1000;
        t.access_ns = 100;
        t.busy_poll_ns = 200;
        t.write_ns = 5000;
        t.output_call_ns = 300;
        t.output_char_ns = 50;
    } else if (board == "pi4") {
        t.core_clock_hz = 500000000;     // Pi 4 core clock
        t.core_clock_min_hz = 200000000; // its core_freq_min
        t.call_ns = 600;
        t.access_ns = 60;
        t.busy_poll_ns = 120;
        t.write_ns = 2000;
        t.output_call_ns = 120;
        t.output_char_ns = 20;
    } else {
        return false;
    }
    // What a key set stays.
    const Timing& given = *timing;
    // The marks are carried over as well, so a further call with another board still knows which
    // fields to keep.
    t.given = given.given;
    if (given.given & kGivenCoreClock) {
        t.core_clock_hz = given.core_clock_hz;
    }
    if (given.given & kGivenCoreClockMin) {
        t.core_clock_min_hz = given.core_clock_min_hz;
    }
    // With "timing.call_ns = 800" and then "board = pi4", t.call_ns is 600 at first and goes back
    // to 800 here. In the other order the board writes 600 and the key's own function then writes
    // 800.
    if (given.given & kGivenCall) {
        t.call_ns = given.call_ns;
    }
    if (given.given & kGivenAccess) {
        t.access_ns = given.access_ns;
    }
    if (given.given & kGivenBusyPoll) {
        t.busy_poll_ns = given.busy_poll_ns;
    }
    if (given.given & kGivenWrite) {
        t.write_ns = given.write_ns;
    }
    if (given.given & kGivenOutputCall) {
        t.output_call_ns = given.output_call_ns;
    }
    if (given.given & kGivenOutputChar) {
        t.output_char_ns = given.output_char_ns;
    }
    *timing = t;
    return true;
}

const std::vector<ScenarioKey>& scenario_keys() {
    return keys();
}

// Writes the rows whose flag equals air_table as a Markdown table, in the order of keys(). Calling
// it with false and with true covers every row exactly once. Values and help go in unescaped, so a
// vertical bar in a row's text would split its cell.
std::string scenario_key_table(bool air_table) {
    std::string out = "| key | value | default | what it does |\n|---|---|---|---|\n";
    for (const ScenarioKey& k : keys()) {
        if (k.air_table == air_table) {
            // The blank after the default belongs to this string, so a row without a default, such
            // as payload.K, gets an empty cell with no second blank.
            const std::string default_value =
                *k.default_value ? k.default_value + std::string(" ") : "";
            out += std::string("| `") + k.name + "` | " + k.value + " | " + default_value + "| " +
                   k.help + " |\n";
        }
    }
    return out;
}

// Reads the whole file into *text, which is assigned only after the last read has succeeded; on
// failure only *error is set.
bool read_scenario_file(const std::string& path, std::string* text, std::string* error) {
    // Takes the error number as an argument and does not read errno itself, since the callers
    // close the descriptor first and close may change errno.
    auto failed = [&](int err) {
        *error = "cannot read the scenario " + path + ": " + strerror(err);
        return false;
    };
    // O_CLOEXEC keeps the descriptor from passing to a program that this process might start while
    // the file is open.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failed(errno);
    }
    // A directory opens; only its read would fail, and not on every system.
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        return failed(err);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal that interrupts read is no error: nothing was read, so the same read is tried
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved before close, which may put its own error in errno.
            const int err = errno;
            close(fd);
            return failed(err);
        }
        // A read of 0 bytes is the end of the file; a short read is not, so the loop goes on until
        // it sees 0.
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    *text = out;
    return true;
}

// Applies each line to *scenario at once and stops at the first error. After a false return the
// scenario may therefore hold the settings of the lines before, and *error says which line was
// refused. Fields that no line names keep the values the caller passed in.
bool parse_scenario(const std::string& text, Scenario* scenario, std::string* error,
                    const KeyRefusal& refuse) {
    std::istringstream in(text);
    std::string line;
    unsigned number = 0;
    unsigned first_air_key_line = 0;
    std::string first_air_key;
    unsigned first_capture_key_line = 0;
    std::string first_capture_key;
    // The line on which each key was first given, under its canonical name, so that the message on
    // a repeat can name both lines.
    std::map<std::string, unsigned> line_of_key;
    while (std::getline(in, line)) {
        number++;
        // The first '#' ends the line wherever it stands, also inside a value: "buslog = run#1"
        // asks for the path "run".
        size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        line = trim_blanks(line);
        if (line.empty()) {
            continue;
        }
        const std::string at = "line " + std::to_string(number) + ": ";
        // Only the first '=' separates, so a value may hold others, as a path can. With no '=' the
        // key is taken as empty, and the test below gives one message for that and for "= 5".
        size_t eq = line.find('=');
        const std::string key = eq == std::string::npos ? "" : trim_blanks(line.substr(0, eq));
        if (key.empty()) {
            *error = at + "\"" + line + "\" is not key = value";
            return false;
        }
        const std::string value = trim_blanks(line.substr(eq + 1));
        unsigned long index = 0;
        const ScenarioKey* entry = find_key(key, &index);
        if (!entry) {
            *error = at + "unknown key " + key + " (did you mean " + nearest_key(key) + "?)";
            return false;
        }
        const auto given = line_of_key.emplace(canonical_key(*entry, index), number);
        if (!given.second) {
            *error = at + key + " given twice, on lines " + std::to_string(given.first->second) +
                     " and " + std::to_string(number);
            return false;
        }
        // The caller's own say on a key, asked before the value is applied. It gets the key as
        // written and returns a reason, or an empty string to accept. The callback may be empty,
        // and calling an empty std::function would throw.
        std::string refused = refuse ? refuse(key) : std::string();
        if (!refused.empty()) {
            *error = at + key + " " + refused;
            return false;
        }
        std::string why;
        // The index reaches only the rows that use a K. The reasons are worded for the line below:
        // "wants ok or fail" gets the key put before it, while "flip I [MASK] wants .." already
        // says which part it means.
        if (!entry->apply(value, index, scenario, &why)) {
            // "wants ..." is about the whole value, anything else names its part.
            *error = at + key + " = " + value + ": " +
                     (why.rfind("wants", 0) == 0 ? key + " " : "") + why;
            return false;
        }
        // Only noted here, since "air" may stand on a later line. The first such key is kept, so
        // the message points to the earliest line that depends on it.
        if (needs_air(key) && first_air_key_line == 0) {
            first_air_key_line = number;
            first_air_key = key;
        }
        // The prefix has its dot, so "capture" itself does not count as a key that needs capture.
        if (key.rfind("capture.", 0) == 0 && first_capture_key_line == 0) {
            first_capture_key_line = number;
            first_capture_key = key;
        }
    }
    // Checked once all lines are read, so the order of the keys in the file does not matter. The
    // test looks at the field and not at the lines, so a path already in the scenario the caller
    // passed in is enough.
    if (first_capture_key_line != 0 && scenario->capture.empty()) {
        *error = "line " + std::to_string(first_capture_key_line) + ": " + first_capture_key +
                 " has no effect without capture";
        return false;
    }
    // The same rule for the air. and channel. keys. If both rules are broken, only the one on
    // capture is reported, as it is tested first.
    if (first_air_key_line != 0 && scenario->air.empty()) {
        *error = "line " + std::to_string(first_air_key_line) + ": " + first_air_key +
                 " has no effect without air";
        return false;
    }
    return true;
}

} // namespace k2780sim
