#include "maintenance/measurement_csv.h"

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_set>

#include "base/text.h"

namespace od::maintenance {

namespace {

using Fail = std::unexpected<std::string>;

// The split table: every kept row's cells in one flat list, so a large table costs one
// allocation per long cell rather than one vector per row.
struct SplitTable {
    std::vector<std::string> cells;
    std::vector<std::size_t> row_starts;  // index of each kept row's first cell
    std::size_t row_count() const { return row_starts.size(); }
    std::size_t row_size(std::size_t r) const {
        return (r + 1 < row_starts.size() ? row_starts[r + 1] : cells.size()) - row_starts[r];
    }
    const std::string& cell(std::size_t r, std::size_t c) const { return cells[row_starts[r] + c]; }
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::expected<SplitTable, std::string> split(std::string_view text, char delimiter) {
    enum class State { outside, inside, after_quote };
    SplitTable table;
    std::string field;
    std::size_t row_start = 0;  // index in cells of the current row's first cell
    bool row_has_text = false;
    State state = State::outside;

    auto end_field = [&]() -> bool {
        const std::string_view trimmed = text::trim(field);
        if (!trimmed.empty()) row_has_text = true;
        table.cells.emplace_back(trimmed);
        field.clear();
        return table.cells.size() - row_start <= kMaxCsvFields;
    };
    auto end_row = [&]() {
        if (row_has_text) {
            table.row_starts.push_back(row_start);
        } else {
            table.cells.resize(row_start);
        }
        row_start = table.cells.size();
        row_has_text = false;
    };
    auto add = [&](char b) -> bool {
        field.push_back(b);
        return field.size() <= kMaxCsvFieldBytes;
    };
    // A header and the most data rows that a table may hold.
    auto line_break = [&]() -> std::expected<void, std::string> {
        if (!end_field()) return Fail("CSV has too many columns");
        end_row();
        if (table.row_count() >= kMaxCsvDataRows + 2)
            return Fail("CSV exceeds 20,000 rows; export process totals only");
        return {};
    };

    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char b = text[i];
        switch (state) {
            case State::outside:
                if (b == delimiter) {
                    if (!end_field()) return Fail("CSV has too many columns");
                } else if (b == '\n' || b == '\r') {
                    if (b == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
                    if (auto ok = line_break(); !ok) return Fail(ok.error());
                } else if (b == '"') {
                    if (!field.empty()) return Fail("Unexpected quote in CSV");
                    state = State::inside;
                } else if (!add(b)) {
                    return Fail("CSV field is too long");
                }
                break;
            case State::inside:
                if (b == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        if (!add('"')) return Fail("CSV field is too long");
                        ++i;
                    } else {
                        state = State::after_quote;
                    }
                } else if (!add(b)) {
                    return Fail("CSV field is too long");
                }
                break;
            case State::after_quote:
                if (b == ' ') break;
                if (b == '"') return Fail("Unexpected quote in CSV");
                if (b == delimiter) {
                    if (!end_field()) return Fail("CSV has too many columns");
                    state = State::outside;
                } else if (b == '\n' || b == '\r') {
                    if (b == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
                    if (auto ok = line_break(); !ok) return Fail(ok.error());
                    state = State::outside;
                } else {
                    return Fail("Unexpected characters after a quoted CSV field");
                }
                break;
        }
        ++i;
    }
    if (state == State::inside) return Fail("CSV contains an unterminated quoted field");
    if (auto ok = line_break(); !ok) return Fail(ok.error());
    return table;
}

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool ends_with_exe(std::string_view s) {
    if (s.size() < 4) return false;
    return text::equals_ascii_ignore_case(s.substr(s.size() - 4), ".exe");
}

std::string replace_no_break_spaces(std::string_view cell) {
    std::string out;
    out.reserve(cell.size());
    for (std::size_t i = 0; i < cell.size(); ++i) {
        if (cell.compare(i, 2, "\xC2\xA0") == 0) {
            out.push_back(' ');
            i += 1;
        } else if (cell.compare(i, 3, "\xE2\x80\xAF") == 0) {
            out.push_back(' ');
            i += 2;
        } else {
            out.push_back(cell[i]);
        }
    }
    return out;
}

std::vector<std::string_view> split_at(std::string_view s, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(s.substr(start));
            return pieces;
        }
        pieces.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

constexpr double kMaxExactInteger = 9007199254740991.0;

std::expected<double, std::string> read_number(std::string_view cell, char decimal_separator) {
    const char group = decimal_separator == '.' ? ',' : '.';
    const std::string spaced = replace_no_break_spaces(cell);
    const auto pieces = split_at(spaced, decimal_separator);
    if (pieces.size() > 2 || pieces[0].empty()) return Fail("Invalid numeric value: " + std::string(cell));
    const std::string_view integer = pieces[0];
    const bool has_space = integer.find(' ') != std::string_view::npos;
    if (has_space && integer.find(group) != std::string_view::npos) {
        return Fail("Mixed thousands separators are not accepted");
    }
    const auto groups = split_at(integer, has_space ? ' ' : group);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::string_view digits = groups[g];
        bool ok = !digits.empty() && all_digits(digits);
        if (ok && groups.size() > 1) ok = g == 0 ? digits.size() <= 3 : digits.size() == 3;
        if (!ok) return Fail("Invalid grouping in numeric value: " + std::string(cell));
    }
    std::string number;
    number.reserve(spaced.size());
    for (const auto digits : groups) number += digits;
    bool integer_is_zero = number.find_first_not_of('0') == std::string::npos;
    if (pieces.size() == 2) {
        if (pieces[1].empty() || !all_digits(pieces[1])) return Fail("Invalid decimal digits");
        number.push_back('.');
        number += pieces[1];
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Too large is out of range; too small to tell from zero reads as zero.
        if (!integer_is_zero) return Fail("Measurement is outside the supported numeric range");
        value = 0;
    } else if (ec != std::errc{} || end != number.data() + number.size()) {
        return Fail("Invalid numeric value");
    }
    if (!std::isfinite(value) || value < 0 || value > kMaxExactInteger) {
        return Fail("Measurement is outside the supported numeric range");
    }
    return value;
}

std::string decimal(std::uint64_t v) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, end);
}

const char* column_message(CsvTable table) {
    return table == CsvTable::cpu
               ? "CPU CSV must have exactly one New Process/Process column and CPU Usage (ms) [Sum] from CPU Usage "
                 "(Precise)"
               : "Disk CSV must have exactly one Process column and Size [Sum] in bytes from Disk Usage; "
                 "percentages/rates are not accepted";
}

}  // namespace

std::string strip_whitespace(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    text::Utf8Decoder decoder(input);
    while (!decoder.done()) {
        const std::size_t start = decoder.position();
        const char32_t c = decoder.next();
        if (!text::is_white_space(c)) out.append(input.substr(start, decoder.position() - start));
    }
    return out;
}

std::string normalize_csv_header(std::string_view cell) {
    std::string lowered = text::to_lower(cell);
    std::string without;
    without.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size();) {
        if (lowered.compare(i, 5, "[sum]") == 0) {
            i += 5;
        } else {
            without.push_back(lowered[i++]);
        }
    }
    return strip_whitespace(without);
}

std::optional<ProcessLabel> match_process_label(std::string_view cell) {
    // "(" digits ")" at the very end.
    if (cell.size() < 3 || cell.back() != ')') return std::nullopt;
    std::size_t open = cell.size() - 1;
    while (open > 0 && cell[open - 1] >= '0' && cell[open - 1] <= '9') --open;
    const std::size_t digits_start = open;
    if (digits_start == cell.size() - 1 || open == 0 || cell[open - 1] != '(') return std::nullopt;
    const std::size_t paren = open - 1;

    // The image ends where the white space before "(" begins: a greedy image text can end only
    // there, since a white-space character cannot end ".exe".
    std::size_t run_start = std::string_view::npos;
    bool line_feed_before_run = false;
    bool line_feed_seen = false;
    text::Utf8Decoder decoder(cell.substr(0, paren));
    while (!decoder.done()) {
        const std::size_t at = decoder.position();
        const char32_t c = decoder.next();
        if (text::is_white_space(c)) {
            if (run_start == std::string_view::npos) {
                run_start = at;
                line_feed_before_run = line_feed_seen;
            }
        } else {
            run_start = std::string_view::npos;
        }
        if (c == U'\n') line_feed_seen = true;
    }
    if (run_start == std::string_view::npos || line_feed_before_run) return std::nullopt;
    const std::string_view image = cell.substr(0, run_start);
    // ".exe" with at least one character before it.
    if (image.size() < 5 || !ends_with_exe(image)) return std::nullopt;
    return ProcessLabel{image, cell.substr(digits_start, cell.size() - 1 - digits_start)};
}

std::expected<CsvRows, std::string> parse_measurement_csv(std::string_view text, char delimiter, char decimal_separator,
                                                          CsvTable table) {
    if (text.empty() || text.size() > kMaxCsvBytes || text.find('\0') != std::string_view::npos) {
        return Fail("CSV must contain UTF-8 text and be at most 4 MiB");
    }
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());

    auto split_table = split(text, delimiter);
    if (!split_table) return Fail(split_table.error());
    const SplitTable& t = *split_table;
    if (t.row_count() < 2) return Fail("CSV needs a header and at least one process row");

    const std::size_t columns = t.row_size(0);
    std::size_t process_matches = 0, value_matches = 0, process_column = 0, value_column = 0;
    for (std::size_t c = 0; c < columns; ++c) {
        const std::string name = normalize_csv_header(t.cell(0, c));
        const bool is_process = name == "process" || (table == CsvTable::cpu && name == "newprocess");
        const bool is_value = table == CsvTable::cpu ? name == "cpuusage(ms)"
                                                     : (name == "size" || name == "size(bytes)" || name == "size(b)");
        if (is_process) {
            ++process_matches;
            process_column = c;
        }
        if (is_value) {
            ++value_matches;
            value_column = c;
        }
    }
    if (process_matches != 1 || value_matches != 1) return Fail(column_message(table));

    CsvRows result;
    result.rows.reserve(t.row_count() - 1);
    std::unordered_set<std::string> keys;
    keys.reserve(t.row_count());
    for (std::size_t r = 1; r < t.row_count(); ++r) {
        if (t.row_size(r) != columns) {
            return Fail("CSV row " + decimal(r + 1) + " has a different column count");
        }
        const std::string& cell = t.cell(r, process_column);
        const auto label = match_process_label(cell);
        if (!label) {
            ++result.skipped;
            continue;
        }
        MeasuredProcess row;
        const std::string_view image = text::trim(label->image);
        const std::size_t slash = image.find_last_of("\\/");
        row.image_name = std::string(slash == std::string_view::npos ? image : image.substr(slash + 1));
        if (slash != std::string_view::npos) row.image_path = std::string(image);

        std::uint64_t pid = 0;
        for (char d : label->pid_digits) {
            pid = pid * 10 + static_cast<std::uint64_t>(d - '0');
            if (pid > 0xFFFFFFFFull) return Fail("Invalid process ID");
        }
        row.pid = static_cast<std::uint32_t>(pid);
        row.key = text::to_lower(row.image_name);
        row.key.push_back('|');
        row.key += decimal(pid);
        if (!keys.insert(row.key).second) {
            return Fail("Duplicate process " + cell +
                        ": export one summed row per process, without child/thread rows or subtotals");
        }

        const auto value = read_number(t.cell(r, value_column), decimal_separator);
        if (!value) return Fail(value.error());
        if (table == CsvTable::disk) {
            if (std::floor(*value) != *value)
                return Fail("Disk Size must be an integer number of bytes, not rounded KB/MB");
            row.disk_bytes = static_cast<std::uint64_t>(*value);
        } else {
            row.cpu_ms = *value;
        }
        row.process = cell;
        result.rows.push_back(std::move(row));
    }
    if (result.rows.empty()) {
        return Fail("No executable process rows found. Keep process labels including their PID in parentheses.");
    }
    return result;
}

}  // namespace od::maintenance
