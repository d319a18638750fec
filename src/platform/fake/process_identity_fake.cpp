#include "platform/fake/process_identity_fake.h"

namespace od::platform {

class FakeProcessIdentity::Handle final : public IdentityHandle {
public:
    Handle(std::shared_ptr<FakeProcessIdentity> owner, std::uint32_t pid, std::shared_ptr<Run> run)
        : owner_(std::move(owner)), pid_(pid), run_(std::move(run)) {}
    ~Handle() override {
        std::lock_guard lock(owner_->mutex_);
        --owner_->open_handles_;
    }
    std::expected<ProcessTimes, OsError> times() override {
        std::lock_guard lock(owner_->mutex_);
        if (owner_->processes_[pid_].fail_times) return std::unexpected(os_error(kErrorAccessDenied));
        return run_->times;
    }
    std::expected<std::string, OsError> image_path() override {
        std::lock_guard lock(owner_->mutex_);
        return run_->path;
    }
    std::expected<bool, OsError> runs_as_this_user() override {
        std::lock_guard lock(owner_->mutex_);
        return run_->this_user;
    }

private:
    std::shared_ptr<FakeProcessIdentity> owner_;
    std::uint32_t pid_;
    std::shared_ptr<Run> run_;
};

void FakeProcessIdentity::start(std::uint32_t pid, std::string image_path, std::uint64_t created, bool this_user) {
    std::lock_guard lock(mutex_);
    auto& process = processes_[pid];
    if (!process.runs.empty() && process.runs.back()->times.exited == 0) process.runs.back()->times.exited = created;
    process.runs.push_back(std::make_shared<Run>(Run{std::move(image_path), {created, 0}, this_user}));
}

void FakeProcessIdentity::end(std::uint32_t pid, std::uint64_t exited) {
    std::lock_guard lock(mutex_);
    auto& process = processes_[pid];
    if (!process.runs.empty()) process.runs.back()->times.exited = exited;
}

void FakeProcessIdentity::refuse_open(std::uint32_t pid, std::optional<OsError> error) {
    std::lock_guard lock(mutex_);
    processes_[pid].refusal = std::move(error);
}

void FakeProcessIdentity::fail_times(std::uint32_t pid, bool fail) {
    std::lock_guard lock(mutex_);
    processes_[pid].fail_times = fail;
}

std::expected<std::unique_ptr<IdentityHandle>, OsError> FakeProcessIdentity::open(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    ++opens_;
    auto it = processes_.find(pid);
    if (it == processes_.end() || it->second.runs.empty()) return std::unexpected(os_error(kErrorInvalidParameter));
    if (it->second.refusal) return std::unexpected(*it->second.refusal);
    // An ended process whose last handle is gone cannot be opened any more.
    if (it->second.runs.back()->times.exited != 0) return std::unexpected(os_error(kErrorInvalidParameter));
    ++open_handles_;
    return std::make_unique<Handle>(shared_from_this(), pid, it->second.runs.back());
}

int FakeProcessIdentity::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

int FakeProcessIdentity::open_handles() const {
    std::lock_guard lock(mutex_);
    return open_handles_;
}

}  // namespace od::platform
