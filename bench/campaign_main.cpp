// Fault campaigns against the simulated Pi, run as processes: the reset
// campaign (reset_campaign.h) and the payload campaign (payload_campaign.h).
//
// k2780-campaign --rx BIN --tx BIN [--short] [--jobs N] [--runs N]
//                [--seed S] [--idle-ms MS] [--work DIR] [reset|payload|all]
// Exit status 0 when every run passed, 1 when one did not, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "campaign_run.h"
#include "host/temp_dir.h"
#include "payload_campaign.h"
#include "reset_campaign.h"

namespace {

[[noreturn]] void usage() {
    fprintf(stderr, "usage: k2780-campaign --rx BIN --tx BIN [--short] [--jobs N] [--runs N] "
                    "[--seed S] [--idle-ms MS] [--work DIR] [reset|payload|all]\n");
    exit(2);
}

// An empty string needs its own test: strtoull leaves end on the terminator there too, so it would
// pass as 0. Text left after the number, as in "12x", ends in usage().
unsigned long whole_number(const std::string& v) {
    char* end = nullptr;
    const unsigned long long n = strtoull(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0') {
        usage();
    }
    return static_cast<unsigned long>(n);
}

} // namespace

int main(int argc, char** argv) {
    campaign::Options o;
    std::string which = "all";
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Captures the loop's i by reference and steps it, so the word after an option is taken as
        // its value and is not read as an option in the next round.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
            }
            return argv[++i];
        };
        if (a == "--rx") {
            o.rx = value();
        } else if (a == "--tx") {
            o.tx = value();
        } else if (a == "--short") {
            o.short_run = true;
        } else if (a == "--jobs") {
            o.jobs = static_cast<unsigned>(whole_number(value()));
        } else if (a == "--runs") {
            o.runs = static_cast<unsigned>(whole_number(value()));
        } else if (a == "--seed") {
            o.seed = whole_number(value());
        } else if (a == "--idle-ms") {
            o.idle_ms = static_cast<unsigned>(whole_number(value()));
        } else if (a == "--work") {
            o.work = value();
        } else if (a == "reset" || a == "payload" || a == "all") {
            which = a;
        } else {
            usage();
        }
    }
    // Both programs are required even when only the payload campaign, which runs just the
    // receiver, is chosen.
    if (o.rx.empty() || o.tx.empty()) {
        usage();
    }
    // Declared outside the if so that the object lives until main returns, since both campaigns
    // write their files under o.work.
    std::unique_ptr<k2780host::TempDir> own_work;
    if (o.work.empty()) {
        own_work = std::make_unique<k2780host::TempDir>("k2780-campaign");
        if (!own_work->ok()) {
            fprintf(stderr, "campaign: %s\n", own_work->error().c_str());
            return 2;
        }
        o.work = own_work->path();
    }
    // Each campaign returns 0 or 1. Or-ing them lets the second run after the first has failed,
    // and keeps the exit status at 1.
    int rc = 0;
    if (which == "reset" || which == "all") {
        rc |= campaign::reset_campaign(o);
    }
    if (which == "payload" || which == "all") {
        rc |= campaign::payload_campaign(o);
    }
    if (rc != 0) {
        // Null when --work named the directory; only a directory made here needs keep() before its
        // path is printed.
        if (own_work) {
            own_work->keep();
        }
        printf("scenarios kept in %s\n", o.work.c_str());
    }
    return rc;
}
