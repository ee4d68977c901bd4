// The simulated Pi's summary line on standard error,
//   sim: end=packets status=0 packets_received=20 ...
// as its key=value fields.
#ifndef K2780_HOST_SIM_SUMMARY_H
#define K2780_HOST_SIM_SUMMARY_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace k2780host {

struct SimSummary {
    std::map<std::string, std::string> fields;

    // False when the text held no summary line.
    bool found() const {
        return !fields.empty();
    }
    bool has(const std::string& key) const {
        return fields.count(key) != 0;
    }
    // The value as written; empty when the key is missing.
    std::string operator[](const std::string& key) const;
    // The value as a number; `missing` when the key is missing or not a
    // whole number.
    int64_t number(const std::string& key, int64_t missing = -1) const;
    // The end of the run ("packets", "idle", "calls", ...); empty without a
    // summary.
    std::string end() const {
        return (*this)["end"];
    }
};

// The last summary line in the text (a whole standard error, or one line).
SimSummary parse_sim_summary(std::string_view text);

} // namespace k2780host

#endif
