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
    const std::string a = logstat::json_report(whole.summary(), {"fuzz"}).dump();
    const std::string b = logstat::json_report(pieces.summary(), {"fuzz"}).dump();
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
    if (stamped != pieces.summary().packets || timeline.bins().size() > timeline.kMaxBins) {
        std::abort();
    }
    logstat::ReportInfo info;
    info.date = "fuzz";
    info.timeline = &timeline;
    (void)logstat::text_report(whole.summary(), {}, info);
    (void)logstat::time_json(timeline).dump();
    logstat::HtmlInput page;
    page.log_name = "fuzz";
    page.log = &pieces.summary();
    page.info = info;
    (void)logstat::html_report(page);
    return 0;
}
