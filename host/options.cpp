/*
 * Turns one table of options into three things: the parsed arguments of a command line, the help
 * text and the manual's roff entries. All of them cut the table's strings with split: names at a
 * comma and blank, values at a blank, manual text at an empty line. parse_args looks each option
 * up by spelling and, when that fails, asks nearest for a suggestion by edit distance. The two
 * text writers go through the table in its own order, one with wrap, the other with
 * roff_paragraph. Nothing is kept between calls.
 */
#include "host/options.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace k2780host {

namespace {

constexpr std::size_t kHelpColumn = 20; // where the text of an option starts
constexpr std::size_t kHelpWidth = 79;

// Empty text gives one empty part, not none, so a caller that counts parts must test for "" first.
// Two separators in a row give an empty part between them: "a  b" cut at " " is "a", "", "b". sep
// must not be empty, or the search would not advance.
std::vector<std::string> split(std::string_view text, std::string_view sep) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = text.find(sep, at);
        parts.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) {
            return parts;
        }
        at = end + sep.size();
    }
}

std::vector<std::string> spellings(const OptionSpec& o) {
    return split(o.names, ", ");
}

// Levenshtein distance with a single row: after round i, row[j] is the distance from the first i
// characters of a to the first j of b. "--htm" to "--html" is 1.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); j++) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); i++) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); j++) {
            // The old row[j] is needed once more, as the diagonal of the next column, so it is
            // saved before it is overwritten.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The spelling nearest to a mistyped one, or "" when none is near.
std::string nearest(const std::vector<OptionSpec>& table, const std::string& typed) {
    std::string best;
    // One more than the largest distance accepted. "--htm" has 5 characters, so 2 edits pass and 3
    // do not; the allowance grows from 12 characters on, where 12 / 4 gives 3.
    std::size_t best_distance = std::max<std::size_t>(2, typed.size() / 4) + 1;
    for (const OptionSpec& o : table) {
        for (const std::string& s : spellings(o)) {
            const std::size_t d = edit_distance(typed, s);
            // Strictly less, so among equally near spellings the first in the table wins.
            if (d < best_distance) {
                best_distance = d;
                best = s;
            }
        }
    }
    return best;
}

// first_used is the column where the caller's line already stands, indent that of the lines after
// it. The result has no newline at its end.
std::string wrap(const std::string& text, std::size_t indent, std::size_t first_used) {
    std::string out;
    std::size_t used = first_used;
    bool line_empty = true;
    for (const std::string& word : split(text, " ")) {
        if (word.empty()) {
            continue;
        }
        // The 1 is the blank before the word. At column 70 a word of 8 letters still fits (79),
        // one of 9 moves down. A word too long for a whole line is left to overrun, since an empty
        // line is not broken again.
        if (!line_empty && used + 1 + word.size() > kHelpWidth) {
            out += "\n" + std::string(indent, ' ');
            used = indent;
            line_empty = true;
        }
        if (!line_empty) {
            out += ' ';
            used++;
        }
        out += word;
        used += word.size();
        line_empty = false;
    }
    return out;
}

// Text for roff: backslashes and minus signs escaped.
std::string roff_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

// One paragraph for roff: the table's spellings in bold, values in italics,
// a sentence to a line as roff wants it.
std::string roff_paragraph(const std::string& text, const std::vector<std::string>& bold,
                           const std::vector<std::string>& italic) {
    std::string out;
    bool line_start = true;
    for (const std::string& word : split(text, " ")) {
        if (word.empty()) {
            continue;
        }
        // The word within its brackets and punctuation.
        std::size_t b = 0, e = word.size();
        // From "(--json)," this and the next loop leave b at 1 and e before the closing bracket,
        // so the core is "--json". What is cut off is put back around the styled core below.
        while (b < e && std::strchr("(\"`", word[b])) {
            b++;
        }
        while (e > b && std::strchr(".,;:)\"`?!", word[e - 1])) {
            e--;
        }
        if (e >= b + 2 && word.compare(e - 2, 2, "'s") == 0) {
            e -= 2; // --json's
        }
        const std::string core = word.substr(b, e - b);
        std::string shown = roff_escape(core);
        // The lists hold plain spellings, so the unescaped core is compared. A word in both lists
        // comes out bold.
        if (std::find(bold.begin(), bold.end(), core) != bold.end()) {
            shown = "\\fB" + shown + "\\fP";
        } else if (std::find(italic.begin(), italic.end(), core) != italic.end()) {
            shown = "\\fI" + shown + "\\fP";
        }
        std::string piece = roff_escape(word.substr(0, b)) + shown + roff_escape(word.substr(e));
        // roff takes a line that begins with a dot or an apostrophe for a request and would not
        // print it; \& has no width and prevents that.
        if (line_start && (piece[0] == '.' || piece[0] == '\'')) {
            piece = "\\&" + piece;
        }
        if (!line_start) {
            out += ' ';
        }
        out += piece;
        line_start = false;
        const char last = word.back();
        // The word's very last character decides: "done." ends the line, "done.)" does not.
        if ((last == '.' || last == '?' || last == '!') && word.size() > 1) {
            out += '\n';
            line_start = true;
        }
    }
    if (!line_start) {
        out += '\n';
    }
    return out;
}

} // namespace

// Results are appended to *args, which is not cleared, and those found before an error stay in it.
bool parse_args(const std::vector<OptionSpec>& table, int argc, const char* const* argv,
                std::vector<Arg>* args, std::string* error, bool operands_end_options) {
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // options_end comes first, so that after "--" even a second "--" is an operand. The empty
        // string is tested before its first character is looked at.
        if (options_end || a == "-" || a.empty() || a[0] != '-') {
            args->push_back({kOperand, a, "", {}});
            options_end = options_end || operands_end_options;
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        const std::size_t eq = a.find('=');
        // Only spellings with two dashes are cut, at the first equals sign: "--html=a=b" gives the
        // value "a=b", and "--html=" an empty value that still counts as given. "-o=x" is looked
        // up whole.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        const OptionSpec* found = nullptr;
        for (const OptionSpec& o : table) {
            const std::vector<std::string> s = spellings(o);
            if (std::find(s.begin(), s.end(), name) != s.end()) {
                found = &o;
                break;
            }
        }
        if (!found) {
            const std::string near = nearest(table, name);
            *error =
                "unknown option " + name + (near.empty() ? "" : " (did you mean " + near + "?)");
            return false;
        }
        // "FILE" counts 1 and "RX TX" 2. The test for "" is needed because split would give one
        // part for it.
        const std::size_t count = found->value[0] == '\0' ? 0 : split(found->value, " ").size();
        if (count == 0 && inline_value) {
            *error = name + " takes no value";
            return false;
        }
        if (count > 1 && inline_value) {
            *error = name + " takes " + found->value + " as " + std::to_string(count) +
                     " arguments, not after =";
            return false;
        }
        std::vector<std::string> values;
        if (inline_value) {
            values.push_back(value);
        } else if (count > 0) {
            // i + count is the index of the last value. With argc 3 and a two-value option at 1,
            // that is 3, past the end. The values are taken as they stand, even one that begins
            // with a dash.
            if (i + static_cast<int>(count) >= argc) {
                *error = name + " needs " + found->value;
                return false;
            }
            for (std::size_t k = 0; k < count; k++) {
                values.emplace_back(argv[++i]);
            }
        }
        args->push_back({found->id, values.empty() ? "" : values[0], name, values});
    }
    return true;
}

std::string help_options(const std::vector<OptionSpec>& table) {
    std::string out;
    for (const OptionSpec& o : table) {
        std::string lead = std::string("  ") + o.names;
        if (o.value[0] != '\0') {
            lead += std::string(" ") + o.value;
        }
        out += lead;
        // "  -o, --output FILE" is 19 long, and 19 + 2 exceeds 20, so its text starts on a line of
        // its own; a lead of 18 keeps its text beside it.
        if (lead.size() + 2 > kHelpColumn) { // two blanks at least before the text
            out += "\n" + std::string(kHelpColumn, ' ');
        } else {
            out += std::string(kHelpColumn - lead.size(), ' ');
        }
        out += wrap(o.help, kHelpColumn, kHelpColumn) + "\n";
    }
    return out;
}

std::string manual_options(const std::vector<OptionSpec>& table,
                           const std::vector<std::string>& bold_words,
                           const std::vector<std::string>& italic_words) {
    // Both lists are completed before any text is written, so that an option's text can mention
    // one that comes later in the table.
    std::vector<std::string> bold = bold_words, italic = italic_words;
    for (const OptionSpec& o : table) {
        for (const std::string& s : spellings(o)) {
            bold.push_back(s);
        }
        if (o.value[0] != '\0') {
            for (const std::string& v : split(o.value, " ")) {
                italic.push_back(v);
            }
        }
    }
    std::string out;
    for (const OptionSpec& o : table) {
        out += ".TP\n";
        std::string tag;
        for (const std::string& s : spellings(o)) {
            tag += (tag.empty() ? "" : ", ") + ("\\fB" + roff_escape(s) + "\\fP");
        }
        if (o.value[0] != '\0') {
            tag += " \\fI" + roff_escape(o.value) + "\\fP";
        }
        out += tag + "\n" + roff_paragraph(o.help, bold, italic);
        if (o.more[0] != '\0') {
            // .IP starts a new paragraph at the indent that .TP set, which keeps it under its
            // option.
            for (const std::string& p : split(o.more, "\n\n")) {
                out += ".IP\n" + roff_paragraph(p, bold, italic);
            }
        }
    }
    return out;
}

} // namespace k2780host
