/*
 * Passes file-system calls on to an inner file system after enter has counted and journalled them,
 * run the hooks that are due and decided whether they fail. An injected failure returns before the
 * inner call, so the inner system changes only through hooks. Held folders are wrapped in a chain
 * that reports to the same enter, so calls by path and calls through a chain share counts, rules
 * and journal.
 */
#include "platform/fake/failing_file_system.h"

#include <array>

namespace od::platform {

std::string_view fs_call_name(FsCall call) {
    // Indexed by the enumerator's value, so the order must follow FsCall. A new call needs its
    // name at the same position here, a larger array, and a larger calls_ in the class.
    static constexpr std::array<std::string_view, 14> names = {"list",
                                                               "info",
                                                               "exists",
                                                               "read_head",
                                                               "followed_metadata",
                                                               "rename_no_replace",
                                                               "rename_replace_file",
                                                               "create_new_file",
                                                               "write_file_atomic",
                                                               "copy_file",
                                                               "delete_file",
                                                               "create_folders",
                                                               "final_path",
                                                               "hold_folder"};
    return names[static_cast<std::size_t>(call)];
}

FailingFileSystem& FailingFileSystem::fail(FsCall call, std::uint32_t code, std::string path, int nth) {
    std::lock_guard lock(mutex_);
    // The rule's own count starts at 0 here, so nth ignores earlier calls: a rule for the 2nd
    // delete_file added after three deletes fails the fifth.
    rules_.push_back(Rule{call, code, std::move(path), nth});
    return *this;
}

FailingFileSystem& FailingFileSystem::before(FsCall call, int nth, std::function<void(WritableFileSystem&)> change) {
    std::lock_guard lock(mutex_);
    // Unlike a rule, a hook is matched against the count kept since construction; one added for an
    // nth that has already passed does not run.
    hooks_.push_back(Hook{call, nth, std::move(change)});
    return *this;
}

std::vector<std::string> FailingFileSystem::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

// The outcome is settled and journalled before the hooks run. A hook therefore cannot change
// whether this call fails, and it runs even when the call is going to fail. It is const so that
// the reading calls can use it, which is why the counts, rules and journal are mutable.
std::optional<OsError> FailingFileSystem::enter(FsCall call, std::string_view path, std::string_view to) const {
    std::vector<const Hook*> due;
    std::optional<OsError> failure;
    {
        std::lock_guard lock(mutex_);
        // Counts the call for any path, including calls that will fail.
        const int count = ++calls_[static_cast<std::size_t>(call)];
        std::string line = std::string(fs_call_name(call)) + " " + std::string(path);
        if (!to.empty()) line += " -> " + std::string(to);
        for (const auto& hook : hooks_) {
            // Only pointers are kept, and they hold while hooks_ does not grow, so no hook may be
            // added until the due ones have run.
            if (hook.call == call && hook.nth == count) due.push_back(&hook);
        }
        for (auto& rule : rules_) {
            // Only the first path is compared, so a rule for a rename or a copy matches the source
            // and not the destination.
            if (rule.call != call || (!rule.path.empty() && !winpath::same_path(rule.path, path))) continue;
            // Counted even when an earlier rule has already failed this call. With two rules for
            // the same call, nth 1 and nth 2, the second then fires on the second call; without
            // this it would wait for the third.
            ++rule.seen;
            // When several rules apply, the one added first supplies the code.
            if (!failure && (rule.nth == 0 || rule.nth == rule.seen)) failure = os_error(rule.code);
        }
        // Marks injected failures only: the line is written before the inner call, so an error
        // from the inner system leaves no mark.
        if (failure) line += " !";
        journal_.push_back(std::move(line));
    }
    // Run after the lock is released, so a hook may read the journal without deadlock. It is given
    // the inner system, so what it does there is neither journalled, counted nor failed.
    for (const Hook* hook : due) hook->change(inner_);
    return failure;
}

std::expected<std::vector<DirEntry>, OsError> FailingFileSystem::list(std::string_view folder) const {
    if (auto failure = enter(FsCall::list, folder)) return std::unexpected(*failure);
    return inner_.list(folder);
}

std::expected<FileInfo, OsError> FailingFileSystem::info(std::string_view path) const {
    if (auto failure = enter(FsCall::info, path)) return std::unexpected(*failure);
    return inner_.info(path);
}

bool FailingFileSystem::exists(std::string_view path) const {
    // There is no way to return an error here, so an injected failure reads as a missing file and
    // its code is dropped.
    if (enter(FsCall::exists, path)) return false;
    return inner_.exists(path);
}

std::expected<std::string, OsError> FailingFileSystem::read_head(std::string_view path, std::size_t max_bytes) const {
    if (auto failure = enter(FsCall::read_head, path)) return std::unexpected(*failure);
    return inner_.read_head(path, max_bytes);
}

std::optional<std::filesystem::path> FailingFileSystem::native_path(std::string_view path) const {
    // Has no FsCall of its own, so it is passed on without a journal line and cannot be made to
    // fail.
    return inner_.native_path(path);
}

std::expected<FileMetadata, OsError> FailingFileSystem::followed_metadata(std::string_view path) const {
    if (auto failure = enter(FsCall::followed_metadata, path)) return std::unexpected(*failure);
    return inner_.followed_metadata(path);
}

std::expected<void, OsError> FailingFileSystem::rename_no_replace(std::string_view from, std::string_view to) {
    if (auto failure = enter(FsCall::rename_no_replace, from, to)) return std::unexpected(*failure);
    return inner_.rename_no_replace(from, to);
}

std::expected<void, OsError> FailingFileSystem::rename_replace_file(std::string_view from, std::string_view to) {
    if (auto failure = enter(FsCall::rename_replace_file, from, to)) return std::unexpected(*failure);
    return inner_.rename_replace_file(from, to);
}

std::expected<void, OsError> FailingFileSystem::create_new_file(std::string_view path, std::string_view bytes) {
    if (auto failure = enter(FsCall::create_new_file, path)) return std::unexpected(*failure);
    return inner_.create_new_file(path, bytes);
}

std::expected<void, OsError> FailingFileSystem::write_file_atomic(std::string_view path, std::string_view bytes) {
    if (auto failure = enter(FsCall::write_file_atomic, path)) return std::unexpected(*failure);
    return inner_.write_file_atomic(path, bytes);
}

std::expected<void, OsError> FailingFileSystem::copy_file(std::string_view from, std::string_view to, bool replace) {
    // The journal line shows both paths but not whether replace was set.
    if (auto failure = enter(FsCall::copy_file, from, to)) return std::unexpected(*failure);
    return inner_.copy_file(from, to, replace);
}

std::expected<void, OsError> FailingFileSystem::delete_file(std::string_view path) {
    if (auto failure = enter(FsCall::delete_file, path)) return std::unexpected(*failure);
    return inner_.delete_file(path);
}

std::expected<void, OsError> FailingFileSystem::create_folders(std::string_view path) {
    if (auto failure = enter(FsCall::create_folders, path)) return std::unexpected(*failure);
    return inner_.create_folders(path);
}

std::expected<std::string, OsError> FailingFileSystem::final_path(std::string_view path) const {
    if (auto failure = enter(FsCall::final_path, path)) return std::unexpected(*failure);
    return inner_.final_path(path);
}

// Wraps a held folder of the inner system. Names are turned into full paths before they reach
// enter, so a rule written for a path also matches the call made by name. It owns the inner chain
// but only refers to the file system, which must outlive it.
class FailingHeldChain final : public HeldChain {
public:
    FailingHeldChain(const FailingFileSystem& owner, std::unique_ptr<HeldChain> inner)
        : owner_(owner), inner_(std::move(inner)) {}

    const std::string& path() const override { return inner_->path(); }
    std::expected<std::vector<DirEntry>, OsError> list() const override {
        // Listing takes no name, so the held folder's own path is what rules match.
        if (auto failure = owner_.enter(FsCall::list, path())) return std::unexpected(*failure);
        return inner_->list();
    }
    std::expected<FileInfo, OsError> info(std::string_view name) const override {
        if (auto failure = owner_.enter(FsCall::info, path_of(name))) return std::unexpected(*failure);
        return inner_->info(name);
    }
    std::expected<FileMetadata, OsError> metadata(std::string_view name) const override {
        // Shares the count of info: one info and then one metadata make the first and second info
        // calls for nth.
        if (auto failure = owner_.enter(FsCall::info, path_of(name))) return std::unexpected(*failure);
        return inner_->metadata(name);
    }
    std::expected<std::string, OsError> read_file(std::string_view name, std::size_t max_bytes) const override {
        if (auto failure = owner_.enter(FsCall::read_head, path_of(name))) return std::unexpected(*failure);
        return inner_->read_file(name, max_bytes);
    }
    std::expected<void, OsError> create_new_file(std::string_view name, std::string_view bytes) override {
        if (auto failure = owner_.enter(FsCall::create_new_file, path_of(name))) return std::unexpected(*failure);
        return inner_->create_new_file(name, bytes);
    }
    std::expected<void, OsError> write_file_atomic(std::string_view name, std::string_view bytes) override {
        if (auto failure = owner_.enter(FsCall::write_file_atomic, path_of(name))) return std::unexpected(*failure);
        return inner_->write_file_atomic(name, bytes);
    }
    std::expected<void, OsError> rename_no_replace(std::string_view from, std::string_view to) override {
        // Both names lie in this folder; as full paths they give the same journal line as a rename
        // by path.
        if (auto failure = owner_.enter(FsCall::rename_no_replace, path_of(from), path_of(to))) {
            return std::unexpected(*failure);
        }
        return inner_->rename_no_replace(from, to);
    }
    std::expected<void, OsError> rename_replace_file(std::string_view from, std::string_view to) override {
        if (auto failure = owner_.enter(FsCall::rename_replace_file, path_of(from), path_of(to))) {
            return std::unexpected(*failure);
        }
        return inner_->rename_replace_file(from, to);
    }
    std::expected<void, OsError> delete_file(std::string_view name) override {
        if (auto failure = owner_.enter(FsCall::delete_file, path_of(name))) return std::unexpected(*failure);
        return inner_->delete_file(name);
    }
    std::expected<std::unique_ptr<HeldChain>, OsError> hold(std::string_view name, bool create) override {
        if (auto failure = owner_.enter(FsCall::hold_folder, path_of(name))) return std::unexpected(*failure);
        auto held = inner_->hold(name, create);
        if (!held) return std::unexpected(held.error());
        // The folder below is wrapped too; handing out the inner chain itself would let calls on
        // it bypass rules and journal.
        return std::make_unique<FailingHeldChain>(owner_, std::move(*held));
    }
    std::optional<std::filesystem::path> native_path(std::string_view name) const override {
        return inner_->native_path(name);
    }

private:
    const FailingFileSystem& owner_;
    std::unique_ptr<HeldChain> inner_;
};

std::expected<std::unique_ptr<HeldChain>, OsError> FailingFileSystem::hold_below(std::string_view root,
                                                                                 const std::vector<std::string>& below,
                                                                                 bool create) {
    std::string folder(root);
    // Builds the path of the deepest folder, which is the only one journalled and matched. Holding
    // b and c below a root is one call for c's path, so a rule for b does not fire.
    for (const auto& part : below) folder = winpath::join(folder, part);
    // Checked before the inner call, so an injected failure creates no folder even when create is
    // set.
    if (auto failure = enter(FsCall::hold_folder, folder)) return std::unexpected(*failure);
    auto held = inner_.hold_below(root, below, create);
    if (!held) return std::unexpected(held.error());
    return std::make_unique<FailingHeldChain>(*this, std::move(*held));
}

}  // namespace od::platform
