// The option tables: the parser, the --help lines and the manual's entries.
#include <gtest/gtest.h>

#include "host/options.h"

namespace {

using k2780host::Arg;
using k2780host::kOperand;
using k2780host::OptionSpec;

// The ids follow the order of the rows in kTable, and the manual test picks its rows by position:
// kTable[1] is Output and kTable[3] is Pair.
enum { Json, Output, Max, Pair };

// The rows differ in what they exercise: no value, a short and a long spelling with one value, a
// long spelling alone, and two values. Only Output has a longer text, and its help text names
// another option, for the manual's markup.
const std::vector<OptionSpec> kTable = {
    {Json, "--json", "", "Print JSON.", ""},
    {Output, "-o, --output", "FILE", "Write to FILE, not to --json's place.",
     "More. Two sentences.\n\nA second paragraph."},
    {Max, "--max-per", "X", "At most X.", ""},
    {Pair, "--pair", "RX TX", "RX receives from TX.", ""},
};

// Flattens a parse into one string, so that a row can state order, spelling and values together.
// An option becomes its spelling, "=" and its values joined by commas; an operand stands in
// brackets. For --pair a b c that gives "--pair=a,b [c]". A refusal gives "error: " and the
// parser's message.
std::string parsed(std::vector<const char*> words, bool operands_end_options = false) {
    // The parser takes an argv, whose first word is the program's name; it must not turn up among
    // the operands.
    words.insert(words.begin(), "prog");
    std::vector<Arg> args;
    std::string error;
    if (!k2780host::parse_args(kTable, static_cast<int>(words.size()), words.data(), &args, &error,
                               operands_end_options)) {
        return "error: " + error;
    }
    std::string out;
    for (const Arg& a : args) {
        std::string values;
        for (const std::string& v : a.values) {
            values += (values.empty() ? "" : ",") + v;
        }
        // The spelling is the one the user typed, so -o and --output stay distinct here although
        // they share an id.
        out += (out.empty() ? "" : " ") +
               (a.id == kOperand ? "[" + a.value + "]" : a.spelled + "=" + values);
    }
    return out;
}

} // namespace

TEST(Options, ParsedAgainstTheTable) {
    struct Case {
        std::vector<const char*> words;
        const char* expected;
    };
    const Case cases[] = {
        {{"--json", "a.log", "-", "b.log"}, "--json= [a.log] [-] [b.log]"},
        {{"-o", "s.txt", "--output", "t.txt", "--output=u.txt"},
         "-o=s.txt --output=t.txt --output=u.txt"},
        {{"--max-per", "--json"}, "--max-per=--json"}, // a value is taken as it is
        {{"--", "--json", "-o"}, "[--json] [-o]"},
        {{"--output="}, "--output="},
        {{"--jsn"}, "error: unknown option --jsn (did you mean --json?)"},
        {{"--max-pre", "1"}, "error: unknown option --max-pre (did you mean --max-per?)"},
        {{"--verbose"}, "error: unknown option --verbose"},
        {{"-x"}, "error: unknown option -x (did you mean -o?)"},
        {{"a.log", "-o"}, "error: -o needs FILE"},
        {{"--json=yes"}, "error: --json takes no value"},
        {{"--pair", "a", "b", "c"}, "--pair=a,b [c]"},
        {{"--pair", "a"}, "error: --pair needs RX TX"},
        {{"--pair=a", "b"}, "error: --pair takes RX TX as 2 arguments, not after ="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parsed(c.words), c.expected);
    }
}

// A program that runs another: what follows the program is the program's.
TEST(Options, TheFirstOperandCanEndTheOptions) {
    // --frob is in no table and would be an error before prog2; after it, even the known --json
    // and -o come back as operands.
    EXPECT_EQ(parsed({"--json", "prog2", "--json", "-o", "--frob"}, true),
              "--json= [prog2] [--json] [-o] [--frob]");
    EXPECT_EQ(parsed({"-o", "f", "--", "--json"}, true), "-o=f [--json]");
    EXPECT_EQ(parsed({"--frob", "prog2"}, true), "error: unknown option --frob");
    // Without the flag an operand ends nothing, and the same unknown option is refused.
    EXPECT_EQ(parsed({"prog2", "--frob"}), "error: unknown option --frob");
}

TEST(Options, HelpLinesWrapBesideTheirOption) {
    const std::vector<OptionSpec> table = {
        {0, "--long-option-name", "VALUE",
         "A text long enough to need a second line when it is wrapped at seventy-nine "
         "columns.",
         "not in the help"},
        {1, "-q", "", "Quiet.", ""},
    };
    // The first option is too long for the column and gets a line of its own. The text starts
    // after 20 columns and its first line holds 59 characters, which makes exactly 79; the next
    // word would pass the limit.
    EXPECT_EQ(k2780host::help_options(table),
              "  --long-option-name VALUE\n"
              "                    A text long enough to need a second line when it is wrapped\n"
              "                    at seventy-nine columns.\n"
              "  -q                Quiet.\n");
}

// Every hyphen of an option is escaped, and the names within the text are marked up like those in
// the heading. Each sentence starts a new line, as roff expects, and a blank line in the longer
// text becomes .IP.
TEST(Options, ManualEntriesInRoff) {
    EXPECT_EQ(k2780host::manual_options({kTable[1]}, {"--json"}, {"PAGE"}),
              ".TP\n"
              "\\fB\\-o\\fP, \\fB\\-\\-output\\fP \\fIFILE\\fP\n"
              "Write to \\fIFILE\\fP, not to \\fB\\-\\-json\\fP's place.\n"
              ".IP\n"
              "More.\n"
              "Two sentences.\n"
              ".IP\n"
              "A second paragraph.\n");
    // With two values the heading sets "RX TX" as one italic span, but the text must have each
    // name marked on its own.
    EXPECT_EQ(k2780host::manual_options({kTable[3]}), ".TP\n"
                                                      "\\fB\\-\\-pair\\fP \\fIRX TX\\fP\n"
                                                      "\\fIRX\\fP receives from \\fITX\\fP.\n");
}
