#pragma once
// A writable file system around another one (the in-memory fake or a real stand-in on a test
// folder) that injects the failures tests cannot provoke for real while they run as root: access
// denied, a sharing violation, a rename or a write that fails at a chosen step, and a change made
// by someone else between two steps. Every call is journalled in order.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace od::platform {

enum class FsCall {
    list,
    info,
    exists,
    read_head,
    followed_metadata,
    rename_no_replace,
    rename_replace_file,
    create_new_file,
    write_file_atomic,
    copy_file,
    delete_file,
    create_folders,
    final_path,
    hold_folder,
};

std::string_view fs_call_name(FsCall call);

class FailingFileSystem final : public WritableFileSystem {
public:
    explicit FailingFileSystem(WritableFileSystem& inner) : inner_(inner) {}

    // Calls of `call` fail with `code` instead of reaching the inner file system: those whose
    // first path is `path` (any path when empty; compared as Windows compares paths), the
    // `nth` of them only (counted from 1 among the matching calls; 0: every one).
    FailingFileSystem& fail(FsCall call, std::uint32_t code, std::string path = {}, int nth = 0);
    FailingFileSystem& deny(FsCall call, std::string path = {}, int nth = 0) {
        return fail(call, kErrorAccessDenied, std::move(path), nth);
    }
    FailingFileSystem& sharing_violation(FsCall call, std::string path = {}, int nth = 0) {
        return fail(call, kErrorSharingViolation, std::move(path), nth);
    }
    // Runs `change` on the inner file system right before the nth call of `call` (counted from
    // 1 among all calls of it) goes ahead: another program acting between two steps.
    FailingFileSystem& before(FsCall call, int nth, std::function<void(WritableFileSystem&)> change);

    // "<call> <path>" or "<call> <from> -> <to>", one per call in order; "!" ends a failed one.
    std::vector<std::string> journal() const;

    std::expected<std::vector<DirEntry>, OsError> list(std::string_view folder) const override;
    std::expected<FileInfo, OsError> info(std::string_view path) const override;
    bool exists(std::string_view path) const override;
    std::expected<std::string, OsError> read_head(std::string_view path, std::size_t max_bytes) const override;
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
    // The inner system's chain, each of its calls journalled and failed as the call of the same
    // name by path (read_file as read_head, metadata as info), so rules and hooks reach it.
    std::expected<std::unique_ptr<HeldChain>, OsError> hold_below(std::string_view root,
                                                                  const std::vector<std::string>& below,
                                                                  bool create) override;

private:
    friend class FailingHeldChain;
    struct Rule {
        FsCall call;
        std::uint32_t code;
        std::string path;
        int nth;
        int seen = 0;
    };
    struct Hook {
        FsCall call;
        int nth;
        std::function<void(WritableFileSystem&)> change;
    };
    // Journals the call, runs its hooks, and gives the injected failure if one applies.
    std::optional<OsError> enter(FsCall call, std::string_view path, std::string_view to = {}) const;

    WritableFileSystem& inner_;
    mutable std::mutex mutex_;
    mutable std::vector<Rule> rules_;
    std::vector<Hook> hooks_;
    mutable std::vector<int> calls_ = std::vector<int>(14, 0);
    mutable std::vector<std::string> journal_;
};

}  // namespace od::platform
