// Compressed logs: each format gives back the text whatever the chunking,
// and data cut short or corrupt are told apart.
#include <gtest/gtest.h>

#include <string>

#include "compress.h"
#include "decompress.h"

using namespace logstat;

namespace {

struct Format {
    const char* name;
    Compression kind;
    std::string (*make)(const std::string&);
};

const Format kFormats[] = {
    {"gzip", Compression::Gzip, logstat_test::gzip},
    {"xz", Compression::Xz, logstat_test::xz},
    {"zstd", Compression::Zstd, logstat_test::zstd},
};

// Lines like a log's, many of them alike, with some that are not.
std::string sample_text() {
    std::string text;
    for (int i = 0; i < 20000; i++) {
        text += "Received Data:0x" + std::to_string(10 + i % 90) + "\n";
        if (i % 977 == 0) {
            text += "Finish RX " + std::to_string(i) + " Data Packet\n";
        }
    }
    return text;
}

struct Decoded {
    bool ok = true;    // decode() never failed
    bool whole = true; // finish() found the stream complete
    std::string text;
    std::string error;
};

Decoded decode(Compression c, const std::string& data, std::size_t chunk) {
    Decompressor d(c);
    Decoded out;
    const Decompressor::Output take = [&](const char* p, std::size_t n) { out.text.append(p, n); };
    for (std::size_t i = 0; i < data.size() && out.ok; i += chunk) {
        out.ok = d.decode(data.data() + i, std::min(chunk, data.size() - i), take, out.error);
    }
    if (out.ok) {
        out.whole = d.finish(take, out.error);
    }
    return out;
}

} // namespace

TEST(Decompress, EachFormatIsToldByItsFirstBytesAndReadWhole) {
    const std::string text = sample_text();
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        const std::string data = f.make(text);
        ASSERT_LT(data.size(), text.size() / 10);
        EXPECT_EQ(
            detect_compression(reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            f.kind);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, data.size()}) {
            SCOPED_TRACE(chunk);
            const Decoded d = decode(f.kind, data, chunk);
            EXPECT_TRUE(d.ok) << d.error;
            EXPECT_TRUE(d.whole) << d.error;
            EXPECT_TRUE(d.text == text);
        }
        // Two streams one after the other, as appending to a log makes.
        const Decoded twice = decode(f.kind, data + f.make("Finish RX 1 Data Packet\n"), 1000);
        EXPECT_TRUE(twice.ok && twice.whole) << twice.error;
        EXPECT_TRUE(twice.text == text + "Finish RX 1 Data Packet\n");
    }
    const std::string plain = "Read Address:0x67,Value:0x80\n";
    EXPECT_EQ(
        detect_compression(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()),
        Compression::None);
}

TEST(Decompress, CutShortOrCorruptIsSaid) {
    const std::string text = sample_text();
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        const std::string data = f.make(text);
        // Cut short: what came before is given, and the end is missed.
        const Decoded cut = decode(f.kind, data.substr(0, data.size() / 2), 512);
        EXPECT_TRUE(cut.ok) << cut.error;
        EXPECT_FALSE(cut.whole);
        EXPECT_NE(cut.error.find("stop short"), std::string::npos) << cut.error;
        EXPECT_LT(cut.text.size(), text.size());
        EXPECT_TRUE(text.compare(0, cut.text.size(), cut.text) == 0);
        // Bytes changed in the middle.
        std::string bad = data;
        for (std::size_t i = data.size() / 3; i < data.size() / 3 + 16; i++) {
            bad[i] = static_cast<char>(bad[i] ^ 0x5A);
        }
        const Decoded corrupt = decode(f.kind, bad, 512);
        EXPECT_FALSE(corrupt.ok && corrupt.whole && corrupt.text == text);
        EXPECT_FALSE(corrupt.ok && corrupt.whole) << "corrupt data taken as whole";
    }
}
