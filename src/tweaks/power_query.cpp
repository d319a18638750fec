/*
 * Runs powercfg and digs setting values and plan GUIDs out of its text. A query goes through
 * start_powercfg or run_powercfg, its output is decoded, split into lines, and each line gives at
 * most one hexadecimal number; the position of a number among the others then tells which one is
 * the current value. The line readers differ in how strict they are, and the queries differ in
 * whether a non-zero exit code counts as failure, so they are not interchangeable. The splitting
 * functions return views into the caller's text, which must outlive them.
 */
#include "tweaks/power_query.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "tweaks/child_limits.h"
#include "tweaks/oem_output.h"

namespace od::tweaks {
namespace {

// Fragments of the lines that carry no current value: the range, alias, GUID and unit lines of
// English and Spanish output.
constexpr std::array<std::string_view, 9> kRangeMarkers{"possibl", "posibl", "mínimo", "máximo",  "increment",
                                                        "alias",   "guid",   "units",  "unidades"};

// Gives -1 for anything that is not a hex digit; both callers test for a negative result.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::size_t find_0x(std::string_view line, bool any_case) {
    // Comparing i + 1 with the size keeps the look-ahead in bounds and also copes with an empty
    // line, where size() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i] == '0' && (line[i + 1] == 'x' || (any_case && line[i + 1] == 'X'))) return i;
    }
    return std::string_view::npos;
}

// Up to eight digits always fit 32 bits; the ten-character cut keeps them at eight.
std::optional<std::uint32_t> read_hex_digits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int d = hex_digit(c);
        // One bad character rejects the whole number instead of ending it, so "64 x" gives
        // nothing, not 100.
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return value;
}

// The value of a line from its first "0x": trimmed, written "0x", ten characters at most.
std::optional<std::uint32_t> value_from_0x(std::string_view line, bool any_case, bool allow_plus) {
    // With any_case, an "0X" that comes first claims the line and then fails the lower-case check
    // below, so the line has no value. Without it, "0X" is passed over and a later "0x" can still
    // be read.
    const std::size_t at = find_0x(line, any_case);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text::trim(line.substr(at));
    if (!rest.starts_with("0x")) return std::nullopt;
    // The cut drops whatever follows a full-width number: "0x00000064 rest" becomes "0x00000064",
    // which is 100. A shorter number is not protected this way: "0x64 rest" stays whole and is
    // rejected at the blank.
    if (rest.size() > 10) rest = rest.substr(0, 10);
    std::string_view digits = rest.substr(2);
    if (allow_plus && digits.starts_with('+')) digits.remove_prefix(1);
    return read_hex_digits(digits);
}

std::vector<std::string> query_args(std::string_view flag, std::string_view scheme, std::string_view sub,
                                    std::string_view setting) {
    return {std::string(flag), std::string(scheme), std::string(sub), std::string(setting)};
}

std::optional<std::uint32_t> filtered_query(platform::ProcessRunner& runner, std::vector<std::string> args) {
    auto run = start_powercfg(runner, std::move(args));
    // Only a failure to run counts here. The exit code is not looked at, and output without usable
    // lines ends as no value anyway.
    if (!run) return std::nullopt;
    return read_filtered_value(decode_oem_output(run->out));
}

}  // namespace

// The error side means that the tool could not be run. A non-zero exit code comes back as a normal
// output, for the caller to judge.
std::expected<platform::ProcessOutput, platform::ProcessError> start_powercfg(platform::ProcessRunner& runner,
                                                                              std::vector<std::string> args) {
    platform::ProcessRequest request;
    request.program = platform::SystemTool{"powercfg.exe"};
    request.args = std::move(args);
    request.time_limit = kToolTimeLimit;
    return runner.run(request);
}

std::expected<std::string, std::string> run_powercfg(platform::ProcessRunner& runner, std::vector<std::string> args) {
    // Copied before args is moved away below, because the error message names the first argument.
    const std::string first = args.empty() ? std::string() : args.front();
    auto run = start_powercfg(runner, std::move(args));
    if (!run) return std::unexpected("Unable to run powercfg: " + run.error().text());
    std::string out = decode_oem_output(run->out);
    if (run->exit_code == 0) return out;
    const std::string err = decode_oem_output(run->err);
    // The reason is taken from the error stream, then from standard output, then from a fixed
    // sentence, so the message never ends blank. detail only views err and out, which must both
    // live until the message is built.
    std::string_view detail = text::trim(err);
    if (detail.empty()) detail = text::trim(out);
    if (detail.empty()) detail = "Windows rejected the power plan operation";
    return std::unexpected("powercfg " + first + ": " + std::string(detail));
}

std::vector<std::string_view> output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // A last line without a newline ends the loop here. With a final newline the text simply
        // runs empty, so "a\r\nb\n" gives "a" and "b" and no empty third line.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Walks code points rather than bytes, so Unicode blanks separate pieces too and no multi-byte
// character is split. start is the byte offset of the open piece, or npos between pieces, which
// keeps runs of blanks from producing empty ones.
std::vector<std::string_view> white_space_pieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    text::Utf8Decoder decoder(text);
    std::size_t start = std::string_view::npos;
    while (!decoder.done()) {
        const std::size_t at = decoder.position();
        const char32_t c = decoder.next();
        if (text::is_white_space(c)) {
            if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

// powercfg ends a setting with its AC index and then its DC index, so the last but one is the AC
// value: {0, 100, 5, 10} gives 5. A single value is taken as it is.
std::optional<std::uint32_t> select_value(const std::vector<std::uint32_t>& values) {
    if (values.empty()) return std::nullopt;
    if (values.size() == 1) return values.front();
    return values[values.size() - 2];
}

std::optional<std::uint32_t> filtered_line_value(std::string_view line) {
    // Lower-cased only to match the markers, which must therefore be lower case themselves. The
    // number is read from the original line, since the lowered one would turn a rejected "0X" into
    // an accepted "0x".
    const std::string lowered = text::to_lower(line);
    for (std::string_view marker : kRangeMarkers) {
        if (lowered.contains(marker)) return std::nullopt;
    }
    return value_from_0x(line, true, true);
}

// Does no marker filtering, so range lines yield values too; read_strict_value relies on the
// current indexes coming last.
std::optional<std::uint32_t> strict_line_value(std::string_view line) { return value_from_0x(line, false, false); }

std::optional<std::uint32_t> scan_line_value(std::string_view line) { return value_from_0x(line, true, false); }

std::optional<std::uint32_t> read_filtered_value(std::string_view output) {
    std::vector<std::uint32_t> values;
    for (std::string_view line : output_lines(output)) {
        if (auto v = filtered_line_value(line)) values.push_back(*v);
    }
    return select_value(values);
}

std::optional<std::uint32_t> read_strict_value(std::string_view output) {
    std::vector<std::uint32_t> values;
    for (std::string_view line : output_lines(output)) {
        if (auto v = strict_line_value(line)) values.push_back(*v);
    }
    return select_value(values);
}

// Returns the last two numbers in printed order, AC before DC. Unlike select_value it refuses a
// single number, which could not fill both halves.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_index_pair(std::string_view output) {
    std::vector<std::uint32_t> values;
    for (std::string_view line : output_lines(output)) {
        if (auto v = text::parse_hex_after_0x(line)) values.push_back(*v);
    }
    if (values.size() < 2) return std::nullopt;
    return std::pair{values[values.size() - 2], values.back()};
}

std::optional<std::uint32_t> parse_powercfg_query(platform::ProcessRunner& runner, std::string_view scheme,
                                                  std::string_view sub, std::string_view setting) {
    return filtered_query(runner, query_args("/q", scheme, sub, setting));
}

std::optional<std::uint32_t> query_processor_setting(platform::ProcessRunner& runner, std::string_view setting_guid) {
    return parse_powercfg_query(runner, power_ids::scheme_current, power_ids::sub_processor_guid, setting_guid);
}

std::optional<std::uint32_t> query_current_setting(platform::ProcessRunner& runner, std::string_view sub,
                                                   std::string_view setting) {
    auto run = start_powercfg(runner, query_args("/q", power_ids::scheme_current, sub, setting));
    // Stricter than the filtered queries: a non-zero exit code gives no value, even if the output
    // holds numbers.
    if (!run || run->exit_code != 0) return std::nullopt;
    return read_strict_value(decode_oem_output(run->out));
}

// Needs two runs: the first finds the GUID of the active plan, the second queries that plan by
// GUID instead of by SCHEME_CURRENT. The first exit code is not tested; output without a GUID ends
// the query.
std::optional<std::uint32_t> query_active_processor_setting(platform::ProcessRunner& runner, std::string_view alias) {
    auto run = start_powercfg(runner, {"/getactivescheme"});
    if (!run) return std::nullopt;
    auto scheme = first_guid_shaped_piece(decode_oem_output(run->out));
    if (!scheme) return std::nullopt;
    return filtered_query(runner, query_args("/q", *scheme, power_ids::sub_processor, alias));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> query_setting_indexes(platform::ProcessRunner& runner,
                                                                             std::string_view scheme,
                                                                             std::string_view sub,
                                                                             std::string_view setting) {
    auto out = run_powercfg(runner, query_args("/query", scheme, sub, setting));
    // run_powercfg also reports a non-zero exit code as an error; its message is dropped here and
    // the caller sees only a missing value.
    if (!out) return std::nullopt;
    return read_index_pair(*out);
}

std::optional<std::string> first_guid_shaped_piece(std::string_view text) {
    for (std::string_view piece : white_space_pieces(text)) {
        // Tests length and hyphen count only, not digits or hyphen places, and strips no
        // punctuation, so a GUID in parentheses is 38 bytes long and passed over. The result is a
        // copy because the text may be a temporary, as in query_active_processor_setting.
        if (piece.size() == 36 && std::count(piece.begin(), piece.end(), '-') == 4) return std::string(piece);
    }
    return std::nullopt;
}

// Accepts the bare 8-4-4-4-12 form in either case, with hyphens at offsets 8, 13, 18 and 23;
// braces make the text too long.
bool is_guid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : hex_digit(text[i]) < 0) return false;
    }
    return true;
}

// Returns the GUIDs in order of appearance, repeats included. Colons and parentheses are stripped
// from both ends first, so "(GUID)" and "GUID:" forms are found as well.
std::vector<std::string> extract_plan_guids(std::string_view text) {
    std::vector<std::string> guids;
    for (std::string_view piece : white_space_pieces(text)) {
        const auto wrapping = [](char c) { return c == ':' || c == '(' || c == ')'; };
        while (!piece.empty() && wrapping(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && wrapping(piece.back())) piece.remove_suffix(1);
        if (!is_guid_text(piece)) continue;
        std::string guid(piece);
        // Lower-cased so that results can be compared as plain text. ASCII letters are enough,
        // because is_guid_text has let only hex digits and hyphens through.
        for (char& c : guid) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        guids.push_back(std::move(guid));
    }
    return guids;
}

}  // namespace od::tweaks
