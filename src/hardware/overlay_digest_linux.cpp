/*
 * Computes the SHA-256 of the given bytes through the program's config code.
 */
#include "config/sha256.h"
#include "hardware/overlay_worker.h"

namespace od::hardware {

std::expected<std::array<std::uint8_t, 32>, std::string> system_tool_sha256(std::string_view bytes) {
    return config::sha256(bytes);
}

}  // namespace od::hardware
