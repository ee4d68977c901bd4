// Compressed copies of a text, made here with the same libraries the tool
// reads them with: the fixtures of the compressed-log tests.
#ifndef LOGSTAT_TESTS_COMPRESS_H
#define LOGSTAT_TESTS_COMPRESS_H

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

namespace logstat_test {

inline std::string gzip(const std::string& text) {
    z_stream z{};
    // 16 + window bits: a gzip wrapper.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string xz(const std::string& text) {
    std::string out(lzma_stream_buffer_bound(text.size()), '\0');
    std::size_t used = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                            reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                            reinterpret_cast<uint8_t*>(out.data()), &used, out.size());
    out.resize(used);
    return out;
}

// With a checksum of the content, as the zstd program writes by default.
inline std::string zstd(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    out.resize(ZSTD_compress2(c, out.data(), out.size(), text.data(), text.size()));
    ZSTD_freeCCtx(c);
    return out;
}

} // namespace logstat_test

#endif
