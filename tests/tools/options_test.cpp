// The four command-line tools answer alike: --help on standard output with
// status 0, --version likewise, and a usage error as one line on standard
// error with status 2.
#include <gtest/gtest.h>

#include "host/process.h"

#include <string>
#include <vector>

namespace {

struct Tool {
    const char* name;
    const char* path; // empty: not in this build
};

const Tool kTools[] = {
    {"k2780-logstat", K2780_LOGSTAT},
    {"k2780-link", K2780_LINK},
    {"k2780-sim-link", K2780_SIM_LINK},
    {"k2780-virtual-pi", K2780_VIRTUAL_PI},
};

k2780host::RunResult run(const Tool& t, std::vector<std::string> args) {
    return k2780host::run(k2780host::program(t.path, std::move(args)));
}

std::string out_text(const k2780host::RunResult& r) {
    std::string out;
    for (const std::string& line : r.lines) {
        out += line + "\n";
    }
    return out + r.tail;
}

} // namespace

TEST(ToolOptions, HelpVersionAndUsageErrorsAlike) {
    for (const Tool& t : kTools) {
        if (t.path[0] == '\0') {
            continue; // the virtual Pi is left out of a sanitizer build
        }
        SCOPED_TRACE(t.name);
        k2780host::RunResult r = run(t, {"--help"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(out_text(r).rfind(std::string("usage: ") + t.name + " ", 0), 0u) << out_text(r);
        EXPECT_EQ(r.err, "");

        r = run(t, {"--version"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(out_text(r).rfind(std::string(t.name) + " ", 0), 0u) << out_text(r);

        for (const std::vector<std::string>& bad :
             {std::vector<std::string>{"--no-such-option"}, {"--help=yes"}}) {
            r = run(t, bad);
            EXPECT_EQ(r.status, 2) << bad[0] << ": " << r.err;
            EXPECT_EQ(out_text(r), "") << bad[0];
            EXPECT_EQ(r.err.rfind(std::string(t.name) + ": ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
    }
}
