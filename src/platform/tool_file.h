#pragma once
// A program file held open for reading with sharing limited to reading, so that it cannot be
// changed, replaced or deleted while the program may start it (Windows). Linux has no sharing
// modes: there a file that was checked is started from its open descriptor (execveat), so a file
// swapped after the check never runs.

#include "platform/error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace od::platform {

class ToolFile {
public:
    virtual ~ToolFile() = default;
    virtual const std::filesystem::path& path() const = 0;
    virtual std::expected<std::uint64_t, OsError> size() = 0;
    // The whole contents, read from the start through this open file.
    virtual std::expected<std::string, OsError> read_all() = 0;
    // A second hold on the same open file, with the same access.
    virtual std::expected<std::unique_ptr<ToolFile>, OsError> duplicate() = 0;
    // The descriptor (Linux) or handle value (Windows) of the open file.
    virtual std::intptr_t native() const = 0;
};

std::expected<std::unique_ptr<ToolFile>, OsError> open_tool_file(const std::filesystem::path& path);

#ifdef _WIN32
// SHA-256 through CNG ("SHA256" provider): the error names the step that failed.
std::expected<std::array<std::uint8_t, 32>, std::string> cng_sha256(std::string_view bytes);
#endif

}  // namespace od::platform
