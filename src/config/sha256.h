#pragma once
// SHA-256 (FIPS 180-4), used for the script hashes of the page security policy.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace od::config {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// The policy source form of a script or style hash: 'sha256-<base64 of the digest>' (53 characters).
std::string policy_hash(std::string_view bytes);

}  // namespace od::config
