#pragma once
// A program file held open for reading with sharing limited to reading, so that it cannot be
// changed, replaced or deleted while the program may start it (Windows). Linux has no sharing
// modes: there a file that was checked is started from its open descriptor (execveat), so a file
// swapped after the check never runs.

#include "platform/admin_folder.h"
#include "platform/error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

// With `follow_links` false the file is opened as itself: a link or junction at its name is refused
// (linked_path_error), never followed.
std::expected<std::unique_ptr<ToolFile>, OsError> open_tool_file(const std::filesystem::path& path,
                                                                 bool follow_links = true);

// SHA-256: CNG's "SHA256" provider on Windows, OpenSSL's on Linux. The error names the step
// that failed.
std::expected<std::array<std::uint8_t, 32>, std::string> file_sha256(std::string_view bytes);
using Sha256 = std::function<std::expected<std::array<std::uint8_t, 32>, std::string>(std::string_view)>;

// What the build recorded of a file the program ships: its size and SHA-256 digest.
struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// The digest from its two build settings (decimal size, hex digest in either case). Unset or
// malformed gives nothing, and nothing matches no file: an unconfigured build never loads one.
std::optional<FileDigest> recorded_digest(std::string_view size, std::string_view sha256);

enum class DigestCheck { match, mismatch, unreadable, hash_failed };

// Compares the held file with the digest: the size first, then the bytes read through the hold,
// so the file compared is the one that is later loaded or started.
DigestCheck check_digest(ToolFile& file, const std::optional<FileDigest>& digest, const Sha256& sha256 = file_sha256);

// Who besides administrators can change the held file, read from its own access list (Linux:
// owner root, no group or other write); nothing when nobody else can.
std::expected<std::optional<std::string>, OsError> file_other_writer(const ToolFile& file);

// How a file is checked before the program loads or starts it.
struct FileRule {
    // The folder and the file must be ones only administrators can change.
    bool protected_place = true;
    // The file must match `digest`; with no digest recorded it matches nothing.
    bool needs_digest = false;
    std::optional<FileDigest> digest;
};

// The file and its folder, held: while this lives neither can be replaced, renamed or written.
// The file is the entry in the held folder itself: a link at its name is refused.
// `load_path()` is the file's name in the held folder's real place, the path to hand the loader.
struct HeldFile {
    std::unique_ptr<HeldFolder> folder;
    std::unique_ptr<ToolFile> file;
    std::filesystem::path load_path() const;
};

struct HeldFileError {
    enum class Kind { missing, unprotected, mismatch, failed } kind = Kind::failed;
    std::string text;  // for the log: the path and what was wrong
};

std::expected<HeldFile, HeldFileError> hold_checked_file(const std::filesystem::path& path, const FileRule& rule);

}  // namespace od::platform
