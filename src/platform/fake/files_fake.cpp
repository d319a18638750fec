/*
 * Replaces known folders, the Recycle Bin and file metadata with maps that a test fills through
 * set and fail. Each object guards its maps with its own mutex and returns copies, so a test can
 * change the script while other threads call in. Only the bin touches the disk, and only when it
 * has a holding folder.
 */
#include "platform/fake/files_fake.h"

namespace od::platform {

FakeFolders::FakeFolders(std::filesystem::path root) {
    for (KnownFolder folder :
         {KnownFolder::documents, KnownFolder::desktop, KnownFolder::roaming_app_data, KnownFolder::local_app_data,
          KnownFolder::program_data, KnownFolder::temp, KnownFolder::program_files, KnownFolder::startup}) {
        // known reads with at(), which throws for a folder that is neither listed here nor given
        // to set, so a new KnownFolder value belongs in this list.
        paths_[folder] = root / std::string(known_folder_name(folder));
    }
}

std::expected<std::filesystem::path, OsError> FakeFolders::known(KnownFolder folder) const {
    std::lock_guard lock(mutex_);
    if (auto it = failures_.find(folder); it != failures_.end()) return std::unexpected(os_error(it->second));
    return paths_.at(folder);
}

void FakeFolders::set(KnownFolder folder, std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    // known looks at failures first, so an old one left here would hide the new path.
    failures_.erase(folder);
    paths_[folder] = std::move(path);
}

void FakeFolders::fail(KnownFolder folder, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    failures_[folder] = code;
}

FakeRecycleBin::FakeRecycleBin(std::filesystem::path holding_folder) : holding_(std::move(holding_folder)) {}

std::expected<void, OsError> FakeRecycleBin::recycle(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    if (auto it = failures_.find(path); it != failures_.end()) return std::unexpected(os_error(it->second));
    if (!holding_.empty()) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone can still be
        // recycled.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
            return std::unexpected(os_error(kErrorFileNotFound));
        }
        std::filesystem::create_directories(holding_, ec);
        std::filesystem::path target = holding_ / path.filename();
        // The number follows the whole name: a second a.txt becomes a.txt.2, a third a.txt.3.
        for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(target, ec)); ++n) {
            target = holding_ / (path.filename().string() + "." + std::to_string(n));
        }
        // rename sets ec afresh, so only its own result counts, and a holding folder that could
        // not be made shows up here. A failed move returns before the path is recorded.
        std::filesystem::rename(path, target, ec);
        if (ec) return std::unexpected(os_error_from(ec));
    }
    recycled_.push_back(path);
    return {};
}

void FakeRecycleBin::fail(const std::filesystem::path& path, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    failures_[path] = code;
}

std::vector<std::filesystem::path> FakeRecycleBin::recycled() const {
    std::lock_guard lock(mutex_);
    return recycled_;
}

std::expected<FileMetadata, OsError> FakeFileMetadata::metadata(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::unexpected(os_error(kErrorFileNotFound));
    return it->second;
}

std::expected<FileMetadata, OsError> FakeFileMetadata::followed_metadata(const std::filesystem::path& path) const {
    // metadata takes the mutex, which is not recursive, so it must not be locked here as well.
    return metadata(path);
}

void FakeFileMetadata::set(const std::filesystem::path& path, FileMetadata metadata) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(path, std::move(metadata));
}

void FakeFileMetadata::fail(const std::filesystem::path& path, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    // Value and error share one slot per path, so the later of set and fail wins.
    entries_.insert_or_assign(path, std::unexpected(os_error(code)));
}

}  // namespace od::platform
