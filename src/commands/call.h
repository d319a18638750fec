#pragma once
// One accepted page call on its way to its single reply.
//
// A Call owns the invocation from the moment the dispatcher takes it. Whoever holds it last
// replies: the first reply wins and later ones are ignored, and a Call destroyed without a reply
// (work dropped at shutdown, a lost continuation) replies on its own with the command's
// cancelled form. So every accepted call is settled exactly once, on every path.

#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "commands/app_handle.h"
#include "commands/catalogue.h"
#include "commands/job.h"
#include "commands/runtime.h"

namespace od::commands {

// The process-wide shared state objects (the sign-in callback queue, the loopback listener
// state, ...), one per type, registered at start-up and injected into the commands that name
// them.
class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        states_[key<T>()] = std::move(state);
    }

    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(key<T>());
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    // One address per type, without typeid: comparing type_info in C++23 does not link
    // statically with MinGW's libstdc++.
    template <class T>
    static const void* key() {
        static const char tag = 0;
        return &tag;
    }

    mutable std::mutex mutex_;
    std::unordered_map<const void*, std::shared_ptr<void>> states_;
};

class Call {
public:
    Call(Invocation invocation, const CatalogueEntry& entry, JobId id, std::shared_ptr<Executor> executor,
         std::shared_ptr<const StateRegistry> states);
    Call(Call&& other) noexcept;
    Call& operator=(Call&&) = delete;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

    std::string_view name() const { return entry_->name; }
    const CatalogueEntry& entry() const { return *entry_; }
    JobId id() const { return id_; }
    const Invocation& invocation() const { return invocation_; }
    const std::shared_ptr<Executor>& executor() const { return executor_; }
    const StateRegistry& states() const { return *states_; }

    // Settles the page's call; only the first reply counts.
    void reply(Reply reply) noexcept;
    bool replied() const noexcept { return !invocation_.responder; }

    // Replies with this command's form of a failed job.
    void fail(const JobFailure& failure) noexcept;

    // For a failure caught at a task boundary: runs the crash hook (unless the failure was a
    // panic, which reported itself where it was raised) and replies with this command's form of
    // a job that panicked.
    void fail_with_exception(std::exception_ptr error) noexcept;

private:
    Invocation invocation_;
    const CatalogueEntry* entry_;
    JobId id_;
    std::shared_ptr<Executor> executor_;
    std::shared_ptr<const StateRegistry> states_;
};

}  // namespace od::commands
