#pragma once
// File facilities for tests: known folders redirected into a test folder, and a Recycle Bin
// that records what it was given and can be told to fail.

#include <map>
#include <mutex>
#include <vector>

#include "platform/files.h"

namespace od::platform {

class FakeFolders : public Folders {
public:
    // Each known folder is root/<known_folder_name>; nothing is created.
    explicit FakeFolders(std::filesystem::path root);

    std::expected<std::filesystem::path, OsError> known(KnownFolder folder) const override;

    void set(KnownFolder folder, std::filesystem::path path);
    void fail(KnownFolder folder, std::uint32_t code = kErrorFileNotFound);

private:
    mutable std::mutex mutex_;
    std::map<KnownFolder, std::filesystem::path> paths_;
    std::map<KnownFolder, std::uint32_t> failures_;
};

class FakeRecycleBin : public RecycleBin {
public:
    // Without a holding folder, recycled items stay where they are and are only recorded; with
    // one, they are moved into it (under unique names), as the real bin would take them away.
    FakeRecycleBin() = default;
    explicit FakeRecycleBin(std::filesystem::path holding_folder);

    std::expected<void, OsError> recycle(const std::filesystem::path& path) override;

    // recycle(path) fails with the code; the path is compared as given.
    void fail(const std::filesystem::path& path, std::uint32_t code = kErrorAccessDenied);
    // The paths recycled successfully, in order.
    std::vector<std::filesystem::path> recycled() const;

private:
    mutable std::mutex mutex_;
    std::filesystem::path holding_;
    std::map<std::filesystem::path, std::uint32_t> failures_;
    std::vector<std::filesystem::path> recycled_;
};

// Metadata per path as the test sets it; any other path is missing (code 2).
class FakeFileMetadata : public FileMetadataSource {
public:
    std::expected<FileMetadata, OsError> metadata(const std::filesystem::path& path) const override;
    // What the test set for the path stands for the file it leads to as well.
    std::expected<FileMetadata, OsError> followed_metadata(const std::filesystem::path& path) const override;

    void set(const std::filesystem::path& path, FileMetadata metadata);
    void fail(const std::filesystem::path& path, std::uint32_t code = kErrorAccessDenied);

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::expected<FileMetadata, OsError>> entries_;
};

}  // namespace od::platform
