// The command line's tables and what is drawn from them.
#include <gtest/gtest.h>

#include "cli.h"
#include "host/temp_dir.h"

// Makes the option and check entries from their tables and looks for them word for word in the
// help text and in the manual page's matching section.
TEST(OptionTable, HelpAndManualPageHoldItsEntries) {
    const std::string help = logstat::usage_text();
    const std::string manual = k2780host::read_file(LOGSTAT_MANUAL);
    for (bool checks : {false, true}) {
        const auto& table = checks ? logstat::check_table() : logstat::option_table();
        EXPECT_NE(help.find(k2780host::help_options(table)), std::string::npos);
        const std::string entries = logstat::manual_entries(checks);
        const std::size_t section = manual.find(checks ? ".SH CHECKS\n" : ".SH OPTIONS\n");
        ASSERT_NE(section, std::string::npos);
        const std::size_t at = manual.find(entries, section);
        // The entries must start before the next section heading. In a last section that find
        // gives npos, which exceeds any real position.
        EXPECT_TRUE(at != std::string::npos && manual.find(".SH ", section + 1) > at)
            << "packaging/man/k2780-logstat.1.in should hold, under "
            << (checks ? "CHECKS" : "OPTIONS") << ":\n"
            << entries;
    }
}
