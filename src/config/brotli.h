#pragma once
// Unpacking of the brotli streams (RFC 7932) in which the pages are stored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace od::config {

// The unpacked bytes, or nothing when the stream is damaged or truncated.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> packed);

}  // namespace od::config
