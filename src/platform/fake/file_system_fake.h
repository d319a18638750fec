#pragma once
// An in-memory file system for tests: folders, files with their bytes, links and junctions
// (reparse points with a tag), entries that a listing cannot read, and failures per path and
// call. Paths compare without regard to case, either separator accepted; parents are created
// with every entry. The writing half changes the same tree: renames move an entry with everything
// below it, and every write stamps the entry with the next tick of a counter as its write time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace od::platform {

// A HeldChain that holds nothing: each call made by path on `files`, the held folder's path
// joined with the name, after the refusals of a real chain (a name that is not plain; a link where
// a plain file is read). For fakes, whose tree no other program changes.
std::unique_ptr<HeldChain> make_path_held_chain(WritableFileSystem& files, std::string path);

class FakeFileSystem : public WritableFileSystem {
public:
    FakeFileSystem& add_folder(std::string_view path);
    FakeFileSystem& add_file(std::string_view path, std::string bytes = {});
    // A reparse point with this tag; a folder one (a junction) unless told otherwise. `exists`
    // follows it to the target, when there is one.
    FakeFileSystem& add_link(std::string_view path, std::optional<std::string> target,
                             std::uint32_t tag = kReparseTagMountPoint, bool folder = true);
    // Another spelling of an existing entry, as a short name ("C:\PROGRA~1") or a trailing dot is
    // on Windows: never listed, but every call, final_path included, reaches the entry (and what
    // lies below it) through it.
    FakeFileSystem& add_spelling(std::string_view spelling, std::string_view path);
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

    std::expected<FileMetadata, OsError> followed_metadata(std::string_view path) const override;
    std::expected<void, OsError> rename_no_replace(std::string_view from, std::string_view to) override;
    std::expected<void, OsError> rename_replace_file(std::string_view from, std::string_view to) override;
    std::expected<void, OsError> create_new_file(std::string_view path, std::string_view bytes) override;
    std::expected<void, OsError> write_file_atomic(std::string_view path, std::string_view bytes) override;
    std::expected<void, OsError> copy_file(std::string_view from, std::string_view to, bool replace) override;
    std::expected<void, OsError> delete_file(std::string_view path) override;
    std::expected<void, OsError> create_folders(std::string_view path) override;
    std::expected<std::string, OsError> final_path(std::string_view path) const override;
    // make_path_held_chain on this tree, after the same refusals as a real hold.
    std::expected<std::unique_ptr<HeldChain>, OsError> hold_below(std::string_view root,
                                                                  const std::vector<std::string>& below,
                                                                  bool create) override;

    // A file's bytes, or nothing when no file is there.
    std::optional<std::string> bytes_of(std::string_view path) const;
    // The paths of every entry, as added or moved, in key order.
    std::vector<std::string> paths() const;

private:
    struct Node {
        std::string shown;  // the path as added
        FileInfo info;
        std::string bytes;
        std::optional<std::string> target;
        std::optional<std::uint32_t> entry_error, list_error, info_error, read_error;
        std::int64_t written = 0;
    };
    const Node* followed(std::string_view path) const;
    bool parent_is_folder(std::string_view path) const;
    void move_tree(std::string_view from, std::string_view to);
    void put_file(std::string_view path, std::string_view bytes);
    Node& node(std::string_view path, std::uint32_t attributes);
    const Node* find(std::string_view path) const;
    static std::string key(std::string_view path);

    std::map<std::string, Node> nodes_;
    std::map<std::string, std::string> spellings_;  // key of the spelling -> the entry's path
    std::int64_t tick_ = 0;
};

}  // namespace od::platform
