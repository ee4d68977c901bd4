// Compressed logs, read as they are: gzip (zlib), xz (liblzma) and zstd
// (libzstd), told apart by their first bytes, never by the file's name.
#ifndef LOGSTAT_DECOMPRESS_H
#define LOGSTAT_DECOMPRESS_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace logstat {

enum class Compression { None, Gzip, Xz, Zstd };

// The most bytes detect() looks at.
inline constexpr std::size_t kMagicBytes = 6;

// The format whose magic number data begins with; None when it is none of
// them (or size is too short to tell).
Compression detect_compression(const unsigned char* data, std::size_t size);

// "gzip", "xz", "zstd"; "" for None.
const char* to_string(Compression c);

// A stream decoder: compressed bytes in, any chunking; the text out.
class Decompressor {
  public:
    using Output = std::function<void(const char*, std::size_t)>;
    explicit Decompressor(Compression c);
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // Decodes data, giving the text to out as it comes. False, with error
    // set, when the data are not of the format (corrupt).
    bool decode(const char* data, std::size_t size, const Output& out, std::string& error);
    // At the end of the input: the text still held to out; false, with
    // error set, when the compressed stream stops short.
    bool finish(const Output& out, std::string& error);

  private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace logstat

#endif
