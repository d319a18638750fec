/*
 * Computes the SHA-256 of the given bytes through the platform layer's cng_sha256.
 */
#include "hardware/overlay_worker.h"
#include "platform/tool_file.h"

namespace od::hardware {

std::expected<std::array<std::uint8_t, 32>, std::string> system_tool_sha256(std::string_view bytes) {
    return platform::cng_sha256(bytes);
}

}  // namespace od::hardware
