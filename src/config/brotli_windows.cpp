#include "config/brotli.h"

namespace od::config {

// The Windows program carries no brotli decoder: its browser view gets the stored streams as they
// are, marked "Content-Encoding: br", and unpacks them itself (Packing::as_stored). Anything that
// asks to unpack here gets what a damaged stream gets.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t>) { return std::nullopt; }

}  // namespace od::config
