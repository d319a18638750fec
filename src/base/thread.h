#pragma once
// Threads that route a failure through the fatal-error path: a panic (or any exception) that
// escapes the body is reported by the hook and ends only that thread. A thread that cannot be
// started is an error for the caller, never a reason to end the program.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include "base/panic.h"

namespace od {

struct ThreadOptions {
    std::string name;            // shown by debuggers; empty keeps the system's default
    std::size_t stack_size = 0;  // bytes; 0 keeps the system's default
};

namespace detail {

// An OS thread that is either joined or detached, never both.
class NativeThread {
public:
    NativeThread() = default;
    NativeThread(NativeThread&& other) noexcept;
    NativeThread& operator=(NativeThread&& other) noexcept;
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;
    ~NativeThread();  // detaches a thread that was not joined

    bool joinable() const { return handle_ != nullptr; }
    void join();
    void detach();

    // Starts body on a new thread; on failure body is not run and the error text says why.
    static std::expected<NativeThread, std::string> start(std::function<void()> body, const ThreadOptions& options,
                                                          bool detached);

private:
    void* handle_ = nullptr;
};

// Runs body and gives the report of a failure that escaped it.
std::optional<PanicInfo> run_guarded(const std::function<void()>& body, const std::source_location& where);

template <class T>
struct JoinSlot {
    std::optional<std::expected<T, PanicInfo>> result;
};

}  // namespace detail

// Starts body on a thread that nobody joins.
std::expected<void, std::string> spawn_detached(std::function<void()> body, ThreadOptions options = {},
                                                std::source_location where = std::source_location::current());

// The same for bodies that can only be moved (holding a promise, a unique_ptr, ...).
template <class F>
    requires(!std::is_copy_constructible_v<std::decay_t<F>> && std::is_invocable_v<std::decay_t<F>&>)
std::expected<void, std::string> spawn_detached(F&& body, ThreadOptions options = {},
                                                std::source_location where = std::source_location::current()) {
    auto holder = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
    return spawn_detached(std::function<void()>([holder] { (*holder)(); }), std::move(options), where);
}

// A started thread whose outcome can be collected once. Dropping it without joining detaches
// the thread.
template <class T>
class JoinHandle {
public:
    JoinHandle(detail::NativeThread thread, std::shared_ptr<detail::JoinSlot<T>> slot)
        : thread_(std::move(thread)), slot_(std::move(slot)) {}

    bool joinable() const { return thread_.joinable(); }

    // Waits for the thread; gives the body's value or the report of its failure.
    std::expected<T, PanicInfo> join() {
        thread_.join();
        if (!slot_ || !slot_->result) {
            PanicInfo info;
            info.message = "thread outcome already taken";
            info.has_message = true;
            return std::unexpected(std::move(info));
        }
        auto out = std::move(*slot_->result);
        slot_->result.reset();
        return out;
    }

private:
    detail::NativeThread thread_;
    std::shared_ptr<detail::JoinSlot<T>> slot_;
};

// Starts body on a thread whose result is collected with join().
template <class F>
auto spawn(F&& body, ThreadOptions options = {}, std::source_location where = std::source_location::current())
    -> std::expected<JoinHandle<std::invoke_result_t<std::decay_t<F>&>>, std::string> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto slot = std::make_shared<detail::JoinSlot<T>>();
    // Held by pointer so that bodies that can only be moved fit in a std::function.
    auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
    std::function<void()> run = [slot, fn, where] {
        std::optional<PanicInfo> failure = detail::run_guarded(
            [&] {
                if constexpr (std::is_void_v<T>) {
                    (*fn)();
                    slot->result.emplace();
                } else {
                    slot->result.emplace((*fn)());
                }
            },
            where);
        if (failure) slot->result.emplace(std::unexpected(std::move(*failure)));
    };
    auto thread = detail::NativeThread::start(std::move(run), options, false);
    if (!thread) return std::unexpected(std::move(thread.error()));
    return JoinHandle<T>(std::move(*thread), std::move(slot));
}

}  // namespace od
