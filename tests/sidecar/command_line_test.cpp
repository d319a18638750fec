/*
 * Checks how command-line words become a `Settings` value, and how the text after `--interval` is
 * turned into a number. The table drives `parse_command_line` end to end, with its defaults and
 * lower limit, while the last test calls `parse_interval_value` directly to show what it returns
 * before that limit applies.
 */
#include "sidecar/src/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace od::kelvix {
namespace {

struct Case {
    std::vector<std::string> args;  // after the program name
    // The fields are, in order, the `--json` flag, the `--once` flag and the interval, so `{false,
    // true, 200}` is a single run without JSON at 200.
    Settings expected;
};

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, ReadsSettings) {
    // The parser expects the program name as the first element, so each case is appended behind
    // one.
    std::vector<std::string> args{"kelvix.exe"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    EXPECT_EQ(parse_command_line(args), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        Case{{}, {false, false, 1000}}, Case{{"--json"}, {true, false, 1000}},
        Case{{"--once", "--json"}, {true, true, 1000}}, Case{{"--json", "--interval", "1500"}, {true, false, 1500}},
        // Spelling is exact.
        Case{{"--JSON", "--json=1", "-json", "--Once"}, {false, false, 1000}},
        // Never below 50.
        Case{{"--interval", "0"}, {false, false, 50}}, Case{{"--interval", "49"}, {false, false, 50}},
        Case{{"--interval", "50"}, {false, false, 50}}, Case{{"--interval", "+250"}, {false, false, 250}},
        Case{{"--interval", "18446744073709551615"}, {false, false, 18446744073709551615ULL}},
        // Anything but an optional "+" and digits gives the default.
        Case{{"--interval", "18446744073709551616"}, {false, false, 1000}},
        Case{{"--interval", "1e3"}, {false, false, 1000}}, Case{{"--interval", "-5"}, {false, false, 1000}},
        Case{{"--interval", "5ms"}, {false, false, 1000}}, Case{{"--interval", "+"}, {false, false, 1000}},
        Case{{"--interval", "-"}, {false, false, 1000}}, Case{{"--interval", ""}, {false, false, 1000}},
        Case{{"--interval", " 300"}, {false, false, 1000}}, Case{{"--interval", "++300"}, {false, false, 1000}},
        Case{{"--interval", "٣٠٠"}, {false, false, 1000}}, Case{{"--interval"}, {false, false, 1000}},
        // Only the first "--interval" counts, even when its value is bad.
        Case{{"--interval", "300", "--interval", "2000"}, {false, false, 300}},
        Case{{"--interval", "x", "--interval", "2000"}, {false, false, 1000}},
        // A value that is also a flag counts as both.
        Case{{"--interval", "--json"}, {true, false, 1000}},
        Case{{"--interval", "200", "--once", "stray", "--verbose"}, {false, true, 200}}));

// The value parser itself has no minimum: "+0" gives 0 here, while `--interval 0` in the table
// gives 50, so the limit belongs to the caller.
TEST(IntervalValue, LeadingZerosAreDigits) {
    EXPECT_EQ(parse_interval_value("000120"), 120u);
    EXPECT_EQ(parse_interval_value("+0"), 0u);
}

}  // namespace
}  // namespace od::kelvix
