// The report page: self-contained, and drawn by a browser with its charts
// where they belong. Rendered by headless Chromium when it is installed.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host/process.h"
#include "support.h"

using namespace logstat_test;

namespace {

struct Rgb {
    uint8_t r, g, b;
};

// The charts' colours in the page.
constexpr Rgb kPer{0x1f, 0x6f, 0xb4};
constexpr Rgb kBer{0xe8, 0x73, 0x0c};
constexpr Rgb kPositions{0x7b, 0x3f, 0xa6};
constexpr Rgb kNotRead{0xc6, 0x28, 0x28};
constexpr Rgb kReadOk{0x2a, 0x9d, 0x3a};
constexpr Rgb kNoErrors{0x7f, 0xcf, 0x8c};   // a window whose packets had no error
constexpr Rgb kFailedText{0xb3, 0x26, 0x1e}; // "failed" in the boards' table

struct Image {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

bool read_png(const std::string& path, Image& img) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        return false;
    }
    png.format = PNG_FORMAT_RGBA;
    img.width = png.width;
    img.height = png.height;
    img.rgba.resize(PNG_IMAGE_SIZE(png));
    return png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr) != 0;
}

// The rows that hold at least a few pixels of exactly this colour.
std::vector<unsigned> rows_of(const Image& img, Rgb c) {
    std::vector<unsigned> rows;
    for (unsigned y = 0; y < img.height; y++) {
        unsigned n = 0;
        for (unsigned x = 0; x < img.width; x++) {
            const uint8_t* p = &img.rgba[(y * img.width + x) * 4];
            n += p[0] == c.r && p[1] == c.g && p[2] == c.b;
        }
        if (n >= 3) {
            rows.push_back(y);
        }
    }
    return rows;
}

class Page : public ::testing::Test {
  protected:
    // A receiver with errors in a few places, paired with a transmitter that
    // sent more than it read.
    std::string page() {
        const std::string rx =
            sim_log(dir_, "rx", false,
                    "end.packets = 300\npayload = errors 0\npayload.40 = errors 30\n"
                    "payload.41 = errors 3\npayload.150 = errors 2\npayload.260 = errors 5\n")
                .path;
        const std::string tx = sim_log(dir_, "tx", true, "end.packets = 340\n").path;
        const std::string html = dir_.file("report.html");
        Result r = logstat({"--tx", tx, "--html", html, rx});
        EXPECT_EQ(r.status, 0) << r.err;
        return html;
    }
    k2780host::TempDir dir_{"logstat_html"};
};

} // namespace

namespace {
bool screenshot(const k2780host::TempDir& dir, const std::string& html, unsigned height,
                Image& img);
} // namespace

TEST_F(Page, NeedsNothingFromElsewhere) {
    const std::string text = k2780host::read_file(page());
    for (const char* outside : {"<script", "<link", "src=", "href=", "url(", "@import", "https:"}) {
        EXPECT_EQ(text.find(outside), std::string::npos) << outside;
    }
    // The one address in it names the SVG namespace; nothing is fetched from it.
    std::size_t at = 0, addresses = 0;
    while ((at = text.find("http://", at)) != std::string::npos) {
        EXPECT_EQ(text.compare(at, 26, "http://www.w3.org/2000/svg"), 0);
        addresses++;
        at++;
    }
    EXPECT_EQ(addresses, 4u); // losses, PER, BER, error positions
    for (const char* words : {"Date", "Log file", "k2780-logstat", "Role", "Bring-ups",
                              "Not read (sent, never read)", "95% interval"}) {
        EXPECT_NE(text.find(words), std::string::npos) << words;
    }
}

namespace {

// Draws a page with headless Chromium: false when it is not installed.
bool screenshot(const k2780host::TempDir& dir, const std::string& html, unsigned height,
                Image& img) {
    const std::string chromium = k2780host::find_in_path("chromium");
    if (chromium.empty()) {
        return false;
    }
    const std::string png = dir.file("page.png");
    std::vector<std::string> args = {"--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--user-data-dir=" + dir.file("profile"),
                                     "--window-size=1000," + std::to_string(height),
                                     "--screenshot=" + png};
    if (geteuid() == 0) {
        args.push_back("--no-sandbox"); // Chromium's sandbox refuses to run as root
    }
    args.push_back("file://" + html);
    const k2780host::RunResult r = k2780host::run(k2780host::system_program(chromium, args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_png(png, img)) << png;
    return true;
}

} // namespace

TEST_F(Page, BrowserDrawsTheCharts) {
    const std::string html = page();
    Image img;
    if (!screenshot(dir_, html, 1800, img)) {
        GTEST_SKIP() << "chromium is not installed (Debian's package chromium): the page is "
                        "not rendered";
    }
    ASSERT_EQ(img.width, 1000u);

    const std::vector<unsigned> not_read = rows_of(img, kNotRead), ok = rows_of(img, kReadOk),
                                per = rows_of(img, kPer), ber = rows_of(img, kBer),
                                positions = rows_of(img, kPositions);
    for (const auto* rows : {&not_read, &ok, &per, &ber, &positions}) {
        ASSERT_GE(rows->size(), 3u) << "a chart colour is missing from the screenshot";
    }
    // From the top: the losses bar, PER, BER (its colour also marks the
    // packets read with errors in the losses bar), the error positions.
    EXPECT_LT(not_read.back(), per.front());
    EXPECT_EQ(ok.front(), not_read.front()); // one bar of read and not read packets
    EXPECT_GT(ber.back(), per.back());
    EXPECT_LT(ber.back(), positions.front());
    EXPECT_GT(positions.back(), per.back());
}

namespace {

// The texts of the page's elements of one class, in order.
std::vector<std::string> texts_of(const std::string& page, const std::string& cls) {
    std::vector<std::string> out;
    const std::string open = "class='" + cls + "'";
    for (std::size_t at = 0; (at = page.find(open, at)) != std::string::npos; at++) {
        const std::size_t b = page.find('>', at) + 1;
        out.push_back(page.substr(b, page.find('<', b) - b));
    }
    return out;
}

} // namespace

TEST_F(Page, ChartsReadAsPlainRoundNumbers) {
    const std::string rx = sim_log(dir_, "rx", false,
                                   "end.packets = 300\npayload = errors 0\npayload.40 = errors 30\n"
                                   "reset.before_packet = 120\n")
                               .path;
    const std::string html = dir_.file("r.html");
    ASSERT_EQ(logstat({"--html", html, rx}).status, 0);
    const std::string page = k2780host::read_file(html);
    std::vector<std::string> ticks = texts_of(page, "tick");
    ASSERT_FALSE(ticks.empty());
    for (const std::string& t : ticks) {
        EXPECT_EQ(t.find("e-"), std::string::npos) << t; // no 7.50e-01
        EXPECT_EQ(t.find("e+"), std::string::npos) << t;
    }
    const auto has = [&](const std::string& t) {
        return std::find(ticks.begin(), ticks.end(), t) != ticks.end();
    };
    // Packet numbers at round steps, bit positions at byte multiples; the
    // PER in percent; each axis named.
    for (const char* t : {"0", "50", "100", "300", "64", "512", "0%", "PER", "BER", "wrong bits",
                          "packet number"}) {
        EXPECT_TRUE(has(t)) << t;
    }
    EXPECT_FALSE(has("75")) << "a quarter of 300 is no round tick";
    // The reset between bring-ups 1 and 2 is marked on the charts over packets.
    const std::vector<std::string> marks = texts_of(page, "mk");
    EXPECT_EQ(std::count(marks.begin(), marks.end(), "reset"), 2) << page;
    // Windows whose packets had no error are drawn, apart from the bars.
    EXPECT_NE(page.find("green line: no errors"), std::string::npos);

    // Read live: packets per second over time too.
    ASSERT_EQ(logstat({"--tee", "--html", html}, rx).status, 0);
    const std::string live = k2780host::read_file(html);
    EXPECT_NE(live.find("Packets per second over time"), std::string::npos);
    const std::vector<std::string> y = texts_of(live, "tick");
    EXPECT_NE(std::find(y.begin(), y.end(), "packets/s"), y.end());
}

TEST_F(Page, NoErrorsScalesTheAxesToWhatTheRunVouchesFor) {
    const std::string rx =
        sim_log(dir_, "clean", false, "end.packets = 200\npayload = errors 0\n").path;
    const std::string html = dir_.file("clean.html");
    ASSERT_EQ(logstat({"--html", html, rx}).status, 0);
    const std::string page = k2780host::read_file(html);
    // 200 packets, none wrong: the PER's 95% upper bound is 1.9%, its axis
    // tops at 2%, not at 100%; the BER's (3.7e-5) at 0.00004.
    const std::vector<std::string> ticks = texts_of(page, "tick");
    EXPECT_NE(std::find(ticks.begin(), ticks.end(), "2.0%"), ticks.end());
    EXPECT_EQ(std::find(ticks.begin(), ticks.end(), "100%"), ticks.end());
    EXPECT_NE(std::find(ticks.begin(), ticks.end(), "0.00004"), ticks.end());
}

TEST_F(Page, VerdictBoxSaysWhatWasChecked) {
    const std::string rx = sim_log(dir_, "rx", false, "end.packets = 20\n").path;
    const std::string html = dir_.file("v.html");
    struct Case {
        std::vector<std::string> limits;
        int status;
        const char* words;
    };
    const Case cases[] = {
        {{}, 0, "No check: no limits given"},
        {{"--max-per", "0.5"}, 0, "Check passed"},
        {{"--min-packets", "100"}, 1, "Check failed"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.limits;
        args.insert(args.end(), {"--html", html, rx});
        EXPECT_EQ(logstat(args).status, c.status);
        EXPECT_NE(k2780host::read_file(html).find(c.words), std::string::npos) << c.words;
    }
}

// A bring-up that failed shows on the page what the text says of it, and
// no charts of packets that never came.
TEST_F(Page, AFailedBringUpShowsItsDiagnosis) {
    struct Case {
        const char* scenario;
        std::vector<const char*> words;
    };
    const Case cases[] = {
        {"id = flip 7\n",
         {"identity check failed: wrote 54 75 C5 2A C7 33 45 EA, read 54 75 C5 2A C7 33 45 EB",
          "hint: 1 of 64 bits differ (byte 7)", "idle_after_id_check"}},
        {"cal.result = F4\n",
         {"calibration failed: final check (register 0x23 = 0xF4, bit 4 set)",
          "idle_after_calibration"}},
        {"trim = 00 00 00 00 00 00 00 00\n", {"trim block refused", "idle_after_trim"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const std::string log = sim_log(dir_, "failed", false, c.scenario).path;
        const std::string html = dir_.file("failed.html");
        ASSERT_EQ(logstat({"--html", html, log}).status, 0);
        const std::string page = k2780host::read_file(html);
        for (const char* w : c.words) {
            EXPECT_NE(page.find(w), std::string::npos) << w;
        }
        EXPECT_NE(page.find("No check: no limits given"), std::string::npos);
        EXPECT_NE(page.find("No packet was read"), std::string::npos);
        EXPECT_EQ(page.find("<svg"), std::string::npos) << "a chart with nothing in it";
        EXPECT_EQ(page.find("windows of 0"), std::string::npos);
    }
}

namespace {

// The logs of three boards: a pair, a clean receiver, a failed bring-up.
struct Boards {
    std::vector<std::string> args;
    explicit Boards(const k2780host::TempDir& dir) {
        const std::string rx =
            sim_log(dir, "a", false, "end.packets = 300\npayload.40 = errors 30\n").path;
        const std::string tx = sim_log(dir, "t", true, "end.packets = 340\n").path;
        const std::string clean =
            sim_log(dir, "b", false, "end.packets = 200\npayload = errors 0\n").path;
        const std::string failed = sim_log(dir, "c", false, "id = flip 7\n").path;
        args = {"--max-per", "0.05",          "--label", "board A, 3 m", "--tx",    tx,    rx,
                "--label",   "board B, 10 m", clean,     "--label",      "board C", failed};
    }
};

} // namespace

TEST_F(Page, SeveralBoardsOnOnePageTheirComparisonFirst) {
    Boards boards(dir_);
    const std::string html = dir_.file("boards.html");
    std::vector<std::string> args = boards.args;
    args.insert(args.end(), {"--html", html});
    EXPECT_EQ(logstat(args).status, 1); // board A's PER and board C's bring-up
    const std::string page = k2780host::read_file(html);
    EXPECT_EQ(page.find("<!DOCTYPE"), page.rfind("<!DOCTYPE")); // one page
    EXPECT_NE(page.find("2 of 3 boards failed the check"), std::string::npos);
    const std::size_t table = page.find("<h2>Boards compared</h2>");
    ASSERT_NE(table, std::string::npos);
    const std::size_t table_end = page.find("</table>", table);
    const std::string rows = page.substr(table, table_end - table);
    std::size_t at = 0, n = 0;
    while ((at = rows.find("<tr>", at)) != std::string::npos) {
        n++;
        at++;
    }
    EXPECT_EQ(n, 4u); // the heading and one row for each board
    std::size_t last = table_end;
    for (const char* board :
         {"Board 1: board A, 3 m", "Board 2: board B, 10 m", "Board 3: board C"}) {
        const std::size_t here = page.find(board);
        ASSERT_NE(here, std::string::npos) << board;
        EXPECT_GT(here, last) << board << " out of its order";
        last = here;
    }
    EXPECT_NE(page.find("transmitter and receiver"), std::string::npos);
    EXPECT_NE(page.find("hint: 1 of 64 bits differ"), std::string::npos); // board C's diagnosis
}

TEST_F(Page, BrowserDrawsSeveralBoardsTheirTableFirst) {
    Boards boards(dir_);
    const std::string html = dir_.file("boards.html");
    std::vector<std::string> args = boards.args;
    args.insert(args.end(), {"--html", html});
    ASSERT_EQ(logstat(args).status, 1);
    Image img;
    if (!screenshot(dir_, html, 5200, img)) {
        GTEST_SKIP() << "chromium is not installed: the page is not rendered";
    }
    ASSERT_EQ(img.width, 1000u);
    // The failed verdicts of the table, then board A's losses and its PER,
    // then board B's: a PER chart with no bar, its windows drawn as having
    // no error.
    const std::vector<unsigned> failed = rows_of(img, kFailedText),
                                not_read = rows_of(img, kNotRead), per = rows_of(img, kPer),
                                zero = rows_of(img, kNoErrors);
    for (const auto* rows : {&failed, &not_read, &per, &zero}) {
        ASSERT_GE(rows->size(), 1u) << "a colour is missing from the screenshot";
    }
    EXPECT_LT(failed.front(), not_read.front());
    EXPECT_LT(not_read.back(), per.front());
    EXPECT_GT(zero.back(), per.back()); // board B's charts come after board A's
}
