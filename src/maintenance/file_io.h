#pragma once
// Whole-file reads and plain writes with the system's failure as an OsError, shared by the
// start-up modules.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace od::maintenance {

std::expected<std::string, platform::OsError> read_whole_file(const std::filesystem::path& path);
// Creates or truncates the file and writes the bytes (not through a temporary file).
std::expected<void, platform::OsError> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace od::maintenance
