#pragma once
// The English Windows message of a code, for targets without FormatMessageW (and for tests).

#include <cstdint>
#include <optional>
#include <string_view>

namespace od::platform {

std::optional<std::string_view> english_windows_message(std::uint32_t code);

}  // namespace od::platform
