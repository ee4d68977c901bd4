// A program's options as one table: its parser, its --help text and the
// OPTIONS of its manual page are all drawn from the table, so that they
// cannot disagree. A test of each program checks that its manual page holds
// manual_options() of its table (the cross-built packages cannot run the
// program at build time to write it in).
#ifndef K2780_HOST_OPTIONS_H
#define K2780_HOST_OPTIONS_H

#include <string>
#include <vector>

namespace k2780host {

struct OptionSpec {
    int id;            // the program's own code for the option
    const char* names; // every spelling, ", " between them: "-o, --output"
    // What it takes, "FILE", or "" for a flag; "RX TX": two arguments.
    const char* value;
    // What it does, in sentences: the --help text (wrapped) and the manual's.
    // In the manual, the table's spellings are set in bold and its values in
    // italics, as are the words given to manual_options.
    const char* help;
    // More for the manual alone, "" for none; "\n\n" between paragraphs.
    const char* more;
};

// The id of an argument that is not an option (a file name, say).
inline constexpr int kOperand = -1;

struct Arg {
    int id;                          // an OptionSpec's id, or kOperand
    std::string value;               // the option's (first) value, or the operand
    std::string spelled;             // the option as it was written: "-o", "--output"
    std::vector<std::string> values; // every value of the option, in order
};

// Reads argv[1..] against the table, in order: "--name VALUE",
// "--name=VALUE", "-o VALUE"; "-" is an operand and "--" makes every
// argument after it one. With operands_end_options (a program that runs
// another, PROGRAM [ARGUMENT...]) so does the first operand. False with
// *error one line that says what is wrong ("unknown option --htm (did you
// mean --html?)", "--html needs FILE").
bool parse_args(const std::vector<OptionSpec>& table, int argc, const char* const* argv,
                std::vector<Arg>* args, std::string* error, bool operands_end_options = false);

// The lines of --help: "  -o, --output FILE  text wrapped at 79 columns".
std::string help_options(const std::vector<OptionSpec>& table);

// The entries of a manual page section, in roff: ".TP", the spellings and
// value, then the text. bold_words: more words to set in bold (another
// table's spellings, say); italic_words: in italics.
std::string manual_options(const std::vector<OptionSpec>& table,
                           const std::vector<std::string>& bold_words = {},
                           const std::vector<std::string>& italic_words = {});

} // namespace k2780host

#endif
