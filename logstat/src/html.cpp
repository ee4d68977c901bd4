#include "html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace logstat {

namespace {

// The charts' colours; the page test looks for them in the screenshot.
constexpr const char* kPerColour = "#1f6fb4";
constexpr const char* kBerColour = "#e8730c";
constexpr const char* kPositionColour = "#7b3fa6";
constexpr const char* kReadOkColour = "#2a9d3a";
constexpr const char* kLostColour = "#c62828";

constexpr int kChartWidth = 860;
constexpr int kChartHeight = 210;
constexpr int kLeft = 78, kRight = 16, kTop = 28, kBottom = 40;

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string num(double v) {
    return fmt("%.0f", v);
}

std::string sci(double v) {
    return v == 0 ? "0" : fmt("%.2e", v);
}

std::string rate_cell(uint64_t k, uint64_t n) {
    if (n == 0) {
        return "<td>-</td><td>-</td>";
    }
    const Interval i = wilson95(k, n);
    return "<td class=num>" + fmt("%.3e", static_cast<double>(k) / n) + "</td><td class=num>[" +
           fmt("%.3e", i.lo) + ", " + fmt("%.3e", i.hi) + "]</td>";
}

// A round value at or above v for the top of an axis.
double nice_top(double v) {
    if (v <= 0) {
        return 1;
    }
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (m * p >= v) {
            return m * p;
        }
    }
    return 10 * p;
}

std::string axis_label(double v, bool scientific) {
    return scientific ? sci(v) : (v >= 1000 || v == std::floor(v) ? num(v) : fmt("%.2f", v));
}

// Packet numbers and bit positions are whole: a tick between two is given as
// the nearer one. Short time axes keep their fractions.
std::string x_tick_label(double v, double x_max) {
    return x_max >= 10 ? num(std::round(v)) : axis_label(v, false);
}

// A bar chart of values over an x range [0, x_max); NaN leaves a gap.
std::string bar_chart(const std::string& title, const std::vector<double>& values, double x_max,
                      const std::string& x_label, const char* colour, bool scientific_y,
                      const std::string& note) {
    const int pw = kChartWidth - kLeft - kRight, ph = kChartHeight - kTop - kBottom;
    double top = 0;
    for (double v : values) {
        if (!std::isnan(v)) {
            top = std::max(top, v);
        }
    }
    top = nice_top(top);
    std::string s = "<svg xmlns='http://www.w3.org/2000/svg' width='" +
                    std::to_string(kChartWidth) + "' height='" + std::to_string(kChartHeight) +
                    "' viewBox='0 0 " + std::to_string(kChartWidth) + " " +
                    std::to_string(kChartHeight) + "' role='img'>\n";
    s += "<text x='" + std::to_string(kLeft) + "' y='17' class='ct'>" + escape(title) + "</text>\n";
    if (!note.empty()) {
        s += "<text x='" + std::to_string(kChartWidth - kRight) +
             "' y='17' class='cn' text-anchor='end'>" + escape(note) + "</text>\n";
    }
    s += "<rect x='" + std::to_string(kLeft) + "' y='" + std::to_string(kTop) + "' width='" +
         std::to_string(pw) + "' height='" + std::to_string(ph) + "' class='plot'/>\n";
    for (int t = 0; t <= 4; t++) {
        const double y = kTop + ph - ph * t / 4.0;
        s += "<line x1='" + std::to_string(kLeft) + "' x2='" + std::to_string(kLeft + pw) +
             "' y1='" + num(y) + "' y2='" + num(y) + "' class='grid'/>\n";
        s += "<text x='" + std::to_string(kLeft - 6) + "' y='" + num(y + 4) +
             "' class='tick' text-anchor='end'>" + axis_label(top * t / 4, scientific_y) +
             "</text>\n";
    }
    for (int t = 0; t <= 4; t++) {
        const double x = kLeft + pw * t / 4.0;
        s += "<text x='" + num(x) + "' y='" + std::to_string(kTop + ph + 16) +
             "' class='tick' text-anchor='middle'>" + x_tick_label(x_max * t / 4, x_max) +
             "</text>\n";
    }
    s += "<text x='" + std::to_string(kLeft + pw / 2) + "' y='" + std::to_string(kChartHeight - 6) +
         "' class='tick' text-anchor='middle'>" + escape(x_label) + "</text>\n";
    if (!values.empty()) {
        const double bw = static_cast<double>(pw) / values.size();
        s += "<g fill='" + std::string(colour) + "'>";
        for (std::size_t i = 0; i < values.size(); i++) {
            if (std::isnan(values[i]) || values[i] <= 0) {
                continue;
            }
            const double h = std::max(1.0, ph * values[i] / top);
            s += "<rect x='" + fmt("%.2f", kLeft + i * bw) + "' y='" + fmt("%.2f", kTop + ph - h) +
                 "' width='" + fmt("%.2f", std::max(bw - 0.3, 0.8)) + "' height='" +
                 fmt("%.2f", h) + "'/>";
        }
        s += "</g>\n";
    }
    return s + "</svg>\n";
}

std::string over_time_charts(const Timeline& t) {
    const bool timed = t.timed();
    std::vector<Bin> bins = t.bins();
    double width = t.width();
    if (timed && width > 0 && t.duration() > width * bins.size()) {
        // Bins up to the end of reading, the last ones empty; wider ones
        // when the run went on long after its last packet.
        std::size_t group = 1;
        while (t.duration() / (width * group) > Timeline::kMaxBins) {
            group *= 2;
        }
        std::vector<Bin> merged(
            static_cast<std::size_t>(std::ceil(t.duration() / (width * group))));
        for (std::size_t i = 0; i < bins.size(); i++) {
            Bin& m = merged[std::min(i / group, merged.size() - 1)];
            m.packets += bins[i].packets;
            m.packets_with_errors += bins[i].packets_with_errors;
            m.bit_errors += bins[i].bit_errors;
        }
        bins = merged;
        width *= group;
    }
    std::vector<double> per, ber;
    for (const Bin& b : bins) {
        per.push_back(b.packets ? static_cast<double>(b.packets_with_errors) / b.packets : NAN);
        ber.push_back(b.packets ? static_cast<double>(b.bit_errors) / (b.packets * kPayloadBits)
                                : NAN);
    }
    const double x_max = width * bins.size();
    const std::string x = timed ? "seconds from the start of reading" : "packet number";
    const std::string w =
        timed ? "windows of " + fmt("%g", width) + " s" : "windows of " + num(width) + " packets";
    return bar_chart("PER over " + std::string(timed ? "time" : "packet number"), per, x_max, x,
                     kPerColour, true, w) +
           bar_chart("BER over " + std::string(timed ? "time" : "packet number"), ber, x_max, x,
                     kBerColour, true, w);
}

std::string positions_chart(const Summary& s) {
    std::vector<double> v(s.error_positions.begin(), s.error_positions.end());
    uint64_t total = 0;
    for (uint64_t p : s.error_positions) {
        total += p;
    }
    return bar_chart("Error positions across the 512 payload bits (bit 0: MSB of byte 0)", v,
                     kPayloadBits, "payload bit", kPositionColour, false,
                     std::to_string(total) + " wrong bits");
}

std::string losses_chart(const Pairing& p) {
    const int pw = kChartWidth - kLeft - kRight;
    const double sent = p.sent ? static_cast<double>(p.sent) : 1;
    const uint64_t ok = p.read - std::min(p.read, p.wrong);
    struct Part {
        const char* name;
        uint64_t n;
        const char* colour;
    };
    const Part parts[] = {{"read without error", std::min(ok, p.sent), kReadOkColour},
                          {"read with errors", std::min(p.wrong, p.sent), kBerColour},
                          {"lost", p.lost, kLostColour}};
    std::string s = "<svg xmlns='http://www.w3.org/2000/svg' width='" +
                    std::to_string(kChartWidth) + "' height='120' viewBox='0 0 " +
                    std::to_string(kChartWidth) + " 120' role='img'>\n";
    s += "<text x='" + std::to_string(kLeft) + "' y='17' class='ct'>Packets sent: read or lost (" +
         std::to_string(p.sent) + " sent)</text>\n";
    double x = kLeft;
    for (const Part& part : parts) {
        // A part too small to see still gets a sliver.
        double w = part.n ? std::max(3.0, pw * part.n / sent) : 0;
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
    for (const Part& part : parts) {
        s += "<rect x='" + num(lx) + "' y='88' width='12' height='12' fill='" + part.colour +
             "'/><text x='" + num(lx + 18) + "' y='99' class='tick'>" + part.name + ": " +
             std::to_string(part.n) + " (" + fmt("%.2f", 100.0 * part.n / sent) + "%)</text>\n";
        lx += 250;
    }
    return s + "</svg>\n";
}

std::string header_table(const HtmlInput& in) {
    const Summary& s = *in.log;
    auto row = [](const std::string& k, const std::string& v) {
        return "<tr><th>" + k + "</th><td>" + v + "</td></tr>\n";
    };
    const char* role = s.role == Role::Rx   ? "receiver"
                       : s.role == Role::Tx ? "transmitter"
                                            : "unknown";
    std::string out = "<table class=head>\n";
    out += row("Date", escape(in.info.date));
    out += row("Log file", "<code>" + escape(in.log_name) + "</code> (" + std::to_string(s.lines) +
                               " lines, " + std::to_string(s.bytes) + " bytes)");
    if (in.tx) {
        out += row("Transmitter's log", "<code>" + escape(in.tx_name) + "</code> (" +
                                            std::to_string(in.tx->lines) + " lines, state " +
                                            to_string(in.tx->state) + ")");
    }
    out += row("logstat", "k2780-logstat " + escape(in.info.version));
    out += row("Role", role);
    std::string ends = std::to_string(s.bringups) + " (" + std::to_string(s.bringups_ok) +
                       " ok), resets detected: " + std::to_string(s.resets) + "<ul>";
    for (const std::string& e : bringup_ends(s, 12)) {
        ends += "<li>" + escape(e) + "</li>";
    }
    out += row("Bring-ups", ends + "</ul>");
    std::string state = to_string(s.state);
    if (!s.state_detail.empty()) {
        state += " (" + s.state_detail + ")";
    }
    out += row("End of the log", escape(state));
    if (in.info.timeline && in.info.timeline->timed()) {
        const Timeline& t = *in.info.timeline;
        std::string d = fmt("%.1f", t.duration()) + " s";
        if (t.duration() > 0) {
            d += ", " + fmt("%.1f", s.packets / t.duration()) + " packets/s";
        }
        out += row("Duration", d + " (time of arrival of each packet)");
    }
    return out + "</table>\n";
}

std::string figures_table(const HtmlInput& in) {
    const Summary& s = *in.log;
    std::string out = "<table class=fig>\n<tr><th>Figure</th><th>Count</th><th>Rate</th>"
                      "<th>95% interval (Wilson)</th></tr>\n";
    if (s.role == Role::Tx) {
        out += "<tr><td>Packets sent</td><td class=num>" + std::to_string(s.tx_sent) +
               "</td><td></td><td></td></tr>\n";
        return out + "</table>\n";
    }
    out += "<tr><td>Packets read</td><td class=num>" + std::to_string(s.packets) +
           "</td><td></td><td></td></tr>\n";
    out += "<tr><td>PER over packets read</td><td class=num>" +
           std::to_string(s.packets_with_errors) + " wrong</td>" +
           rate_cell(s.packets_with_errors, s.packets) + "</tr>\n";
    out += "<tr><td>BER over bits read</td><td class=num>" + std::to_string(s.bit_errors) + " of " +
           std::to_string(s.packets * kPayloadBits) + "</td>" +
           rate_cell(s.bit_errors, s.packets * kPayloadBits) + "</tr>\n";
    if (in.pairing) {
        const Pairing& p = *in.pairing;
        out += "<tr><td>Packets sent</td><td class=num>" + std::to_string(p.sent) +
               "</td><td></td><td></td></tr>\n";
        out += "<tr><td>Lost (sent, never read)</td><td class=num>" + std::to_string(p.lost) +
               "</td>" + rate_cell(p.lost, p.sent) + "</tr>\n";
        out += "<tr class=key><td>PER over packets sent (wrong or lost)</td><td class=num>" +
               std::to_string(p.bad()) + "</td>" + rate_cell(p.bad(), p.sent) + "</tr>\n";
    }
    out += "</table>\n";
    if (in.pairing) {
        out += "<p class=note>The pairing assumes the receiver was started before the "
               "transmitter and stopped after it.";
        if (in.pairing->more_read_than_sent) {
            out += " <b>The receiver read more packets than the transmitter sent: the logs are "
                   "not of the same run, or the transmitter's log is cut short.</b>";
        }
        out += "</p>\n";
    }
    return out;
}

std::string verdict(const HtmlInput& in) {
    if (!in.limits.any()) {
        return "";
    }
    std::string out = in.failures.empty() ? "<div class='verdict pass'>Check passed"
                                          : "<div class='verdict fail'>Check failed";
    out += " <span>(" + escape(limits_text(in.limits)) + ")</span>";
    if (!in.failures.empty()) {
        out += "<ul>";
        for (const std::string& f : in.failures) {
            out += "<li>" + escape(f) + "</li>";
        }
        out += "</ul>";
    }
    return out + "</div>\n";
}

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
td.num{text-align:right;font-variant-numeric:tabular-nums}
tr.key td{font-weight:bold}
.note{font-size:12px;color:#5b6670}
.verdict{padding:8px 12px;border-radius:4px;font-weight:bold;margin:12px 0}
.verdict span{font-weight:normal}.verdict ul{margin:4px 0 0;font-weight:normal}
.pass{background:#e3f4e5;border:1px solid #2a9d3a}.fail{background:#fbe4e4;border:1px solid #c62828}
svg{display:block;margin:6px 0 10px}
svg .ct{font-size:13px;font-weight:bold;fill:#1d2329}svg .cn{font-size:11px;fill:#5b6670}
svg .tick{font-size:11px;fill:#3d464f}svg .plot{fill:#fafbfc;stroke:#9aa4ad}
svg .grid{stroke:#e3e7eb}svg .frame{fill:none;stroke:#5b6670}
footer{margin-top:28px;font-size:11px;color:#8a949d}
)";

} // namespace

std::string html_report(const HtmlInput& in) {
    const Summary& s = *in.log;
    const char* role = s.role == Role::Rx   ? "receiver"
                       : s.role == Role::Tx ? "transmitter"
                                            : "unknown role";
    std::string out = "<!DOCTYPE html>\n<html lang='en'>\n<head>\n<meta charset='utf-8'>\n"
                      "<title>K2780 link test report: " +
                      escape(in.log_name) + "</title>\n<style>" + kStyle +
                      "</style>\n</head>\n<body>\n";
    out += "<h1>K2780 link test report</h1>\n<div class=sub>" + std::string(role) + " log " +
           escape(in.log_name) +
           (in.tx ? ", paired with the transmitter's log " + escape(in.tx_name) : std::string()) +
           "</div>\n";
    out += header_table(in);
    out += verdict(in);
    out += "<h2>Figures</h2>\n" + figures_table(in);
    if (in.pairing) {
        out += "<h2>Losses</h2>\n" + losses_chart(*in.pairing);
    }
    if (s.role != Role::Tx) {
        if (in.info.timeline) {
            out += "<h2>Error rates over " +
                   std::string(in.info.timeline->timed() ? "time" : "packet number") + "</h2>\n";
            if (!in.info.timeline->timed()) {
                out += "<p class=note>The log has no time base (it was not read live), so the "
                       "rates are drawn over packet number.</p>\n";
            }
            out += over_time_charts(*in.info.timeline);
        }
        out += "<h2>Where the errors fell</h2>\n" + positions_chart(s);
    }
    out += "<footer>Made by k2780-logstat " + escape(in.info.version) + " on " +
           escape(in.info.date) + ".</footer>\n</body>\n</html>\n";
    return out;
}

} // namespace logstat
