#pragma once
// The console dashboard: one sensor record as a full screen of ANSI-coloured text, redrawn in
// place after every sample.

#include <cstdint>
#include <string>
#include <string_view>

#include "sidecar/src/record.h"

namespace od::kelvix {

// The whole screen, starting with the clear-screen and cursor-home sequences.
std::string render_dashboard(const SensorSnapshot& snapshot);

// Decimal units: 512B, 12KB, 345MB, 1.5GB, 2.00TB.
std::string format_bytes(std::uint64_t bytes);
// Bytes per second: "  -" for none, then B, K (no decimals) and M (one decimal).
std::string format_rate(std::uint64_t bytes_per_second);
// A text of more than `max_chars` characters cut to max_chars-1 of them and "…"; characters are
// Unicode scalar values, never split.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace od::kelvix
