#include "sidecar/src/command_line.h"

#include <algorithm>
#include <charconv>

namespace od::kelvix {

std::optional<std::uint64_t> parse_interval_value(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;  // too large
    return value;
}

Settings parse_command_line(std::span<const std::string> args) {
    Settings settings;
    settings.json = std::ranges::find(args, "--json") != args.end();
    settings.once = std::ranges::find(args, "--once") != args.end();
    std::uint64_t interval = kDefaultIntervalMs;
    const auto flag = std::ranges::find(args, "--interval");
    if (flag != args.end() && std::next(flag) != args.end()) {
        interval = parse_interval_value(*std::next(flag)).value_or(kDefaultIntervalMs);
    }
    settings.interval_ms = std::max(interval, kMinimumIntervalMs);
    return settings;
}

}  // namespace od::kelvix
