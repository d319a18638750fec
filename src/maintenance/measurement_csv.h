#pragma once
// The reader of one exported per-process table (CPU time or disk bytes) of a boot trace. It reads
// memory only and depends on nothing but the text helpers, so the fuzz target builds it alone.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace od::maintenance {

enum class CsvTable { cpu, disk };

// One process row of a table, or of the joined preview.
struct MeasuredProcess {
    std::string key;      // lower-cased image name, "|", the process id in decimal
    std::string process;  // the process cell as exported, trimmed
    std::string image_name;
    std::optional<std::string> image_path;  // present when the image text holds a slash
    std::uint32_t pid = 0;
    std::optional<double> cpu_ms;
    std::optional<std::uint64_t> disk_bytes;
    friend bool operator==(const MeasuredProcess&, const MeasuredProcess&) = default;
};

struct CsvRows {
    std::vector<MeasuredProcess> rows;
    std::uint64_t skipped = 0;  // rows whose process cell is not an executable with a process id
};

inline constexpr std::size_t kMaxCsvBytes = 4194304;
inline constexpr std::size_t kMaxCsvFieldBytes = 4096;
inline constexpr std::size_t kMaxCsvFields = 128;
inline constexpr std::size_t kMaxCsvDataRows = 20000;

// The whole table or one error text; never a partial result.
std::expected<CsvRows, std::string> parse_measurement_csv(std::string_view text, char delimiter, char decimal_separator,
                                                          CsvTable table);

// Lower-cased, every "[sum]" removed, then every white-space character removed.
std::string normalize_csv_header(std::string_view cell);

// The text without any character of the Unicode White_Space property.
std::string strip_whitespace(std::string_view text);

// A cell that names an executable process: "<image ending in .exe><white space>(<digits>)". The
// image text holds no line feed. Gives the image text and the digits.
struct ProcessLabel {
    std::string_view image;
    std::string_view pid_digits;
};
std::optional<ProcessLabel> match_process_label(std::string_view cell);

}  // namespace od::maintenance
