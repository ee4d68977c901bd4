/*
 * Keeps an ordered list of key and value pairs and carries it to and from a text file, one pair to
 * a line. Lookups scan from the front, so for a repeated key get() gives the earliest value and
 * all() gives them in the order they were added. set() goes through add(), which takes line breaks
 * out of the value, so that load() finds it again on one line.
 */
#include "run_state.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace linkrun {

RunState RunState::load(const std::string& path, bool* ok) {
    RunState s;
    std::ifstream in(path);
    *ok = static_cast<bool>(in);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c". A line without one is
        // skipped.
        if (eq != std::string::npos) {
            s.entries_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return s;
}

bool RunState::save(const std::string& path) const {
    // Written whole, then renamed: a run stopped meanwhile keeps the last one.
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& [k, v] : entries_) {
            out << k << '=' << v << '\n';
        }
        // A write error shows here, before the rename, so the file at path stays as it was.
        if (!out.flush()) {
            return false;
        }
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string RunState::get(const std::string& key, const std::string& fallback) const {
    for (const auto& [k, v] : entries_) {
        if (k == key) {
            return v;
        }
    }
    return fallback;
}

std::vector<std::string> RunState::all(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : entries_) {
        if (k == key) {
            out.push_back(v);
        }
    }
    return out;
}

void RunState::set(const std::string& key, const std::string& value) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& e : entries_) {
        if (e.first != key) {
            kept.push_back(std::move(e));
        }
    }
    // The key's new pair goes to the end of the list, wherever the old one stood.
    entries_ = std::move(kept);
    add(key, value);
}

void RunState::add(const std::string& key, const std::string& value) {
    // One line per value: a newline would make two.
    std::string v = value;
    for (char& c : v) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    entries_.emplace_back(key, v);
}

} // namespace linkrun
