#include "maintenance/measurement_csv.h"

#include <charconv>
#include <deque>
#include <cmath>
#include <string>

#include "base/text.h"

namespace od::maintenance {

namespace {

using Fail = std::unexpected<std::string>;

// The split table: every kept row's cells in one flat list of views into the text (or, for a
// quoted cell with doubled quotes, into an owned copy), so the split allocates per row at most.
struct SplitTable {
    std::vector<std::string_view> cells;
    std::vector<std::size_t> row_starts;  // index of each kept row's first cell
    std::deque<std::string> owned;        // unescaped quoted cells
    std::size_t row_count() const { return row_starts.size(); }
    std::size_t row_size(std::size_t r) const {
        return (r + 1 < row_starts.size() ? row_starts[r + 1] : cells.size()) - row_starts[r];
    }
    std::string_view cell(std::size_t r, std::size_t c) const { return cells[row_starts[r] + c]; }
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool ascii_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// Unicode trimming, with a quick answer for the usual cell that starts and ends with a visible
// ASCII character.
std::string_view trim_cell(std::string_view cell) {
    if (cell.empty()) return cell;
    const auto first = static_cast<unsigned char>(cell.front()), last = static_cast<unsigned char>(cell.back());
    if (first < 0x80 && last < 0x80 && !ascii_space(first) && !ascii_space(last)) return cell;
    return text::trim(cell);
}

// The three-state split (outside quotes, inside quotes, after a closing quote), taken a run of
// ordinary bytes at a time. Checks fire in text order, as a byte-by-byte walk would meet them.
std::expected<SplitTable, std::string> split(std::string_view text, char delimiter) {
    SplitTable table;
    // About one cell per 24 bytes in the exports seen so far; a guess that saves most regrowth.
    table.cells.reserve(text.size() / 24 + 16);
    std::size_t row_start = 0;  // index in cells of the current row's first cell
    bool row_has_text = false;

    auto end_field = [&](std::string_view raw) -> bool {
        const std::string_view trimmed = trim_cell(raw);
        if (!trimmed.empty()) row_has_text = true;
        table.cells.push_back(trimmed);
        return table.cells.size() - row_start <= kMaxCsvFields;
    };
    auto line_break = [&]() -> std::expected<void, std::string> {
        if (row_has_text) {
            table.row_starts.push_back(row_start);
        } else {
            table.cells.resize(row_start);
        }
        row_start = table.cells.size();
        row_has_text = false;
        // A header and the most data rows that a table may hold.
        if (table.row_count() >= kMaxCsvDataRows + 2)
            return Fail("CSV exceeds 20,000 rows; export process totals only");
        return {};
    };
    auto is_special = [delimiter](char b) { return b == delimiter || b == '"' || b == '\n' || b == '\r'; };

    const std::size_t n = text.size();
    std::size_t i = 0;
    for (;;) {
        // Outside quotes, at the start of a field.
        const std::size_t start = i;
        while (i < n && !is_special(text[i])) ++i;
        if (i - start > kMaxCsvFieldBytes) return Fail("CSV field is too long");
        std::string_view field = text.substr(start, i - start);
        if (i < n && text[i] == '"') {
            if (i > start) return Fail("Unexpected quote in CSV");
            // Inside quotes: runs up to the next quote; a doubled quote is one quote.
            ++i;
            std::string* buffer = nullptr;
            std::size_t run = i;
            std::size_t length = 0;
            for (;;) {
                const std::size_t quote = text.find('"', i);
                const std::size_t stop = quote == std::string_view::npos ? n : quote;
                length += stop - i;
                if (length > kMaxCsvFieldBytes) return Fail("CSV field is too long");
                if (quote == std::string_view::npos) return Fail("CSV contains an unterminated quoted field");
                if (quote + 1 < n && text[quote + 1] == '"') {
                    if (buffer == nullptr) buffer = &table.owned.emplace_back();
                    buffer->append(text.substr(run, quote + 1 - run));
                    length += 1;
                    if (length > kMaxCsvFieldBytes) return Fail("CSV field is too long");
                    i = quote + 2;
                    run = i;
                    continue;
                }
                if (buffer != nullptr) {
                    buffer->append(text.substr(run, quote - run));
                    field = *buffer;
                } else {
                    field = text.substr(run, quote - run);
                }
                i = quote + 1;
                break;
            }
            // After the closing quote: spaces only, up to a delimiter or a line break.
            while (i < n && text[i] == ' ') ++i;
            if (i < n && text[i] == '"') return Fail("Unexpected quote in CSV");
            if (i < n && text[i] != delimiter && text[i] != '\n' && text[i] != '\r') {
                return Fail("Unexpected characters after a quoted CSV field");
            }
        }
        if (!end_field(field)) return Fail("CSV has too many columns");
        if (i >= n) break;
        const char b = text[i++];
        if (b == delimiter) continue;
        if (b == '\r' && i < n && text[i] == '\n') ++i;
        if (auto ok = line_break(); !ok) return Fail(ok.error());
    }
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

constexpr double kMaxExactInteger = 9007199254740991.0;

std::expected<double, std::string> read_number(std::string_view cell, char decimal_separator) {
    const char group = decimal_separator == '.' ? ',' : '.';
    std::string spaced_copy;
    std::string_view spaced = cell;
    if (cell.find_first_of("\xC2\xE2") != std::string_view::npos) {
        spaced_copy = replace_no_break_spaces(cell);
        spaced = spaced_copy;
    }
    const std::size_t mark = spaced.find(decimal_separator);
    const std::string_view integer = spaced.substr(0, mark);
    std::optional<std::string_view> fraction;
    if (mark != std::string_view::npos) fraction = spaced.substr(mark + 1);
    if ((fraction && fraction->find(decimal_separator) != std::string_view::npos) || integer.empty()) {
        return Fail("Invalid numeric value: " + std::string(cell));
    }
    const bool has_space = integer.find(' ') != std::string_view::npos;
    if (has_space && integer.find(group) != std::string_view::npos) {
        return Fail("Mixed thousands separators are not accepted");
    }
    const char separator = has_space ? ' ' : group;
    const bool grouped = integer.find(separator) != std::string_view::npos;
    std::string number;
    number.reserve(spaced.size());
    for (std::size_t start = 0, index = 0;; ++index) {
        const std::size_t at = integer.find(separator, start);
        const std::string_view digits = integer.substr(start, at == std::string_view::npos ? at : at - start);
        bool ok = !digits.empty() && all_digits(digits);
        if (ok && grouped) ok = index == 0 ? digits.size() <= 3 : digits.size() == 3;
        if (!ok) return Fail("Invalid grouping in numeric value: " + std::string(cell));
        number += digits;
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    const bool integer_is_zero = number.find_first_not_of('0') == std::string::npos;
    if (fraction) {
        if (fraction->empty() || !all_digits(*fraction)) return Fail("Invalid decimal digits");
        number.push_back('.');
        number += *fraction;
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

// Full Unicode lower-casing; image names are nearly always ASCII, which needs no tables.
std::string lower_name(std::string_view name) {
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return text::to_lower(name);
    }
    return text::ascii_lower(name);
}

// The keys seen so far: open addressing over a power-of-two table at most half full, so a large
// table costs one allocation and no division per key.
class KeySet {
public:
    explicit KeySet(std::size_t expected) {
        std::size_t size = 16;
        while (size < expected * 2) size *= 2;
        slots_.resize(size);
    }
    // False when the key was there already.
    bool insert(std::string_view key) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
            if (slots_[i].data() == nullptr) {
                slots_[i] = key;
                return true;
            }
            if (slots_[i] == key) return false;
        }
    }

private:
    std::vector<std::string_view> slots_;
};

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
    // there, since a white-space character cannot end ".exe". Walk back over that run.
    std::size_t run_start = paren;
    while (run_start > 0) {
        std::size_t lead = run_start - 1;
        const auto last = static_cast<unsigned char>(cell[lead]);
        char32_t c = last;
        if (last >= 0x80) {
            while (lead > 0 && run_start - lead < 4 && (static_cast<unsigned char>(cell[lead]) & 0xC0) == 0x80) --lead;
            text::Utf8Decoder decoder(cell.substr(lead, run_start - lead));
            c = decoder.next();
            if (decoder.position() != run_start - lead) break;  // not one whole character
        }
        if (!text::is_white_space(c)) break;
        run_start = lead;
    }
    if (run_start == paren) return std::nullopt;
    for (std::size_t i = 0; i < run_start; ++i) {
        if (cell[i] == '\n') return std::nullopt;
    }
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
    // Views of the keys in result.rows, whose storage is reserved up front and never moves.
    KeySet keys(t.row_count());
    for (std::size_t r = 1; r < t.row_count(); ++r) {
        if (t.row_size(r) != columns) {
            return Fail("CSV row " + decimal(r + 1) + " has a different column count");
        }
        const std::string_view cell = t.cell(r, process_column);
        const auto label = match_process_label(cell);
        if (!label) {
            ++result.skipped;
            continue;
        }
        MeasuredProcess row;
        const std::string_view image = trim_cell(label->image);
        const std::size_t slash = image.find_last_of("\\/");
        row.image_name = std::string(slash == std::string_view::npos ? image : image.substr(slash + 1));
        if (slash != std::string_view::npos) row.image_path = std::string(image);

        std::uint64_t pid = 0;
        for (char d : label->pid_digits) {
            pid = pid * 10 + static_cast<std::uint64_t>(d - '0');
            if (pid > 0xFFFFFFFFull) return Fail("Invalid process ID");
        }
        row.pid = static_cast<std::uint32_t>(pid);
        row.key = lower_name(row.image_name);
        row.key.push_back('|');
        row.key += decimal(pid);
        result.rows.push_back(std::move(row));
        MeasuredProcess& kept = result.rows.back();
        if (!keys.insert(kept.key)) {
            return Fail("Duplicate process " + std::string(cell) +
                        ": export one summed row per process, without child/thread rows or subtotals");
        }

        const auto value = read_number(t.cell(r, value_column), decimal_separator);
        if (!value) return Fail(value.error());
        if (table == CsvTable::disk) {
            if (std::floor(*value) != *value)
                return Fail("Disk Size must be an integer number of bytes, not rounded KB/MB");
            kept.disk_bytes = static_cast<std::uint64_t>(*value);
        } else {
            kept.cpu_ms = *value;
        }
        kept.process = std::string(cell);
    }
    if (result.rows.empty()) {
        return Fail("No executable process rows found. Keep process labels including their PID in parentheses.");
    }
    return result;
}

}  // namespace od::maintenance
