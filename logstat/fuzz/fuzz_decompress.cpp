// libFuzzer target of the compressed-log reader: any bytes, taken as gzip,
// xz or zstd data (the first byte picks the format when the data have no
// magic of their own, and the chunking), must decode or be refused without
// a fault, a hang or a leak, and the text must not depend on the chunking.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "decompress.h"

namespace {

struct Run {
    bool ok = true;
    std::string text;
};

Run decode(logstat::Compression c, const std::string& data, std::size_t chunk) {
    logstat::Decompressor d(c);
    Run r;
    std::string error;
    const logstat::Decompressor::Output take = [&](const char* p, std::size_t n) {
        // A small input may expand a thousandfold; keep the first part.
        if (r.text.size() < (std::size_t{1} << 24)) {
            r.text.append(p, n);
        }
    };
    for (std::size_t i = 0; i < data.size() && r.ok; i += chunk) {
        r.ok = d.decode(data.data() + i, std::min(chunk, data.size() - i), take, error);
    }
    if (r.ok) {
        d.finish(take, error);
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    static const std::string kMagic[] = {std::string("\x1F\x8B", 2),
                                         std::string("\xFD"
                                                     "7zXZ\x00",
                                                     6),
                                         std::string("\x28\xB5\x2F\xFD", 4)};
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    logstat::Compression c = logstat::detect_compression(data + 1, size - 1);
    if (c == logstat::Compression::None) {
        const unsigned pick = data[0] % 3;
        bytes = kMagic[pick] + bytes;
        c = pick == 0   ? logstat::Compression::Gzip
            : pick == 1 ? logstat::Compression::Xz
                        : logstat::Compression::Zstd;
    }
    const std::size_t chunk = 1 + data[0] / 3 % 61;
    const Run whole = decode(c, bytes, bytes.size());
    const Run pieces = decode(c, bytes, chunk);
    // Decoded up to the same point, the text is the same.
    if (whole.ok && pieces.ok && whole.text != pieces.text) {
        std::abort();
    }
    return 0;
}
