// libFuzzer target: any bytes, fed in chunks chosen by the input itself,
// must parse without a fault, give the same summary as one whole feed, and
// produce JSON that parses again.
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

    // Where the input is split must not matter, down to the last field.
    const std::string a = logstat::json_report(whole.summary(), {"fuzz"}).dump();
    const std::string b = logstat::json_report(pieces.summary(), {"fuzz"}).dump();
    if (a != b) {
        std::abort();
    }
    if (nlohmann::json::parse(a).at("lines") != whole.summary().lines) {
        std::abort();
    }
    (void)logstat::text_report(whole.summary(), {});
    return 0;
}
