#pragma once
// Coroutine bodies for asynchronous commands.
//
// Most asynchronous commands are declared as a plain function that runs as one blocking job or
// inside the task (commands/table.h). A command that mixes the two, or answers a failed job with
// a result of its own, is written as a coroutine returning Task<R>:
//
//     table.task("execute_ping_test", {"host"}, [](std::string host) -> Task<PingResult> {
//         auto result = co_await blocking([host] { return execute_ping(host); });
//         if (!result) co_return PingResult{"error", 0, "error"};
//         co_return *result;
//     });
//
// Between its awaits the coroutine runs on the task pool; `blocking(fn)` runs fn as one job on
// the blocking pool and resumes the coroutine on the task pool when the job has ended, so no
// task-pool thread waits for it. `job(fn)` is the same, except that a failed job ends the
// command with the command's own failure form instead of being returned.
//
// Capture nothing by reference in lambdas handed to blocking/job: the job may outlive the frame
// that created it only in the sense that it runs on another thread, so capture by value.

#include <coroutine>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/panic.h"
#include "commands/job.h"
#include "commands/runtime.h"

namespace od::commands {

// Thrown by `co_await job(...)` when the job failed; the command replies with its failure form.
struct JobFailed : std::exception {
    explicit JobFailed(JobFailure f) : failure(std::move(f)) {}
    const char* what() const noexcept override { return "blocking job failed"; }
    JobFailure failure;
};

namespace detail {

struct PromiseBase {
    std::shared_ptr<Executor> executor;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            auto next = self.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct ValuePromise : PromiseBase {
    std::optional<T> value;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct ValuePromise<void> : PromiseBase {
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

// A lazily started coroutine that produces a T (or throws). Awaitable from another Task.
template <class T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::ValuePromise<T> {
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
    };
    using Handle = std::coroutine_handle<promise_type>;
    using value_type = T;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept {
        handle_.promise().executor = caller.promise().executor;
        handle_.promise().continuation = caller;
        return handle_;
    }
    T await_resume() { return handle_.promise().take(); }

private:
    explicit Task(Handle h) : handle_(h) {}
    Handle handle_;
};

namespace detail {

template <class R>
using JobResult = std::expected<R, JobFailure>;

// ThrowOnFailure: `job` (a failed job throws JobFailed) rather than `blocking` (returned).
template <class F, bool ThrowOnFailure>
class BlockingAwaiter {
public:
    using R = std::invoke_result_t<F&>;

    explicit BlockingAwaiter(F fn) : fn_(std::move(fn)) {}

    bool await_ready() const noexcept { return false; }

    template <class P>
    void await_suspend(std::coroutine_handle<P> caller) {
        std::shared_ptr<Executor> executor = caller.promise().executor;
        id_ = next_job_id();
        // Nothing of `this` is touched after the resumption is posted: the awaiter lives in the
        // coroutine frame, which may be running again by then.
        executor->spawn_blocking([this, caller, executor](bool run) mutable {
            if (run) {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn_();
                        result_.emplace();
                    } else {
                        result_.emplace(fn_());
                    }
                } catch (...) {
                    PanicInfo info = report_exception(std::current_exception());
                    result_.emplace(std::unexpected(JobFailure::panicked(id_, info)));
                }
            } else {
                result_.emplace(std::unexpected(JobFailure::cancelled(id_)));
            }
            executor->spawn([caller] { caller.resume(); });
        });
    }

    auto await_resume() {
        if constexpr (ThrowOnFailure) {
            if (!*result_) throw JobFailed(std::move(result_->error()));
            if constexpr (!std::is_void_v<R>) return std::move(**result_);
        } else {
            return std::move(*result_);
        }
    }

private:
    F fn_;
    JobId id_ = 0;
    std::optional<JobResult<R>> result_;
};

}  // namespace detail

// Runs fn as one job on the blocking pool; the result is fn's value, or why the job failed.
template <class F>
[[nodiscard]] auto blocking(F fn) {
    return detail::BlockingAwaiter<F, false>(std::move(fn));
}

// Runs fn as one job on the blocking pool; the result is fn's value. A failed job ends the
// command with its failure form ("Task panicked", the job's description, ...).
template <class F>
[[nodiscard]] auto job(F fn) {
    return detail::BlockingAwaiter<F, true>(std::move(fn));
}

}  // namespace od::commands
