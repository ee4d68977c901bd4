// libFuzzer target: any bytes, fed in chunks chosen by the input itself,
// must parse without a fault, give the same counts as one whole feed, and
// produce a JSON summary that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log_parser.h"
#include "report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = 1 + data[0] % 64;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;

    logstat::Parser whole, pieces;
    whole.feed(text, n);
    whole.finish();
    for (std::size_t i = 0; i < n; i += chunk) {
        pieces.feed(text + i, chunk < n - i ? chunk : n - i);
    }
    pieces.finish();

    const logstat::Summary& a = whole.summary();
    const logstat::Summary& b = pieces.summary();
    if (a.lines != b.lines || a.packets != b.packets || a.bit_errors != b.bit_errors ||
        a.unknown_lines != b.unknown_lines || a.resets != b.resets || a.state != b.state ||
        a.bringups != b.bringups) {
        std::abort();
    }
    const std::string j = logstat::json_report(a, {"fuzz"}).dump();
    if (nlohmann::json::parse(j).at("lines") != a.lines) {
        std::abort();
    }
    (void)logstat::text_report(a, {});
    return 0;
}
