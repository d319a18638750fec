#pragma once
// Reading the file system by Windows path text: folder listings with each entry's attributes,
// reparse tag and size, an entry's own attributes (a link or junction is looked at, never
// through), existence, and the first bytes of a file. Nothing here changes anything on disk.
//
// Paths are Windows path text in UTF-8 ("C:\Program Files\App"); both separators are accepted.
// Failures are OsErrors with Windows codes (2 or 3 for something missing, 5 for access denied).
//
// - Windows: the wide Win32 calls; a reparse point is opened as itself
//   (FILE_FLAG_OPEN_REPARSE_POINT), so its tag is read without following it.
// - Linux stand-in: the real file system, each drive letter mapped to a configured folder, names
//   matched without regard to case the way Windows matches them; a symbolic link is a
//   name-surrogate reparse point (the symbolic-link tag). A drive without a folder, and any path
//   that is not a drive path, is "not found".
// - Fake (platform/fake/file_system_fake.h): an in-memory tree with unreadable entries and
//   injected failures.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace od::platform {

// The Win32 attribute bits that callers test.
namespace file_attribute {
inline constexpr std::uint32_t read_only = 0x1;
inline constexpr std::uint32_t hidden = 0x2;
inline constexpr std::uint32_t system = 0x4;
inline constexpr std::uint32_t directory = 0x10;
inline constexpr std::uint32_t archive = 0x20;
inline constexpr std::uint32_t reparse_point = 0x400;
}  // namespace file_attribute

// Reparse tags (IO_REPARSE_TAG_...).
inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003;  // junctions and mounted folders
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;

struct FileInfo {
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;  // 0 unless the reparse-point bit is set
    std::uint64_t size = 0;         // bytes; 0 for folders

    bool is_directory() const { return (attributes & file_attribute::directory) != 0; }
    bool is_reparse_point() const { return (attributes & file_attribute::reparse_point) != 0; }
    // Links and junctions: the entry stands for another place.
    bool is_name_surrogate() const { return is_reparse_point() && (reparse_tag & 0x20000000u) != 0; }
    friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct DirEntry {
    std::string name;  // as the system lists it
    std::string path;  // the folder's path, a backslash and the name
    // What the listing says about the entry, or why it could not be read.
    std::expected<FileInfo, OsError> info;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The folder's entries in the system's order, without "." and "..". A missing folder: 2 or 3.
    virtual std::expected<std::vector<DirEntry>, OsError> list(std::string_view folder) const = 0;
    // As list, but a file's size may be left 0: only what each entry is (folder, file, reparse
    // point and its tag) is certain. Cheaper where the system's listing tells the kind without a
    // look at each entry (the Linux stand-in); elsewhere the same as list.
    virtual std::expected<std::vector<DirEntry>, OsError> list_kinds(std::string_view folder) const {
        return list(folder);
    }
    // The entry's own attributes: a link or junction is described itself, not what it points to.
    virtual std::expected<FileInfo, OsError> info(std::string_view path) const = 0;
    // Whether something exists there, links followed (a dangling link does not exist).
    virtual bool exists(std::string_view path) const = 0;
    // At most max_bytes from the start of the file.
    virtual std::expected<std::string, OsError> read_head(std::string_view path, std::size_t max_bytes) const = 0;
    // The path a process runner is given to start this file, or nothing when it has none here.
    virtual std::optional<std::filesystem::path> native_path(std::string_view path) const = 0;
};

// Windows: the system's file system. Linux stand-in: drive C mapped to the folder named by
// ORVANE_DRIVE_C when that is set to an absolute path, no drive otherwise.
std::unique_ptr<FileSystem> default_file_system();

}  // namespace od::platform
