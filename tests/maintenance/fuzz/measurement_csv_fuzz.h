#pragma once
// The checks that every input of the table reader's fuzz target must pass: the first byte picks
// the table kind, the delimiter and the decimal separator, the rest is the table. Any bytes give
// rows or an error text; rows always have unique keys and figures in range. A broken promise
// aborts, which both the libFuzzer run and the corpus replay report.

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "maintenance/measurement_csv.h"

namespace od::fuzz {

inline void require(bool condition) {
    if (!condition) std::abort();
}

inline void exercise_measurement_csv(std::string_view bytes) {
    if (bytes.empty()) return;
    const unsigned char choice = static_cast<unsigned char>(bytes[0]);
    const auto table = (choice & 1) != 0 ? maintenance::CsvTable::disk : maintenance::CsvTable::cpu;
    constexpr char kDelimiters[] = {',', ';', '\t'};
    const char delimiter = kDelimiters[(choice >> 1) % 3];
    const char separator = (choice & 0x10) != 0 ? ',' : '.';
    const std::string_view text = bytes.substr(1);

    const auto read = maintenance::parse_measurement_csv(text, delimiter, separator, table);
    if (!read) {
        require(!read.error().empty());
        return;
    }
    require(!read->rows.empty());
    std::unordered_set<std::string> keys;
    for (const auto& row : read->rows) {
        require(keys.insert(row.key).second);
        require(row.key.ends_with("|" + std::to_string(row.pid)));
        require(!row.image_name.empty());
        if (table == maintenance::CsvTable::cpu) {
            require(row.cpu_ms.has_value() && !row.disk_bytes.has_value());
            require(std::isfinite(*row.cpu_ms) && *row.cpu_ms >= 0 && *row.cpu_ms <= 9007199254740991.0);
        } else {
            require(row.disk_bytes.has_value() && !row.cpu_ms.has_value());
            require(*row.disk_bytes <= 9007199254740991ull);
        }
    }
}

}  // namespace od::fuzz
