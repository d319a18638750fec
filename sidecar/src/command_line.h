#pragma once
// The command line of kelvix: "--json", "--once" and "--interval <milliseconds>". Nothing on it
// is ever an error; what is not understood is ignored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace od::kelvix {

inline constexpr std::uint64_t kDefaultIntervalMs = 1000;
inline constexpr std::uint64_t kMinimumIntervalMs = 50;

struct Settings {
    bool json = false;
    bool once = false;
    std::uint64_t interval_ms = kDefaultIntervalMs;

    bool operator==(const Settings&) const = default;
};

// An optional single "+", then one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_interval_value(std::string_view text);

// `args` includes the program's own name as its first element.
Settings parse_command_line(std::span<const std::string> args);

}  // namespace od::kelvix
