/*
 * Builds the report as one HTML page in a string, with its styles and SVG charts inline.
 * html_report() writes the head, a body for each board and the foot, and puts a comparison table
 * first unless there is exactly one board. board_body() joins the tables, the verdict and the
 * charts; two of the chart functions fill a Chart for bar_chart(), while the losses bar is drawn
 * on its own. The helpers return finished markup and keep no state between calls, so plain text
 * has to be escaped before it is joined in, and only once.
 */
#include "html.h"
#include "markup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace logstat {

namespace {

// The charts' colours, used for nothing else: the page test looks for them
// in the screenshot.
constexpr const char* kPerColour = "#1f6fb4";
// Also marks the packets read with errors in the losses bar.
constexpr const char* kBerColour = "#e8730c";
constexpr const char* kPositionColour = "#7b3fa6";
constexpr const char* kReadOkColour = "#2a9d3a";
constexpr const char* kNotReadColour = "#c62828";
constexpr const char* kRateColour = "#3f7f7f";
constexpr const char* kZeroColour = "#7fcf8c"; // a window whose packets had no error

constexpr int kChartWidth = 860;
constexpr int kChartHeight = 210;
// The margins in pixels around the plot, which leave it 860 - 78 - 16 = 766 wide and 210 - 28 - 40
// = 142 high.
constexpr int kLeft = 78, kRight = 16, kTop = 28, kBottom = 40;

// For plain text only: markup passed through here would show its tags and entities as text on the
// page.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        const char* entity = markup_entity(c);
        if (entity != nullptr) {
            out += entity;
        } else {
            out += c;
        }
    }
    return out;
}

std::string num(double v) {
    return fmt("%.0f", v);
}

// Gives two cells in both cases, the rate and its interval, so that the columns of figures_table
// stay in line when a rate is not known.
std::string rate_cell(const Rate& r) {
    if (!r.known()) {
        return "<td>-</td><td>-</td>";
    }
    return "<td class=num>" + rate_text(r.value) + "</td><td class=num>[" + rate_text(r.ci95.lo) +
           ", " + rate_text(r.ci95.hi) + "]</td>";
}

// A step of 1, 2 or 5 times a power of ten, near span / ticks.
double nice_step(double span, int ticks) {
    // A span of 0 has no logarithm, so it gets a plain step of 1.
    if (span <= 0) {
        return 1;
    }
    // With a span of 0.07 and 4 ticks, raw is 0.0175 and p is 0.01. The step 0.01 is too small, so
    // 0.02 is taken.
    const double raw = span / ticks;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        // The slack of 0.1% keeps a raw step that rounding left just above 2 from jumping to 5.
        if (m * p >= raw * 0.999) {
            return m * p;
        }
    }
    // Reached when raw is above 5 times p: a raw step of 7 gives 10.
    return 10 * p;
}

// Decimals enough to tell ticks a step apart.
int decimals_of(double step) {
    // A step of 0.02 gives 1.7, rounded up to 2 decimals. The 1e-9 keeps a step of exactly 0.01
    // from getting a third decimal through rounding noise.
    return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
}

// Changes only how the ticks are written, and for Count also keeps the step whole; the values of a
// Percent chart remain fractions from 0 to 1.
enum class YScale { Count, Percent, Decimal };

std::string y_tick(double v, double step, YScale scale) {
    switch (scale) {
    case YScale::Percent:
        // The decimals follow from the step in percent: a step of 0.002 is 0.2%, which needs one
        // decimal, so 0.004 is written as 0.4%.
        return fmt(("%." + std::to_string(decimals_of(step * 100)) + "f%%").c_str(), v * 100);
    case YScale::Decimal:
        return fmt(("%." + std::to_string(decimals_of(step)) + "f").c_str(), v);
    case YScale::Count:
        break;
    }
    return num(v);
}

// A vertical line at a bring-up's first packet.
struct Mark {
    // In the unit of the x axis, seconds or packet number, not in pixels.
    double x;
    std::string label;
};

// All that bar_chart needs for one chart. The bars share [0, x_max) evenly, so their width follows
// from the number of values, and x_max has to be above 0 because the axis is divided by it.
struct Chart {
    std::string title;
    std::string note; // top right
    std::string x_label, y_label;
    const char* colour = kPerColour;
    YScale y = YScale::Count;
    double x_max = 1;
    double x_step = 0;          // 0: chosen from x_max
    bool whole_x = true;        // packet numbers and bit positions
    double empty_top = 0;       // the top of the y axis when every value is 0
    bool show_zero = true;      // a value of 0 drawn as such, apart from no data
    std::vector<double> values; // one bar each over [0, x_max); NaN: no data
    std::vector<Mark> marks;
};

// Scans the values for the scale and the notes, then draws the frame, the grid, the axes, the bars
// and the marks. SVG paints in that order, so the grid lies behind the bars and the marks on top.
// As y grows downwards in SVG, a value v sits at kTop + ph - ph * v / top.
std::string bar_chart(const Chart& c) {
    const int pw = kChartWidth - kLeft - kRight, ph = kChartHeight - kTop - kBottom;
    double top = 0;
    bool any_data = false, any_gap = false, any_zero = false;
    for (double v : c.values) {
        // NaN is kept away from top and only noted as a gap, so it cannot upset the scale.
        if (std::isnan(v)) {
            any_gap = true;
        } else {
            any_data = true;
            any_zero = any_zero || v == 0;
            top = std::max(top, v);
        }
    }
    // With nothing above 0 the axis still needs a height, as later lines divide by top. Without an
    // empty_top it goes to 4 for counts and to 1 otherwise.
    if (top <= 0) {
        top = c.empty_top > 0 ? c.empty_top : (c.y == YScale::Count ? 4 : 1);
    }
    double y_step = nice_step(top, 4);
    // Counts get whole steps, because their ticks are written without decimals: a top of 2 gives a
    // step of 0.5, which is raised to 1.
    if (c.y == YScale::Count) {
        y_step = std::max(1.0, std::round(y_step));
    }
    // Rounds the axis up to a full step, so that the highest grid line is the edge of the plot:
    // 0.07 with a step of 0.02 becomes 0.08.
    top = y_step * std::ceil(top / y_step - 1e-9);
    std::string s = "<svg xmlns='http://www.w3.org/2000/svg' width='" +
                    std::to_string(kChartWidth) + "' height='" + std::to_string(kChartHeight) +
                    "' viewBox='0 0 " + std::to_string(kChartWidth) + " " +
                    std::to_string(kChartHeight) + "' role='img'>\n";
    s += "<text x='" + std::to_string(kLeft) + "' y='17' class='ct'>" + escape(c.title) +
         "</text>\n";
    std::string note = c.note;
    // The notes explain only what is really drawn, and are joined with semicolons to any note the
    // caller gave.
    if (any_data && any_zero && c.show_zero) {
        note += (note.empty() ? "" : "; ") + std::string("green line: no errors");
    }
    if (any_gap) {
        note += (note.empty() ? "" : "; ") + std::string("grey: no packets");
    }
    if (!any_data) {
        note += (note.empty() ? "" : "; ") + std::string("no packets to draw");
    }
    if (!note.empty()) {
        s += "<text x='" + std::to_string(kChartWidth - kRight) +
             "' y='17' class='cn' text-anchor='end'>" + escape(note) + "</text>\n";
    }
    s += "<rect x='" + std::to_string(kLeft) + "' y='" + std::to_string(kTop) + "' width='" +
         std::to_string(pw) + "' height='" + std::to_string(ph) + "' class='plot'/>\n";
    // Each tick is computed from the counter, not added up, so errors do not build up. The slack
    // keeps rounding from dropping the top one.
    for (int t = 0; t * y_step <= top * (1 + 1e-9); t++) {
        const double v = t * y_step;
        const double y = kTop + ph - ph * v / top;
        s += "<line x1='" + std::to_string(kLeft) + "' x2='" + std::to_string(kLeft + pw) +
             "' y1='" + fmt("%.1f", y) + "' y2='" + fmt("%.1f", y) + "' class='grid'/>\n";
        s += "<text x='" + std::to_string(kLeft - 6) + "' y='" + fmt("%.1f", y + 4) +
             "' class='tick' text-anchor='end'>" + y_tick(v, y_step, c.y) + "</text>\n";
    }
    if (!c.y_label.empty()) {
        const int cy = kTop + ph / 2;
        s += "<text x='14' y='" + std::to_string(cy) +
             "' class='tick' text-anchor='middle' "
             "transform='rotate(-90 14 " +
             std::to_string(cy) + ")'>" + escape(c.y_label) + "</text>\n";
    }
    double x_step = c.x_step > 0 ? c.x_step : nice_step(c.x_max, 6);
    // Packet numbers and bit positions have no fractions, so a short axis does not get ticks at
    // 0.5.
    if (c.whole_x) {
        x_step = std::max(1.0, std::round(x_step));
    }
    const int x_decimals = c.whole_x ? 0 : decimals_of(x_step);
    // The axis ends at a tick; the bars cover [0, x_max) of it.
    const double axis = x_step * std::ceil(c.x_max / x_step - 1e-9);
    for (int t = 0; t * x_step <= axis * (1 + 1e-9); t++) {
        const double v = t * x_step;
        const double x = kLeft + pw * v / axis;
        s += "<line x1='" + fmt("%.1f", x) + "' x2='" + fmt("%.1f", x) + "' y1='" +
             std::to_string(kTop + ph) + "' y2='" + std::to_string(kTop + ph + 4) +
             "' class='axis'/>\n";
        s += "<text x='" + fmt("%.1f", x) + "' y='" + std::to_string(kTop + ph + 16) +
             "' class='tick' text-anchor='middle'>" +
             fmt(("%." + std::to_string(x_decimals) + "f").c_str(), v) + "</text>\n";
    }
    s += "<text x='" + std::to_string(kLeft + pw / 2) + "' y='" + std::to_string(kChartHeight - 6) +
         "' class='tick' text-anchor='middle'>" + escape(c.x_label) + "</text>\n";
    if (!c.values.empty()) {
        // The width of one bar in pixels. For 45 windows of 1 s the step is 10 and the axis ends
        // at 50, so the bars cover 90% of 766 pixels and each is 15.32 wide.
        const double bw = pw * (c.x_max / axis) / c.values.size();
        std::string bars, gaps, zeros;
        for (std::size_t i = 0; i < c.values.size(); i++) {
            const double v = c.values[i];
            const std::string x = fmt("%.2f", kLeft + i * bw);
            // Leaves a thin space between bars, but never goes below 0.8 pixels, so that bars stay
            // visible when there are very many.
            const std::string w = fmt("%.2f", std::max(bw - 0.3, 0.8));
            // A gap takes the full width, without the space between bars, so that neighbouring
            // gaps join into one grey area.
            if (std::isnan(v)) {
                gaps += "<rect x='" + x + "' y='" + std::to_string(kTop) + "' width='" +
                        fmt("%.2f", bw) + "' height='" + std::to_string(ph) + "'/>";
            } else if (v <= 0) {
                // A value of 0 would be a bar without height, so a strip of 3 pixels on the axis
                // stands for it, where the chart asks for that.
                if (c.show_zero) {
                    zeros += "<rect x='" + x + "' y='" + std::to_string(kTop + ph - 3) +
                             "' width='" + w + "' height='3'/>";
                }
            } else {
                // At least one pixel high: beside a large peak, a small value would otherwise look
                // like none.
                const double h = std::max(1.0, ph * v / top);
                bars += "<rect x='" + x + "' y='" + fmt("%.2f", kTop + ph - h) + "' width='" + w +
                        "' height='" + fmt("%.2f", h) + "'/>";
            }
        }
        // Bars of a kind share one group, which carries their fill once instead of on each
        // rectangle.
        if (!gaps.empty()) {
            s += "<g class='nodata'>" + gaps + "</g>\n";
        }
        if (!zeros.empty()) {
            s += "<g fill='" + std::string(kZeroColour) + "'>" + zeros + "</g>\n";
        }
        if (!bars.empty()) {
            s += "<g fill='" + std::string(c.colour) + "'>" + bars + "</g>\n";
        }
    }
    for (const Mark& m : c.marks) {
        // A mark beyond the last bar is drawn at the end of the bars, so it cannot leave the plot.
        const double x = kLeft + pw * std::min(m.x, c.x_max) / axis;
        s += "<line x1='" + fmt("%.1f", x) + "' x2='" + fmt("%.1f", x) + "' y1='" +
             std::to_string(kTop - 2) + "' y2='" + std::to_string(kTop + ph) + "' class='mark'/>";
        s += "<text x='" + fmt("%.1f", x + 3) + "' y='" + std::to_string(kTop + 9) +
             "' class='mk'>" + escape(m.label) + "</text>\n";
    }
    return s + "</svg>\n";
}

// What ended the bring-up before each mark: a reset, or the start of a new run.
std::vector<Mark> bringup_marks(const Timeline& t, const Summary& s) {
    std::vector<Mark> marks;
    const std::size_t most = 40; // more would hide the bars
    for (const BringUpMark& m : t.marks()) {
        if (marks.size() == most) {
            break;
        }
        // Stays so unless the record of the bring-up just before the mark says that it ended in a
        // reset.
        std::string label = "new run";
        for (const BringUp& b : s.records) {
            // The mark carries the number of the bring-up that starts there, so the record wanted
            // is one lower: a mark for bring-up 3 is labelled by how bring-up 2 ended.
            if (b.index + 1 == m.bringup && b.ended_by == EndedBy::Reset) {
                label = "reset";
            }
        }
        marks.push_back({m.x, label});
    }
    return marks;
}

// Works on seconds when the timeline is timed, and on packet numbers otherwise. It stretches the
// windows to the end of reading, turns each into rates and draws PER and BER, with packets per
// second before them only when there is a time base.
std::string over_time_charts(const Timeline& t, const Summary& s, const Counts& counts) {
    const bool timed = t.timed();
    std::vector<Bin> bins = t.bins();
    double width = t.width();
    if (timed && width > 0 && t.duration() > width * bins.size()) {
        // Bins up to the end of reading, the last ones empty; wider ones
        // when the run went on long after its last packet.
        std::size_t group = 1;
        // Doubles the number of windows merged into one until the whole duration fits into
        // kMaxBins.
        while (t.duration() / (width * group) > Timeline::kMaxBins) {
            group *= 2;
        }
        std::vector<Bin> merged(
            static_cast<std::size_t>(std::ceil(t.duration() / (width * group))));
        for (std::size_t i = 0; i < bins.size(); i++) {
            // With a group of 2, windows 0 and 1 go into the first and 2 and 3 into the second.
            // The limit keeps the index inside merged.
            merged[std::min(i / group, merged.size() - 1)] += bins[i];
        }
        bins = merged;
        width *= group;
    }
    std::vector<double> per, ber, rate;
    for (const Bin& b : bins) {
        // A window without packets has no error rate, so it becomes NaN and is drawn grey. A 0
        // would claim that its packets had no error.
        per.push_back(b.packets ? static_cast<double>(b.packets_with_errors) / b.packets : NAN);
        ber.push_back(b.packets ? static_cast<double>(b.bit_errors) / (b.packets * kPayloadBits)
                                : NAN);
        // Here an empty window is a true 0: no packets arrived in it.
        rate.push_back(width > 0 ? b.packets / width : 0);
    }
    // The last window may end with the reading, before its full width.
    if (timed && !rate.empty()) {
        // The part of the last window that was really read. With 5 windows of 10 s and 43 s of
        // reading it is 3 s, so 6 packets there count as 2 per second, not 0.6.
        const double covered = t.duration() - width * (bins.size() - 1);
        if (covered > 0 && covered < width) {
            rate.back() = bins.back().packets / covered;
        }
    }
    Chart c;
    // Kept at 1 or more, because bar_chart divides by the length of the axis, which is 0 without
    // windows.
    c.x_max = std::max(width * bins.size(), 1.0);
    c.x_label = timed ? "seconds from the start of reading" : "packet number";
    // Six ticks over less than 6 seconds need fractions: 3 s gives a step of 0.5.
    c.whole_x = !timed || c.x_max >= 6;
    c.note =
        timed ? "windows of " + fmt("%g", width) + " s" : "windows of " + num(width) + " packets";
    c.marks = bringup_marks(t, s);
    const std::string over = timed ? "time" : "packet number";
    std::string out;
    if (timed) {
        // The charts start as copies of c, so they share the x axis, the window note and the marks
        // and can be read one above the other.
        Chart r = c;
        r.title = "Packets per second over time";
        r.y_label = "packets/s";
        r.colour = kRateColour;
        r.values = rate;
        // The strip for 0 and its note speak of packets without errors, which would be wrong for a
        // window without packets.
        r.show_zero = false;
        out += bar_chart(r);
    }
    Chart p = c;
    p.title = "PER over " + over;
    p.y_label = "PER";
    p.y = YScale::Percent;
    p.colour = kPerColour;
    p.values = per;
    // With no error at all, the axis goes up to what the run can vouch for:
    // the 95% bound of the rate over every packet.
    if (counts.packets > 0) {
        p.empty_top = wilson95(0, counts.packets).hi;
    }
    out += bar_chart(p);
    Chart b = c;
    b.title = "BER over " + over;
    b.y_label = "BER";
    b.y = YScale::Decimal;
    b.colour = kBerColour;
    b.values = ber;
    if (counts.packets > 0) {
        // Each packet counts as kPayloadBits trials here, so the bound lies far lower than the one
        // for PER.
        b.empty_top = wilson95(0, counts.packets * kPayloadBits).hi;
    }
    out += bar_chart(b);
    return out;
}

std::string positions_chart(const Summary& s) {
    Chart c;
    // One bar for each payload bit. The bars match the bit numbers below them only if
    // error_positions has kPayloadBits entries, the value given to x_max.
    c.values.assign(s.error_positions.begin(), s.error_positions.end());
    uint64_t total = 0;
    for (uint64_t p : s.error_positions) {
        total += p;
    }
    c.title = "Error positions across the 512 payload bits (bit 0: MSB of byte 0)";
    c.note = std::to_string(total) + " wrong bits";
    c.x_label = "payload bit (byte boundaries every 8)";
    c.y_label = "wrong bits";
    c.colour = kPositionColour;
    c.x_max = kPayloadBits;
    // A tick every 8 bytes. As 512 is a multiple of 64, the axis ends exactly at the last bit.
    c.x_step = 64;
    c.show_zero = false;
    return bar_chart(c);
}

// Draws one bar for the packets sent, split by what became of them, with a legend below that gives
// the counts. For 1000 sent, 990 read and 15 of these wrong, the parts are 975, 15 and 10, or
// about 747, 11 and 8 pixels of 766.
std::string losses_chart(const Pairing& p) {
    const int pw = kChartWidth - kLeft - kRight;
    // With no packet sent, 1 stands in as the divisor, so the shares come out as 0 instead of NaN.
    const double sent = p.sent ? static_cast<double>(p.sent) : 1;
    // The counts are unsigned, so min keeps the difference from wrapping round if wrong is above
    // read.
    const uint64_t ok = p.read - std::min(p.read, p.wrong);
    struct Part {
        const char* name;
        uint64_t n;
        const char* colour;
    };
    // The receiver may have read more than was sent, so both parts of the packets read are limited
    // to the number sent.
    const Part parts[] = {{"read without error", std::min(ok, p.sent), kReadOkColour},
                          {"read with errors", std::min(p.wrong, p.sent), kBerColour},
                          {"not read", p.not_read, kNotReadColour}};
    std::string s = "<svg xmlns='http://www.w3.org/2000/svg' width='" +
                    std::to_string(kChartWidth) + "' height='120' viewBox='0 0 " +
                    std::to_string(kChartWidth) + " 120' role='img'>\n";
    s += "<text x='" + std::to_string(kLeft) +
         "' y='17' class='ct'>Packets sent: read or not read (" + std::to_string(p.sent) +
         " sent)</text>\n";
    double x = kLeft;
    for (const Part& part : parts) {
        // A part too small to see still gets a sliver.
        double w = part.n ? std::max(3.0, pw * part.n / sent) : 0;
        // Cuts a part at the right edge of the frame, since the widened slivers can bring the sum
        // above the full width.
        w = std::min(w, kLeft + pw - x);
        if (w > 0) {
            s += "<rect x='" + fmt("%.2f", x) + "' y='30' width='" + fmt("%.2f", w) +
                 "' height='40' fill='" + part.colour + "'/>\n";
        }
        x += w;
    }
    s += "<rect x='" + std::to_string(kLeft) + "' y='30' width='" + std::to_string(pw) +
         "' height='40' class='frame'/>\n";
    double lx = kLeft;
    // The legend names each part even when its count is 0 and it has no place in the bar.
    for (const Part& part : parts) {
        s += "<rect x='" + num(lx) + "' y='88' width='12' height='12' fill='" + part.colour +
             "'/><text x='" + num(lx + 18) + "' y='99' class='tick'>" + part.name + ": " +
             std::to_string(part.n) + " (" + fmt("%.2f", 100.0 * part.n / sent) + "%)</text>\n";
        lx += 250;
    }
    return s + "</svg>\n";
}

// The class names here are the ones the functions write into the markup, so a class renamed on one
// side has to be renamed on the other. The rules under svg style the frames, grids and text, while
// the colours of the bars are set in the chart code.
const char* const kStyle = R"(
body{font-family:"DejaVu Sans",Helvetica,Arial,sans-serif;color:#1d2329;background:#fff;
margin:24px 32px;max-width:900px}
h1{font-size:22px;margin:0 0 4px}h2{font-size:16px;margin:26px 0 8px;border-bottom:1px solid #ccd3da;
padding-bottom:3px}
.sub{color:#5b6670;font-size:13px;margin-bottom:14px}
table{border-collapse:collapse;font-size:13px}
table.head th{text-align:left;color:#5b6670;font-weight:normal;padding:3px 18px 3px 0;vertical-align:top}
table.head td{padding:3px 0}table.head ul{margin:3px 0 0 0;padding-left:18px}
table.fig th{background:#eef1f4;text-align:left;padding:5px 12px}
table.fig td{padding:4px 12px;border-bottom:1px solid #e3e7eb}
td.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
tr.key td{font-weight:bold}
.note{font-size:12px;color:#5b6670}
h3{font-size:14px;margin:18px 0 6px}
section.board{margin-top:34px;padding-top:4px;border-top:3px solid #37414a}
h2.board{font-size:19px;border:none;margin-top:10px}
.ok{color:#1f7a2e}.bad{color:#b3261e;font-weight:bold}
.hint,.detail{font-size:12px;color:#3d464f;margin-top:2px}
table.bring td{vertical-align:top}table.bring td:first-child{white-space:nowrap}
table.compare td{vertical-align:top}table.compare td:first-child{font-weight:bold;white-space:nowrap}
.ci{font-size:11px;color:#5b6670;white-space:nowrap}
.verdict{padding:8px 12px;border-radius:4px;font-weight:bold;margin:12px 0}
.verdict span{font-weight:normal}.verdict ul{margin:4px 0 0;font-weight:normal}
.pass{background:#e3f4e5;border:1px solid #2a9d3a}.none{background:#f1f3f5;border:1px solid #9aa4ad}.fail{background:#fbe4e4;border:1px solid #d9534f}
svg{display:block;margin:6px 0 10px}
svg .ct{font-size:13px;font-weight:bold;fill:#1d2329}svg .cn{font-size:11px;fill:#5b6670}
svg .tick{font-size:11px;fill:#3d464f}svg .plot{fill:#fafbfc;stroke:#9aa4ad}
svg .grid{stroke:#e3e7eb}svg .frame{fill:none;stroke:#5b6670}svg .axis{stroke:#9aa4ad}
svg .nodata{fill:#e4e7ea}svg .mark{stroke:#37414a;stroke-dasharray:4 3}
svg .mk{font-size:10px;fill:#37414a}
footer{margin-top:28px;font-size:11px;color:#8a949d}
)";

// Puts both arguments in as markup, because some callers pass tags; plain text has to be escaped
// before it gets here.
std::string row(const std::string& k, const std::string& v) {
    return "<tr><th>" + k + "</th><td>" + v + "</td></tr>\n";
}

std::string log_cell(const LogReport& l) {
    // The summary has to be set for each log shown, the transmitter's included, as it is read here
    // without a test.
    const Summary& s = *l.summary;
    return "<code>" + escape(l.name) + "</code> (" +
           (l.compression.empty() ? "" : escape(l.compression) + ", ") +
           counted(s.lines, "line", "lines") + ", " + counted(s.bytes, "byte", "bytes") + ")";
}

std::string header_table(const Report& r, const BoardReport& b) {
    const LogReport& l = b.log;
    const Summary& s = *l.summary;
    std::string out = "<table class=head>\n";
    if (!b.label.empty()) {
        out += row("Board", escape(b.label));
    }
    // The date of the run, as far as the log tells; the report's own apart.
    std::string when = "not known (a stream read without --live or --tee)";
    if (!l.logged.when.empty()) {
        // The word "live" means the log was read as it was written, and then the end of reading is
        // added if known. Otherwise the date is named as the file's modification time.
        when =
            escape(l.logged.when) +
            (l.logged.from == "live"
                 ? " (read as it was written" +
                       (l.logged.until.empty() ? std::string() : ", until " + l.logged.until) + ")"
                 : std::string(" (the log file's modification time)"));
    }
    out += row("Date", when);
    out += row("Report made", escape(r.date) + " by k2780-logstat " + escape(r.version));
    out += row("Log file", log_cell(l));
    if (b.tx) {
        out += row("Transmitter's log",
                   log_cell(*b.tx) + ", state " + to_string(b.tx->summary->state));
    }
    out += row("Role", role_words(l.role));
    // Opens a list inside the table cell; the row call after the loop closes it.
    std::string ends = std::to_string(s.bringups) + " (" + std::to_string(s.bringups_ok) +
                       " ok), resets detected: " + std::to_string(s.resets) + "<ul>";
    for (const std::string& e : l.bringup_ends) {
        ends += "<li>" + escape(e) + "</li>";
    }
    out += row("Bring-ups", ends + "</ul>");
    out += row("End of the log", escape(l.state));
    if (l.time.timed) {
        std::string d = fmt("%.1f", l.time.duration) + " s";
        // A duration of 0, as when nothing spans any time, gets no packet rate.
        if (l.time.duration > 0) {
            d += ", " + fmt("%.1f", l.time.packets_per_s) + " packets/s";
        }
        out += row("Duration", d + " (time of arrival of each packet)");
    }
    return out + "</table>\n";
}

// Each bring-up as the text report tells it: how it ended and, when it
// failed, the values that show why.
std::string bringups_table(const LogReport& l) {
    constexpr std::size_t kMostRows = 20;
    std::string out = "<table class='fig bring'>\n<tr><th>Bring-up</th><th>Outcome</th>"
                      "<th>PER</th><th>How it ended</th></tr>\n";
    std::size_t shown = 0;
    // The first 20 bring-ups are listed whatever their outcome, later ones only if they failed or
    // are the last. With 100 bring-ups of which only number 50 failed, the rows are 1 to 20, 50
    // and 100.
    for (std::size_t i = 0; i < l.bringups.size(); i++) {
        const BringUpReport& b = l.bringups[i];
        const bool ok = b.outcome == "ok";
        // Many bring-ups: the failed ones and the last are the ones that tell.
        if (shown >= kMostRows && ok && i + 1 != l.bringups.size()) {
            continue;
        }
        // Failed bring-ups pass the test above without limit, so this ends the table at 30 rows.
        if (shown == kMostRows + 10) {
            break;
        }
        shown++;
        std::string what =
            "<span class='" + std::string(ok ? "ok" : "bad") + "'>" + escape(b.outcome) + "</span>";
        if (!b.hint.empty()) {
            what += "<div class=hint>hint: " + escape(b.hint) + "</div>";
        }
        if (!b.trim.empty()) {
            what += "<div class=detail>" + escape(b.trim) + "</div>";
        }
        if (!b.config_note.empty()) {
            what += "<div class=detail>" + escape(b.config_note) + "</div>";
        }
        // Only a receiver's log gives a PER for a bring-up; for other roles, or when the rate is
        // not known, the cell stays empty.
        const std::string per = l.role == Role::Rx && b.per.known()
                                    ? rate_text(b.per.value) + " of " + std::to_string(b.per.n)
                                    : "";
        out += "<tr><td>" + escape(b.title) + "</td><td>" + what + "</td><td class=num>" + per +
               "</td><td>" + escape(b.ended.empty() ? "the log ends" : b.ended) + "</td></tr>\n";
    }
    out += "</table>\n";
    if (shown < l.bringups.size()) {
        const std::size_t more = l.bringups.size() - shown;
        out += "<p class=note>" + counted(more, "more bring-up", "more bring-ups") +
               (more == 1 ? " that ended well is" : " that ended well are") +
               " in the text report.</p>\n";
    }
    return out;
}

std::string figures_table(const BoardReport& b) {
    const LogReport& l = b.log;
    std::string out = "<table class=fig>\n<tr><th>Figure</th><th>Count</th><th>Rate</th>"
                      "<th>95% interval (Wilson)</th></tr>\n";
    // A transmitter's log on its own tells only how many packets were sent, so the table ends
    // after that row.
    if (l.role == Role::Tx) {
        out += "<tr><td>Packets sent</td><td class=num>" + std::to_string(l.counts.tx_sent) +
               "</td><td></td><td></td></tr>\n";
        return out + "</table>\n";
    }
    out += "<tr><td>Packets read</td><td class=num>" + std::to_string(l.counts.packets) +
           "</td><td></td><td></td></tr>\n";
    // Divides by the packets read, so a lost packet does not show here. The rows for a pairing
    // below divide by the packets sent instead.
    out += "<tr><td>PER over packets read</td><td class=num>" +
           std::to_string(l.counts.packets_with_errors) + " wrong</td>" + rate_cell(l.per) +
           "</tr>\n";
    out += "<tr><td>BER over bits read</td><td class=num>" + std::to_string(l.counts.bit_errors) +
           " of " + std::to_string(l.counts.packets * kPayloadBits) + "</td>" + rate_cell(l.ber) +
           "</tr>\n";
    if (b.pairing) {
        const Pairing& p = *b.pairing;
        out += "<tr><td>Packets sent</td><td class=num>" + std::to_string(p.sent) +
               "</td><td></td><td></td></tr>\n";
        out += "<tr><td>Not read (sent, never read)</td><td class=num>" +
               std::to_string(p.not_read) + "</td>" + rate_cell(rate_of(p.not_read, p.sent)) +
               "</tr>\n";
        out += "<tr class=key><td>PER over packets sent (wrong or not read)</td><td class=num>" +
               std::to_string(p.bad()) + "</td>" + rate_cell(p.per) + "</tr>\n";
    }
    out += "</table>\n";
    if (b.pairing) {
        out += "<p class=note>The pairing assumes the receiver was started before the "
               "transmitter and stopped after it.";
        if (b.pairing->more_read_than_sent) {
            out += " <b>The receiver read more packets than the transmitter sent: the logs are "
                   "not of the same run, or the transmitter's log is cut short.</b>";
        }
        out += "</p>\n";
    }
    return out;
}

std::string verdict_box(const Limits& limits, const Verdict& v, const std::string& what) {
    // Returns before v and what are looked at, so html_report can pass an empty verdict and no
    // name when there are no limits.
    if (!limits.any()) {
        return "<div class='verdict none'>No check: no limits given <span>(--max-per, "
               "--max-ber, --min-packets)</span></div>\n";
    }
    // The name goes in as markup, without escaping, while the limits and the failures are escaped
    // here.
    std::string out = v.passed ? "<div class='verdict pass'>" + what + " passed"
                               : "<div class='verdict fail'>" + what + " failed";
    out += " <span>(" + escape(limits_text(limits)) + ")</span>";
    if (!v.failures.empty()) {
        out += "<ul>";
        for (const std::string& f : v.failures) {
            out += "<li>" + escape(f) + "</li>";
        }
        out += "</ul>";
    }
    return out + "</div>\n";
}

// One board's part of the page; h: the level of its sections' headings.
std::string board_body(const Report& r, const BoardReport& b, const char* h) {
    // The level depends on the page: h2 when the board is the whole page, h3 when it stands under
    // the h2 of its own section.
    const std::string open = std::string("<") + h + ">", close = std::string("</") + h + ">\n";
    const LogReport& l = b.log;
    std::string out = header_table(r, b);
    out += verdict_box(r.limits, b.verdict, "Check");
    out += open + "Bring-ups" + close + bringups_table(l);
    out += open + "Figures" + close + figures_table(b);
    // Losses can be counted only against a transmitter's log, so without a pairing the whole
    // section is left out.
    if (b.pairing) {
        out += open + "Losses" + close + losses_chart(*b.pairing);
    }
    // A transmitter's log gets neither the note nor the charts. For other roles the note takes the
    // place of the charts when no packet was read, as every rate would lack a divisor.
    if (l.role != Role::Tx && l.counts.packets == 0) {
        out += "<p class=note>No packet was read: there are no error rates to draw.</p>\n";
    } else if (l.role != Role::Tx) {
        if (l.timeline) {
            out += open + "Error rates over " + (l.timeline->timed() ? "time" : "packet number") +
                   close;
            if (!l.timeline->timed()) {
                out += "<p class=note>The log has no time base (it was not read live), so the "
                       "rates are drawn over packet number.</p>\n";
            }
            out += over_time_charts(*l.timeline, *l.summary, l.counts);
        }
        // Outside the test for a timeline, because the positions come from the summary alone.
        out += open + "Where the errors fell" + close + positions_chart(*l.summary);
    }
    return out;
}

// A rate over its interval, in one cell.
std::string rate_over_interval(const Rate& r) {
    // The single cell, unlike the two of rate_cell, lets PER and BER each take one column of the
    // comparison.
    if (!r.known()) {
        return "<td>-</td>";
    }
    return "<td class=num>" + rate_text(r.value) + "<div class=ci>[" + rate_text(r.ci95.lo) + ", " +
           rate_text(r.ci95.hi) + "]</div></td>";
}

const char* role_of_board(const BoardReport& b) {
    // Held as a std::string so that == compares the text.
    const std::string role = b.role;
    return role == "pair" ? "transmitter and receiver"
           : role == "rx" ? "receiver"
           : role == "tx" ? "transmitter"
                          : "unknown";
}

// Several boards side by side: one row each.
std::string comparison_table(const Report& r) {
    std::string out = "<table class='fig compare'>\n<tr><th>Board</th><th>Role</th>"
                      "<th>Packets</th><th>PER [95%]</th><th>BER [95%]</th><th>Resets</th>"
                      "<th>End state</th><th>Verdict</th></tr>\n";
    for (const BoardReport& b : r.boards) {
        // Without limits there is no verdict to show, so the cell holds a dash and gets no colour
        // class.
        const char* verdict = !r.checked() ? "-" : b.verdict.passed ? "passed" : "failed";
        // The cells follow the eight headings above in order, and rate_over_interval gives exactly
        // one for each rate.
        out += "<tr><td>" + escape(b.name) + "</td><td>" + role_of_board(b) +
               "</td><td class=num>" + std::to_string(b.figures.packets) + "<div class=ci>" +
               b.figures.packets_what + "</div></td>" + rate_over_interval(b.per) +
               rate_over_interval(b.ber) + "<td class=num>" + std::to_string(b.resets) +
               "</td><td>" + escape(b.end_state) + "</td><td class='" +
               (!r.checked()       ? ""
                : b.verdict.passed ? "ok"
                                   : "bad") +
               "'>" + verdict + "</td></tr>\n";
    }
    return out + "</table>\n";
}

// Takes the title as plain text and escapes it. It leaves body open, so page_foot has to end each
// page.
std::string page_head(const std::string& title) {
    return "<!DOCTYPE html>\n<html lang='en'>\n<head>\n<meta charset='utf-8'>\n<title>" +
           escape(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
}

std::string page_foot(const Report& r) {
    return "<footer>Made by k2780-logstat " + escape(r.version) + " on " + escape(r.date) +
           ".</footer>\n</body>\n</html>\n";
}

} // namespace

std::string html_report(const Report& r) {
    // A single board needs no comparison or section of its own: its name goes into the title and
    // its parts straight under the main heading.
    if (r.boards.size() == 1) {
        const BoardReport& b = r.boards[0];
        std::string out = page_head("K2780 link test report: " + b.name);
        out +=
            "<h1>K2780 link test report" +
            (b.label.empty() ? std::string() : ": " + escape(b.label)) + "</h1>\n<div class=sub>" +
            role_words(b.log.role) + " log " + escape(b.log.name) +
            (b.tx ? ", paired with the transmitter's log " + escape(b.tx->name) : std::string()) +
            "</div>\n";
        return out + board_body(r, b, "h2") + page_foot(r);
    }
    std::string out =
        page_head("K2780 link test report: " + std::to_string(r.boards.size()) + " boards");
    out += "<h1>K2780 link test report: " + std::to_string(r.boards.size()) +
           " boards</h1>\n<div class=sub>made " + escape(r.date) + " by k2780-logstat " +
           escape(r.version) + "</div>\n";
    std::size_t failed = 0;
    for (const BoardReport& b : r.boards) {
        // Adds 1 for each board whose verdict is not passed; the sum is used only when there was a
        // check.
        failed += !b.verdict.passed;
    }
    if (!r.checked()) {
        out += verdict_box(r.limits, {}, "");
    } else {
        // One box for all boards: a single failed board turns it to fail, and the text tells how
        // many of them did. The reasons follow in each board's own box.
        out += std::string("<div class='verdict ") + (failed ? "fail" : "pass") + "'>" +
               (failed ? std::to_string(failed) + " of " + std::to_string(r.boards.size()) +
                             " boards failed the check"
                       : "Every board passed the check") +
               " <span>(" + escape(limits_text(r.limits)) + ")</span></div>\n";
    }
    out += "<h2>Boards compared</h2>\n" + comparison_table(r);
    for (std::size_t i = 0; i < r.boards.size(); i++) {
        const BoardReport& b = r.boards[i];
        // Boards are numbered from 1 in the order of the report, the same order as the rows of the
        // comparison.
        out += "<section class=board>\n<h2 class=board>Board " + std::to_string(i + 1) + ": " +
               escape(b.name) + "</h2>\n" + board_body(r, b, "h3");
        out += "</section>\n";
    }
    return out + page_foot(r);
}

} // namespace logstat
