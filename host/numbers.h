// Numbers as the command-line tools and the scenario files take them: one
// reader, so that a text is accepted or refused the same by every tool and
// by the scenario reader behind k2780-sim-link. Header only: the
// simulation's core (carried by the virtual Pi's preloaded library) uses it
// without the host library.
//
// The rule, for every number:
//  - decimal digits, with an optional fraction (0.5, .5, 5.) and an optional
//    exponent (1e-3, 2.5E4), the point a '.' whatever the locale;
//  - an optional '+' before it changes nothing; every quantity here is at
//    least 0, so a '-' is refused (-0 too);
//  - nothing else: no blank before, after or inside it (a scenario's value
//    is trimmed by the file's syntax first), no unit (the option or key names
//    it: seconds, bit/s, nanoseconds), no hexadecimal number, no inf or nan,
//    no trailing characters;
//  - a whole number (a count, a seed, a bit rate) is written the same way
//    and must be whole: 25000, 2.5e4 and 25e3 are one count, 2.5 is refused;
//    it is read from its digits, exactly, up to 2^64 - 1; leading zeros do
//    not make it octal;
//  - a value outside the quantity's range is refused, and so is one beyond
//    what it is held in (a count above 2^64 - 1, 1e999, or 1e-999, which a
//    double cannot hold but as 0).
// Hexadecimal is for bytes alone (a scenario's register values and masks):
// one or two hexadecimal digits, optionally after 0x.
#ifndef K2780_HOST_NUMBERS_H
#define K2780_HOST_NUMBERS_H

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace k2780host {

namespace numbers_detail {

// A number's text split by the rule: the value is digits x 10^exponent.
struct Scanned {
    std::string_view number; // the text without its '+'
    std::string digits;      // every digit, the fraction's too, leading zeros dropped
    long long exponent = 0;
};

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

inline bool scan(std::string_view text, Scanned* s) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+') {
        i++;
    }
    s->number = text.substr(i);
    std::size_t digit_count = 0;
    long long fraction_digits = 0;
    bool point = false;
    for (; i < text.size(); i++) {
        const char c = text[i];
        if (is_digit(c)) {
            digit_count++;
            if (!s->digits.empty() || c != '0') {
                s->digits += c;
            }
            fraction_digits += point;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digit_count == 0) {
        return false;
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            i++;
        }
        if (i == text.size()) {
            return false;
        }
        for (; i < text.size() && is_digit(text[i]); i++) {
            // Far beyond any double: kept from overflowing.
            exponent = std::min(exponent * 10 + (text[i] - '0'), 1000000000LL);
        }
        exponent = negative ? -exponent : exponent;
    }
    if (i != text.size()) {
        return false;
    }
    s->exponent = exponent - fraction_digits;
    return true;
}

} // namespace numbers_detail

// A number from min to max (a rate, a probability, seconds).
inline bool parse_decimal(std::string_view text, double min, double max, double* out) {
    numbers_detail::Scanned s;
    if (!numbers_detail::scan(text, &s)) {
        return false;
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(s.number.data(), s.number.data() + s.number.size(), v);
    if (ec != std::errc() || end != s.number.data() + s.number.size() || !std::isfinite(v) ||
        !(v >= min && v <= max)) {
        return false;
    }
    *out = v;
    return true;
}

// A whole number from min to max.
inline bool parse_whole(std::string_view text, std::uint64_t min, std::uint64_t max,
                        std::uint64_t* out) {
    numbers_detail::Scanned s;
    if (!numbers_detail::scan(text, &s)) {
        return false;
    }
    std::string digits = s.digits;
    long long exponent = s.exponent;
    // A fraction must be zeros: 2.50e1 is 25, 2.5 is not whole.
    while (exponent < 0 && !digits.empty()) {
        if (digits.back() != '0') {
            return false;
        }
        digits.pop_back();
        exponent++;
    }
    std::uint64_t v = 0;
    if (!digits.empty()) {
        if (exponent > 19) {
            return false;
        }
        digits.append(static_cast<std::size_t>(exponent), '0');
        for (const char c : digits) {
            const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            if (v > (UINT64_MAX - d) / 10) {
                return false;
            }
            v = v * 10 + d;
        }
    }
    if (v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// One byte in hexadecimal: "7f", "F", "0x7F".
inline bool parse_hex_byte(std::string_view text, std::uint8_t* out) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 2) {
        return false;
    }
    unsigned v = 0;
    for (const char c : text) {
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
    *out = static_cast<std::uint8_t>(v);
    return true;
}

} // namespace k2780host

#endif
