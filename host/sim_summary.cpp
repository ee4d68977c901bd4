/*
 * Finds summary lines in captured text and turns them into a map that the lookups read:
 * parse_sim_summary() picks the lines, fields_of() splits them.
 */
#include "host/sim_summary.h"

#include <cerrno>
#include <cstdlib>

namespace k2780host {

namespace {

constexpr std::string_view kPrefix = "sim: ";
constexpr std::string_view kSummaryStart = "sim: end=";

std::map<std::string, std::string> fields_of(std::string_view line) {
    std::map<std::string, std::string> fields;
    line.remove_prefix(kPrefix.size());
    while (!line.empty()) {
        const std::size_t blank = line.find(' ');
        const std::string_view word = line.substr(0, blank);
        const std::size_t eq = word.find('=');
        // The first '=' splits the word, so "a=b=c" gives a the value "b=c"; a word without a key
        // is dropped.
        if (eq != std::string_view::npos && eq > 0) {
            fields[std::string(word.substr(0, eq))] = std::string(word.substr(eq + 1));
        }
        if (blank == std::string_view::npos) {
            break;
        }
        line.remove_prefix(blank + 1);
    }
    return fields;
}

} // namespace

std::string SimSummary::operator[](const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

int64_t SimSummary::number(const std::string& key, int64_t missing) const {
    auto it = fields.find(key);
    // strtoll would turn an empty value into 0 with nothing left over, so it is caught here.
    if (it == fields.end() || it->second.empty()) {
        return missing;
    }
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(it->second.c_str(), &end, 10);
    // Trailing characters ("20x") and a number out of range both count as missing.
    if (*end != '\0' || errno != 0) {
        return missing;
    }
    return v;
}

SimSummary parse_sim_summary(std::string_view text) {
    SimSummary summary;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.substr(0, kSummaryStart.size()) == kSummaryStart) {
            // Assigning the whole map lets a later summary replace an earlier one with no fields
            // mixed.
            summary.fields = fields_of(line);
        }
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return summary;
}

} // namespace k2780host
