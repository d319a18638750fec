#pragma once
// The start-up modules' own files under the local data folder, which every program of the user
// can write while this program runs elevated: read only as plain files up to a cap, written only
// after the write-target check, through a temporary sibling.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace od::maintenance {

// The largest file of the collector's folder this program reads (settings, watch list, status,
// the observer's error text).
inline constexpr std::size_t kCollectorFileCap = 1u << 20;

// platform::read_file_capped.
std::expected<std::string, platform::OsError> read_whole_file(const std::filesystem::path& path,
                                                              std::size_t cap = kCollectorFileCap);
// Replaces the file's bytes (platform::write_file_atomic) once platform::check_plain_write_target
// passed for it and every folder up to `below`.
std::expected<void, platform::OsError> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                                        const std::filesystem::path& below);

}  // namespace od::maintenance
