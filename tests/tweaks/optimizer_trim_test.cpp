/*
 * Checks how parse_ntfs_trim_enabled reads DisableDeleteNotify reports, with one test per table
 * row. The setting is inverted: 0 on the NTFS line means TRIM is enabled, so such rows expect
 * true. Text without an NTFS line, or with a value that cannot be read as a whole word, expects
 * false instead of an error.
 */
#include <gtest/gtest.h>

#include "tweaks/optimizer.h"

namespace od::tweaks {
namespace {

struct TrimCase {
    // Becomes the last part of the test's name, so it must be unique within the table and use just
    // letters, digits and underscores.
    const char* name;
    const char* output;
    bool enabled;
};

class TrimParser : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimParser, ReadsTheFirstNtfsLine) { EXPECT_EQ(parse_ntfs_trim_enabled(GetParam().output), GetParam().enabled); }

INSTANTIATE_TEST_SUITE_P(
    Outputs, TrimParser,
    testing::Values(TrimCase{"allowed", "NTFS DisableDeleteNotify = 0  (Allowed)\r\n", true},
                    TrimCase{"disabled", "NTFS DisableDeleteNotify = 1  (Disabled)\r\n", false},
                    TrimCase{"refs_only", "ReFS DisableDeleteNotify = 0  (Allowed)\r\n", false},
                    TrimCase{"both_ntfs_first",
                             "NTFS DisableDeleteNotify = 0  (Allowed)\r\nReFS DisableDeleteNotify = 1\r\n", true},
                    TrimCase{"refs_then_ntfs", "ReFS DisableDeleteNotify = 0\r\nNTFS DisableDeleteNotify = 1\r\n",
                             false},
                    TrimCase{"first_ntfs_without_equals",
                             "NTFS DisableDeleteNotify is not set\nNTFS DisableDeleteNotify = 0\n", false},
                    TrimCase{"lower_case_word", "ntfs DisableDeleteNotify = 0\n", true},
                    TrimCase{"leading_blanks", "   NTFS DisableDeleteNotify = 0\n", true},
                    TrimCase{"ntfs_inside_a_word", "NTFSX DisableDeleteNotify = 0\n", false},
                    TrimCase{"longer_value", "NTFS DisableDeleteNotify = 01\n", false},
                    TrimCase{"value_glued_to_text", "NTFS DisableDeleteNotify = 0(Allowed)\n", false},
                    TrimCase{"nothing_after_equals", "NTFS DisableDeleteNotify =\n", false},
                    TrimCase{"no_blank_after_equals", "NTFS DisableDeleteNotify =0\n", true},
                    TrimCase{"tab_separated", "NTFS\tDisableDeleteNotify\t=\t0\n", true},
                    TrimCase{"spanish", "NTFS DisableDeleteNotify = 0  (Deshabilitado)\r\n", true},
                    TrimCase{"no_break_space_before_value", "NTFS DisableDeleteNotify =\u00a00\n", true},
                    TrimCase{"empty", "", false}),
    [](const testing::TestParamInfo<TrimCase>& info) { return info.param.name; });

}  // namespace
}  // namespace od::tweaks
