/*
 * Turns a Report into one JUnit XML string. Each board becomes a list of cases: its logs are
 * judged first, then each limit of its verdict, and the cases are written out as elements while
 * they are counted. The opening tags carry those counts, so they are put together after the cases.
 * Cases hold plain text; markup is escaped only when a case is written, so text escaped earlier
 * would come out escaped twice.
 */
#include "junit.h"
#include "markup.h"

#include <cstdio>

#include "report.h"

namespace logstat {

namespace {

// The length of the UTF-8 sequence at s[i] when it is one XML may hold
// (no surrogate, no U+FFFE or U+FFFF, nothing past U+10FFFF, no overlong
// form), else 0.
std::size_t xml_char(const std::string& s, std::size_t i) {
    // Plain char may be signed, and a byte such as 0xE2 would then be negative and pass the test
    // for ASCII below.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) {
        return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    }
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // A continuation byte cannot start a sequence. The size test comes before the loop, so a
    // sequence cut off by the end of the string is refused without reading past it.
    if (n == 0 || i + n > s.size()) {
        return 0;
    }
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. E2 82 AC gives 2, then 0x82, then 0x20AC.
    unsigned long cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; k++) {
        if ((at(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = cp << 6 | (at(i + k) & 0x3F);
    }
    // Indexed by n, the smallest code point that needs n bytes. C0 80 decodes to 0, below 0x80,
    // and is refused as overlong.
    static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
        cp == 0xFFFF) {
        return 0;
    }
    return n;
}

// An attribute's value keeps its line breaks and tabs as references.
std::string attr(const std::string& s) {
    std::string out;
    // Escaping comes first: done after this loop, it would turn the & of these references into an
    // entity. An XML parser reads a raw line break or tab in an attribute as a space.
    for (char c : xml_text(s)) {
        out += c == '\n' ? "&#10;" : c == '\r' ? "&#13;" : c == '\t' ? "&#9;" : std::string(1, c);
    }
    return out;
}

std::string number(const char* f, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// "2026-12-22 15:04:05 UTC" as the timestamp attribute has it (UTC, no
// zone); empty when the date is not in that form.
std::string timestamp(const std::string& date) {
    // The size is tested first because compare() throws when its start, 19, lies past the end of
    // the string.
    if (date.size() != 23 || date.compare(19, 4, " UTC") != 0) {
        return "";
    }
    return date.substr(0, 10) + "T" + date.substr(11, 8);
}

struct Case {
    std::string name;
    enum class Result { Passed, Failed, Skipped } result = Result::Passed;
    std::string type;    // of the failure
    std::string message; // of a failure or a skip
    std::string details; // the failure's text
    std::string out;     // system-out
};

// The logs of a board a check cannot pass, each with the diagnosis of its
// last bring-up.
struct Unfit {
    std::vector<std::string> lines;
    std::string diagnosis;
};

// The transmitter's log, when there is one, comes before the board's own. No lines in the result
// means that no log was found unfit.
Unfit unfit_of(const BoardReport& b) {
    std::vector<const LogReport*> logs;
    if (b.tx) {
        logs.push_back(&*b.tx);
    }
    logs.push_back(&b.log);
    Unfit u;
    for (const LogReport* l : logs) {
        // The list holds one log, so the first line returned is about that log. A log without any
        // bring-up adds just this line to the diagnosis.
        const std::vector<std::string> lines = unfit_logs({{l->name, l->summary}});
        if (lines.empty()) {
            continue;
        }
        u.lines.push_back(lines[0]);
        u.diagnosis += lines[0] + "\n";
        if (!l->bringups.empty()) {
            const BringUpReport& last = l->bringups.back();
            u.diagnosis += "  " + last.title + " (lines " +
                           std::to_string(last.bringup->first_line) + "-" +
                           std::to_string(last.bringup->last_line) + "): " + last.outcome + "\n";
            if (!last.hint.empty()) {
                u.diagnosis += "  hint: " + last.hint + "\n";
            }
        }
    }
    return u;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += (out.empty() ? "" : "; ") + l;
    }
    return out;
}

// The figures a limit is checked on, as one line.
std::string figures_text(const BoardReport& b, const LimitCheck& c) {
    const Figures& f = b.figures;
    switch (c.kind) {
    case LimitKind::MaxPer:
        // An unknown rate gives an empty text, which limit_case() takes as no figures to show.
        if (!b.per.known()) {
            return "";
        }
        return "PER " + rate_with_interval(b.per) + ": " + std::to_string(f.wrong) +
               (b.pairing ? " wrong or not read" : " wrong") + " of " + std::to_string(f.packets) +
               " " + f.packets_what;
    case LimitKind::MaxBer:
        if (!b.ber.known()) {
            return "";
        }
        return "BER " + rate_with_interval(b.ber) + ": " + std::to_string(f.bit_errors) +
               " wrong bits of " + std::to_string(f.bits) + " bits read";
    case LimitKind::MinPackets:
        return std::string(f.packets_what) + ": " + std::to_string(f.packets);
    }
    return "";
}

// A limit that is met keeps its figures as the case's output; one that is not met moves them into
// the failure's text and adds what is still needed to show it.
Case limit_case(const BoardReport& b, const LimitCheck& c) {
    Case k;
    const bool min = c.kind == LimitKind::MinPackets;
    k.name = std::string(c.option) + " " + (min ? std::to_string(c.min) : number("%g", c.max));
    const std::string figures = figures_text(b, c);
    k.out = figures.empty() ? "" : figures + "\n";
    if (c.met) {
        return k;
    }
    k.result = Case::Result::Failed;
    k.type = "limit";
    k.message = c.text;
    k.details = k.out;
    k.out.clear(); // the failure's text has the figures
    if (!min) {
        k.details += "limit: " + k.name +
                     ", met when the upper bound of the rate's 95% interval is within it\n";
    }
    if (c.more_known) {
        k.details += "packets needed: " + std::to_string(c.more_packets) + " more" +
                     (min ? "" : " without error");
        // fresh is read only when trials_needed() has returned true. The test of min comes first,
        // as a packet minimum has no rate to work with.
        uint64_t fresh = 0;
        if (!min &&
            trials_needed(0, c.max, c.kind == LimitKind::MaxBer ? kPayloadBits : 1, fresh)) {
            k.details += " (a run without error needs " + std::to_string(fresh) + ")";
        }
        k.details += "\n";
    } else if (c.measured) {
        k.details += "packets needed: no number of packets can show it\n";
    }
    return k;
}

// An unchecked board gives exactly one skipped case. A checked one gives the bring-up case,
// present even when the logs are fit, and one per limit: three cases for two limits. The board's
// summary goes into the first case only, so it is not repeated.
std::vector<Case> board_cases(const BoardReport& b, const Report& r) {
    const Unfit unfit = unfit_of(b);
    const std::string summary = board_text(b, r);
    std::vector<Case> cases;
    if (!b.verdict.checked) {
        Case k;
        k.name = "check";
        k.result = Case::Result::Skipped;
        k.message = "no limits given (--max-per, --max-ber, --min-packets): the board is not "
                    "checked";
        if (!unfit.lines.empty()) {
            k.message += "; " + joined(unfit.lines);
        }
        k.out = summary;
        cases.push_back(k);
        return cases;
    }
    Case logs;
    logs.name = "bring-up";
    logs.out = summary;
    if (!unfit.lines.empty()) {
        logs.result = Case::Result::Failed;
        logs.type = "bring-up";
        logs.message = joined(unfit.lines);
        logs.details = unfit.diagnosis;
    }
    cases.push_back(logs);
    for (const LimitCheck& c : b.verdict.limits) {
        cases.push_back(limit_case(b, c));
    }
    return cases;
}

// The failure or skip is written before system-out, the order JUnit schemas expect. A passed case
// has neither, and empty output leaves system-out away.
std::string case_xml(const Case& k, const std::string& classname) {
    std::string out = "    <testcase classname=\"" + attr(classname) + "\" name=\"" + attr(k.name) +
                      "\" time=\"0\">\n";
    if (k.result == Case::Result::Failed) {
        out += "      <failure type=\"" + attr(k.type) + "\" message=\"" + attr(k.message) + "\">" +
               xml_text(k.details) + "</failure>\n";
    } else if (k.result == Case::Result::Skipped) {
        out += "      <skipped message=\"" + attr(k.message) + "\"/>\n";
    }
    if (!k.out.empty()) {
        out += "      <system-out>" + xml_text(k.out) + "</system-out>\n";
    }
    return out + "    </testcase>\n";
}

} // namespace

std::string xml_text(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = xml_char(s, i);
        if (n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i]));
            out += buf;
            // Only the refused byte is consumed, so reading resumes at the next one. E2 82 at the
            // end of the string becomes \xE2\x82, one escape per byte.
            i++;
            continue;
        }
        const char* entity = markup_entity(s[i]);
        if (entity != nullptr) {
            out += entity;
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

std::string junit_report(const Report& r) {
    std::size_t tests = 0, failures = 0, skipped = 0;
    double seconds = 0;
    std::string cases;
    for (const BoardReport& b : r.boards) {
        for (const Case& k : board_cases(b, r)) {
            tests++;
            failures += k.result == Case::Result::Failed ? 1 : 0;
            skipped += k.result == Case::Result::Skipped ? 1 : 0;
            cases += case_xml(k, b.name);
        }
        // The run's time is the longest duration among the timed logs, not their sum: logs of 12 s
        // and 15 s give 15.000. Without a timed log it stays 0.
        for (const LogReport* l : {&b.log, b.tx ? &*b.tx : nullptr}) {
            if (l && l->time.timed && l->time.duration > seconds) {
                seconds = l->time.duration;
            }
        }
    }
    // Both the outer element and its single suite take this same string, so their totals cannot
    // differ.
    const std::string counts = " tests=\"" + std::to_string(tests) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
                               std::to_string(skipped) + "\" time=\"" + number("%.3f", seconds) +
                               "\"";
    const std::string when = timestamp(r.date);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites name=\"k2780-logstat\"" + counts + ">\n";
    out += "  <testsuite name=\"K2780 link test\"" + counts +
           (when.empty() ? "" : " timestamp=\"" + when + "\"") + ">\n";
    out += "    <properties>\n";
    out += "      <property name=\"k2780-logstat\" value=\"" + attr(r.version) + "\"/>\n";
    out += "      <property name=\"limits\" value=\"" +
           attr(r.checked() ? limits_text(r.limits) : "none") + "\"/>\n";
    out += "    </properties>\n";
    return out + cases + "  </testsuite>\n</testsuites>\n";
}

} // namespace logstat
