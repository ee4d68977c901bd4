/*
 * Turns a log's bytes, plain or compressed, into text one chunk at a time. The caller finds the
 * format from the first bytes, builds a Decompressor for it and feeds decode(), which passes the
 * chunk to the one library decoder that State runs for that format. Decoded text collects in a
 * shared buffer and goes to the caller's Output each time round the loop. finish() has to follow
 * the last chunk, since only there can a stream that stops short be told from one still arriving.
 */
#include "decompress.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <vector>

namespace logstat {

namespace {

constexpr unsigned char kGzipMagic[] = {0x1F, 0x8B};
// The longest of the three, so it sets kMagicBytes: with only 5 bytes of an xz log at hand,
// detection answers None.
constexpr unsigned char kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr unsigned char kZstdMagic[] = {0x28, 0xB5, 0x2F, 0xFD};

// Text comes out about a hundred times larger than it goes in.
constexpr std::size_t kOutBuffer = 256 << 10;

// N comes from the array itself, and the size is tested first so that memcmp never reads past a
// short input.
template <std::size_t N>
bool starts_with(const unsigned char* data, std::size_t size, const unsigned char (&magic)[N]) {
    return size >= N && std::memcmp(data, magic, N) == 0;
}

} // namespace

Compression detect_compression(const unsigned char* data, std::size_t size) {
    if (starts_with(data, size, kGzipMagic)) {
        return Compression::Gzip;
    }
    if (starts_with(data, size, kXzMagic)) {
        return Compression::Xz;
    }
    if (starts_with(data, size, kZstdMagic)) {
        return Compression::Zstd;
    }
    return Compression::None;
}

const char* to_string(Compression c) {
    switch (c) {
    case Compression::Gzip:
        return "gzip";
    case Compression::Xz:
        return "xz";
    case Compression::Zstd:
        return "zstd";
    default:
        return "";
    }
}

// Holds all three decoders, but starts only the one for kind, and only when data first reach it or
// finish() needs it.
struct Decompressor::State {
    Compression kind;
    // Overwritten on each round, so an Output must use or copy the text before it returns.
    std::vector<char> out = std::vector<char>(kOutBuffer);
    // gzip
    z_stream z{};
    bool z_ready = false;
    bool z_member_done = false; // the last member ended: nothing pending
    // xz
    lzma_stream x = LZMA_STREAM_INIT;
    bool x_ready = false;
    bool x_done = false;
    // zstd
    ZSTD_DStream* d = nullptr;
    // The last result of ZSTD_decompressStream: 0 once a frame is fully decoded and handed out.
    std::size_t d_hint = 0; // nonzero: a frame is not complete
    bool seen_input = false;

    explicit State(Compression c) : kind(c) {}
    // The ready flags are set only after a successful start, so no library is asked to end a
    // stream it never began.
    ~State() {
        if (z_ready) {
            inflateEnd(&z);
        }
        if (x_ready) {
            lzma_end(&x);
        }
        if (d) {
            ZSTD_freeDStream(d);
        }
    }

    bool gzip(const char* data, std::size_t size, const Output& emit, std::string& error) {
        if (!z_ready) {
            // 16 + window bits: a gzip wrapper, not a zlib one.
            if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
                error = "cannot start the gzip decoder";
                return false;
            }
            z_ready = true;
        }
        // zlib's next_in is commonly not const, hence the cast; inflate only reads from it.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(size);
        while (z.avail_in > 0) {
            // The reset waits for more input. A log that ends exactly with a member thus leaves
            // z_member_done true, which finish() looks for.
            if (z_member_done) {
                // Another member follows, as gzip writes on appending.
                inflateReset(&z);
                z_member_done = false;
            }
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            const std::size_t got = out.size() - z.avail_out;
            if (got) {
                emit(out.data(), got);
            }
            if (rc == Z_STREAM_END) {
                z_member_done = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                error = std::string("the gzip data are corrupt (") + (z.msg ? z.msg : "zlib") + ")";
                // Z_BUF_ERROR means no progress was possible. With input left and nothing written,
                // another round would end the same way, so this stops an endless loop.
                return false;
            } else if (rc == Z_BUF_ERROR && got == 0 && z.avail_in > 0) {
                error = "the gzip data are corrupt";
                return false;
            }
        }
        return true;
    }

    bool xz(const char* data, std::size_t size, const Output& emit, std::string& error,
            lzma_action action) {
        if (!x_ready) {
            // UINT64_MAX sets no memory limit. With LZMA_CONCATENATED the decoder reports the end
            // only under LZMA_FINISH, since another stream could follow, so x_done depends on
            // finish().
            if (lzma_stream_decoder(&x, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
                error = "cannot start the xz decoder";
                return false;
            }
            x_ready = true;
        }
        x.next_in = reinterpret_cast<const uint8_t*>(data);
        x.avail_in = size;
        for (;;) {
            x.next_out = reinterpret_cast<uint8_t*>(out.data());
            x.avail_out = out.size();
            const lzma_ret rc = lzma_code(&x, action);
            const std::size_t got = out.size() - x.avail_out;
            if (got) {
                emit(out.data(), got);
            }
            if (rc == LZMA_STREAM_END) {
                x_done = true;
                return true;
            }
            if (rc == LZMA_BUF_ERROR && action == LZMA_FINISH) {
                error = "the xz data stop short";
                return false;
            }
            // Under LZMA_RUN, LZMA_BUF_ERROR only means that more input is needed, so it passes on
            // to the test below.
            if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
                error = rc == LZMA_DATA_ERROR || rc == LZMA_FORMAT_ERROR
                            ? "the xz data are corrupt"
                            : "the xz data cannot be read (error " + std::to_string(rc) + ")";
                return false;
            }
            // Room left in the buffer shows that the decoder holds no more text. A full buffer
            // means another round, even with no input left.
            if (x.avail_in == 0 && x.avail_out != 0) {
                if (action == LZMA_FINISH) {
                    error = "the xz data stop short";
                    return false;
                }
                return true;
            }
        }
    }

    bool zstd(const char* data, std::size_t size, const Output& emit, std::string& error) {
        if (!d) {
            d = ZSTD_createDStream();
            if (!d || ZSTD_isError(ZSTD_initDStream(d))) {
                error = "cannot start the zstd decoder";
                return false;
            }
        }
        // The library goes on to a following frame by itself, so nothing is reset here as it is
        // for gzip.
        ZSTD_inBuffer in{data, size, 0};
        for (;;) {
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(d, &o, &in);
            if (ZSTD_isError(rc)) {
                error = std::string("the zstd data are corrupt (") + ZSTD_getErrorName(rc) + ")";
                return false;
            }
            if (o.pos) {
                emit(out.data(), o.pos);
            }
            d_hint = rc;
            // All taken, and nothing held back (the output had room, or the
            // frame ended): another call would only wait for more.
            if (in.pos == in.size && (o.pos < o.size || rc == 0)) {
                return true;
            }
        }
    }
};

Decompressor::Decompressor(Compression c) : s_(std::make_unique<State>(c)) {}

// Defined here, where State is complete, because unique_ptr cannot delete an incomplete type.
Decompressor::~Decompressor() = default;

bool Decompressor::decode(const char* data, std::size_t size, const Output& out,
                          std::string& error) {
    // Returns before seen_input is set, so empty chunks do not count as data.
    if (size == 0) {
        return true;
    }
    s_->seen_input = true;
    switch (s_->kind) {
    case Compression::Gzip:
        return s_->gzip(data, size, out, error);
    case Compression::Xz:
        if (s_->x_done) {
            error = "the xz data are followed by other bytes";
            return false;
        }
        return s_->xz(data, size, out, error, LZMA_RUN);
    case Compression::Zstd:
        return s_->zstd(data, size, out, error);
    default:
        out(data, size);
        return true;
    }
}

bool Decompressor::finish(const Output& out, std::string& error) {
    switch (s_->kind) {
    case Compression::Gzip:
        // Without any input there is no member to complete, so an empty gzip input is accepted.
        if (s_->seen_input && !s_->z_member_done) {
            error = "the gzip data stop short";
            return false;
        }
        return true;
    case Compression::Xz:
        if (s_->x_done) {
            return true;
        }
        // Passes no new input, only the order to finish. This holds even if no byte ever came: the
        // decoder is then started here and the data are reported as stopping short.
        return s_->xz(nullptr, 0, out, error, LZMA_FINISH);
    case Compression::Zstd:
        if (s_->d_hint != 0) {
            error = "the zstd data stop short";
            return false;
        }
        return true;
    default:
        return true;
    }
}

} // namespace logstat
