#pragma once
// An in-memory file system for tests: folders, files with their bytes, links and junctions
// (reparse points with a tag), entries that a listing cannot read, and failures per path and
// call. Paths compare without regard to case, either separator accepted; parents are created
// with every entry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace od::platform {

class FakeFileSystem : public FileSystem {
public:
    FakeFileSystem& add_folder(std::string_view path);
    FakeFileSystem& add_file(std::string_view path, std::string bytes = {});
    // A reparse point with this tag; a folder one (a junction) unless told otherwise. `exists`
    // follows it to the target, when there is one.
    FakeFileSystem& add_link(std::string_view path, std::optional<std::string> target,
                             std::uint32_t tag = kReparseTagMountPoint, bool folder = true);
    // The entry is listed in its folder but its details cannot be read.
    FakeFileSystem& unreadable_entry(std::string_view path, std::uint32_t code = kErrorAccessDenied);
    FakeFileSystem& fail_list(std::string_view path, std::uint32_t code = kErrorAccessDenied);
    FakeFileSystem& fail_info(std::string_view path, std::uint32_t code = kErrorAccessDenied);
    FakeFileSystem& fail_read(std::string_view path, std::uint32_t code = kErrorAccessDenied);

    std::expected<std::vector<DirEntry>, OsError> list(std::string_view folder) const override;
    std::expected<FileInfo, OsError> info(std::string_view path) const override;
    bool exists(std::string_view path) const override;
    std::expected<std::string, OsError> read_head(std::string_view path, std::size_t max_bytes) const override;
    // The path text as it was given, separators turned into '/'.
    std::optional<std::filesystem::path> native_path(std::string_view path) const override;

private:
    struct Node {
        std::string shown;  // the path as added
        FileInfo info;
        std::string bytes;
        std::optional<std::string> target;
        std::optional<std::uint32_t> entry_error, list_error, info_error, read_error;
    };
    Node& node(std::string_view path, std::uint32_t attributes);
    const Node* find(std::string_view path) const;
    static std::string key(std::string_view path);

    std::map<std::string, Node> nodes_;
};

}  // namespace od::platform
