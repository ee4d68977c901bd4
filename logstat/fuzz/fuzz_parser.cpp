// libFuzzer target: any bytes, fed in chunks chosen by the input itself,
// must parse without a fault, give the same summary as one whole feed, and
// produce JSON that parses again. The chunks also get time stamps, as a live
// stream's do: every packet lands in one time window, and the reports made
// from it (text, JSON, the page) come out without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "html.h"
#include "log_parser.h"
#include "model.h"
#include "report.h"
#include "timeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = 1 + data[0] % 64;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;

    logstat::Timeline timeline;
    logstat::Parser whole, pieces(&timeline);
    whole.feed(text, n);
    whole.finish();
    for (std::size_t i = 0; i < n; i += chunk) {
        // Seconds that grow with the input, fast enough to make the windows
        // widen on long inputs.
        timeline.set_time(static_cast<double>(i) * (1 + data[0] % 7));
        pieces.feed(text + i, chunk < n - i ? chunk : n - i);
    }
    pieces.finish();

    // Where the input is split must not matter, down to the last field.
    auto report_of = [](const logstat::Summary& s, const logstat::Timeline* t) {
        logstat::BoardInput in;
        in.log.name = "fuzz";
        in.log.summary = &s;
        in.log.timeline = t;
        logstat::Limits limits;
        limits.max_per_set = limits.max_ber_set = true;
        limits.max_per = 1e-3;
        limits.max_ber = 1e-6;
        return logstat::build_report({in}, limits, "fuzz", "fuzz");
    };
    const logstat::Report whole_report = report_of(whole.summary(), nullptr);
    const std::string a = logstat::json_report(whole_report).dump();
    const std::string b = logstat::json_report(report_of(pieces.summary(), nullptr)).dump();
    if (a != b) {
        std::abort();
    }
    if (nlohmann::json::parse(a).at("lines") != whole.summary().lines) {
        std::abort();
    }
    uint64_t stamped = 0;
    for (const logstat::Bin& bin : timeline.bins()) {
        stamped += bin.packets;
    }
    if (stamped != pieces.summary().totals().packets ||
        timeline.bins().size() > timeline.kMaxBins) {
        std::abort();
    }
    // The reports of the stamped run, and a pair of the two, come out whole.
    const logstat::Report timed = report_of(pieces.summary(), &timeline);
    (void)logstat::text_report(timed);
    (void)logstat::json_report(timed).dump();
    (void)logstat::html_report(timed);
    logstat::BoardInput pair;
    pair.log = {"rx", "", {}, &pieces.summary(), &timeline};
    pair.tx = logstat::LogInput{"tx", "", {}, &whole.summary(), nullptr};
    const logstat::Report paired = logstat::build_report({pair}, {}, "fuzz", "fuzz");
    (void)logstat::text_report(paired);
    (void)logstat::input_problem(pair);
    return 0;
}
