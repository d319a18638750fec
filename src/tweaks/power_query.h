#pragma once
// Running powercfg and reading what it prints, on English and Spanish Windows.
//
// Every power setting is an unsigned 32-bit number (percent, seconds, or a choice index). The
// single-value readers collect the "0x" numbers of the lines they accept and give the
// second-to-last one: on powercfg's block for one setting the last two are the current AC and DC
// indexes, so that is the AC index. The readers never fail; they give a value or nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace od::tweaks {

// Identifiers that powercfg takes.
namespace power_ids {
inline constexpr std::string_view scheme_current = "SCHEME_CURRENT";
inline constexpr std::string_view sub_processor = "SUB_PROCESSOR";
inline constexpr std::string_view sub_processor_guid = "54533251-82be-4824-96c1-47b60b740d00";
inline constexpr std::string_view procthrottlemin_guid = "893dee8e-2bef-41e0-89c6-b55d0929964c";
inline constexpr std::string_view procthrottlemax_guid = "bc5038f7-23e0-4960-96da-33abaf5935ec";
inline constexpr std::string_view cpmincores_guid = "0cc5b647-c1df-4637-891a-dec35c318583";
inline constexpr std::string_view cpmaxcores_guid = "ea0653f4-3343-4ad8-b336-41f88a1c43d5";
inline constexpr std::string_view idledisable_guid = "5d76a2ca-e8c0-402f-a133-2158492d58ad";
inline constexpr std::string_view boost_mode_guid = "be337238-0d82-4146-a960-4f3749d470c7";
inline constexpr std::string_view hetero_policy_guid = "93b8b6dc-0698-4d1c-9ee4-0644e900c85d";
inline constexpr std::string_view hetero_short_policy_guid = "bae08b81-2d5e-4688-ad6a-13243356654b";
inline constexpr std::string_view sub_sleep = "SUB_SLEEP";
inline constexpr std::string_view sub_sleep_guid = "238c9fa8-0aad-41ed-83f4-97be242c8f20";
inline constexpr std::string_view standbyidle_guid = "29f6c1db-86da-48c5-9fdb-f2b67b1f44da";
inline constexpr std::string_view sub_usb_guid = "2a737441-1930-4402-8d77-b2bebba308a3";
inline constexpr std::string_view usb_selective_suspend_guid = "48e6b7a6-50f5-4782-a5d4-53bb8f07e226";
inline constexpr std::string_view sub_wireless_guid = "19cbb8fa-5279-450e-9fac-8a3d5fedd0c1";
inline constexpr std::string_view wireless_mode_guid = "12bbebe6-58d6-4636-95bb-3217ef867c1a";
}  // namespace power_ids

// One powercfg run, hidden, with both streams captured as bytes, killed after kToolTimeLimit
// (tweaks/child_limits.h); the runner's error when it could not be started or was killed.
std::expected<platform::ProcessOutput, platform::ProcessError> start_powercfg(platform::ProcessRunner& runner,
                                                                              std::vector<std::string> args);

// The decoded standard output of a run that exited with 0. Otherwise "Unable to run powercfg: "
// and the system's or the runner's time-out text, or "powercfg <first argument>: " and the trimmed standard error, else
// the trimmed standard output, else "Windows rejected the power plan operation": powercfg writes many of its complaints
// to standard output.
std::expected<std::string, std::string> run_powercfg(platform::ProcessRunner& runner, std::vector<std::string> args);

// Lines split at line feeds, a carriage return before the feed removed; a last line without a
// feed counts.
std::vector<std::string_view> output_lines(std::string_view text);
// Pieces between runs of Unicode white space.
std::vector<std::string_view> white_space_pieces(std::string_view text);

// The second-to-last of two or more values, the only one of one, nothing of none.
std::optional<std::uint32_t> select_value(const std::vector<std::uint32_t>& values);

// One line as the filtered reader takes it: nothing for range, alias and description lines
// (their lower-cased form holds a marker), else the hexadecimal number of the text from the
// first "0x" (found in any case, but written "0x"), cut to ten characters, an optional "+".
std::optional<std::uint32_t> filtered_line_value(std::string_view line);
// One line as the strict reader takes it: no markers; from the first "0x", trimmed, at most ten
// characters, at least one digit, every character after "0x" a hexadecimal digit.
std::optional<std::uint32_t> strict_line_value(std::string_view line);
// One line of the USB scan of a whole plan: as strict_line_value, but the first "0x" is looked
// for in any case, so a "0X" before it gives nothing.
std::optional<std::uint32_t> scan_line_value(std::string_view line);

// The readers over a whole output.
std::optional<std::uint32_t> read_filtered_value(std::string_view output);
std::optional<std::uint32_t> read_strict_value(std::string_view output);
// (AC, DC): the last two numbers after "0x" of the output; nothing with fewer than two.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_index_pair(std::string_view output);

// "/q <scheme> <sub> <setting>", filtered reader, whatever the exit code.
std::optional<std::uint32_t> parse_powercfg_query(platform::ProcessRunner& runner, std::string_view scheme,
                                                  std::string_view sub, std::string_view setting);
// The same on the active scheme's processor subgroup, by setting GUID.
std::optional<std::uint32_t> query_processor_setting(platform::ProcessRunner& runner, std::string_view setting_guid);
// "/q SCHEME_CURRENT <sub> <setting>", strict reader, only after exit code 0.
std::optional<std::uint32_t> query_current_setting(platform::ProcessRunner& runner, std::string_view sub,
                                                   std::string_view setting);
// The active scheme found by "/getactivescheme", then its processor setting by alias (filtered
// reader). Nothing without an active scheme, and then "/q" does not run.
std::optional<std::uint32_t> query_active_processor_setting(platform::ProcessRunner& runner, std::string_view alias);
// "/query <scheme> <sub> <setting>" through run_powercfg: the (AC, DC) pair.
std::optional<std::pair<std::uint32_t, std::uint32_t>> query_setting_indexes(platform::ProcessRunner& runner,
                                                                             std::string_view scheme,
                                                                             std::string_view sub,
                                                                             std::string_view setting);

// The first piece of the text that is 36 bytes long with exactly four hyphens: how the active
// scheme is picked out of "/getactivescheme".
std::optional<std::string> first_guid_shaped_piece(std::string_view text);

// Whether the text is a GUID in its 36-character form: hyphens at 8, 13, 18 and 23, hexadecimal
// digits (either case) elsewhere.
bool is_guid_text(std::string_view text);

// The plan GUIDs of a listing, lower-cased, in order, repeats kept. ":", "(" and ")" around a
// piece do not hide it.
std::vector<std::string> extract_plan_guids(std::string_view text);

}  // namespace od::tweaks
