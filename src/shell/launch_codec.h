#pragma once
// The bytes in which a second launch travels to the running instance (a Unix-domain socket on
// Linux, a named pipe on Windows): a count, then length-prefixed texts (working folder, then the
// arguments), every number 32-bit little-endian. The reader takes them as hostile: a size or a
// count beyond the limits, a short or an overlong message is refused whole.

#include "shell/desktop.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace od::shell {

// The largest hand-over a running instance reads, and the most texts in one.
inline constexpr std::size_t max_launch_message = 1 << 20;
inline constexpr std::uint32_t max_launch_texts = 4096;

std::string encode_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_launch(std::string_view bytes);

}  // namespace od::shell
