#pragma once
// Coroutine bodies for asynchronous commands.
//
// Most asynchronous commands are declared as a plain function that runs as one blocking job or
// inside the task (commands/table.h). A command that mixes the two, or answers a failed job with
// a result of its own, is written as a coroutine returning Task<R>:
//
//     table.task("execute_ping_test", {"host"}, [](std::string host) -> Task<PingResult> {
//         auto ping = [host] { return execute_ping(host); };
//         auto result = co_await blocking(ping);
//         if (!result) co_return PingResult{"error", 0, "error"};
//         co_return *result;
//     });
//
// Between its awaits the coroutine runs on the task pool; `blocking(fn)` runs a copy of fn as
// one job on the blocking pool and resumes the coroutine on the task pool when the job has
// ended, so no task-pool thread waits for it. `job(fn)` is the same, except that a failed job
// ends the command with the command's own failure form instead of being returned.
//
// Name every lambda and every braced temporary before the co_await that uses it. g++ 12
// miscompiles class temporaries made by a lambda expression or a braced initialiser inside a
// co_await expression (they are destroyed twice or relocated bytewise, which corrupts the
// heap). blocking() and job() therefore take only a named callable; a lambda written straight
// into them does not compile. Function results (`co_await load(id)`) and co_return of braced
// records are fine.
//
// Capture by value in lambdas handed to blocking/job: they run on another thread.

#include <atomic>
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
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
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

    // The job may end (or be cancelled because the pool is closed) before this returns; the
    // state exchange decides who resumes the coroutine: the job, through the task pool, when
    // the coroutine has already suspended; otherwise nobody, and the coroutine just goes on.
    template <class P>
    bool await_suspend(std::coroutine_handle<P> caller) {
        std::shared_ptr<Executor> executor = caller.promise().executor;
        id_ = next_job_id();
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
            // The last touch of `this`: once the coroutine runs again the awaiter may be gone.
            if (state_.exchange(kFinished, std::memory_order_acq_rel) == kSuspended) {
                executor->spawn([caller] { caller.resume(); });
            }
        });
        return state_.exchange(kSuspended, std::memory_order_acq_rel) != kFinished;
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
    static constexpr int kSuspending = 0;
    static constexpr int kSuspended = 1;
    static constexpr int kFinished = 2;

    F fn_;
    JobId id_ = 0;
    std::optional<JobResult<R>> result_;
    std::atomic<int> state_{kSuspending};
};

}  // namespace detail

// Runs a copy of fn as one job on the blocking pool; the result is fn's value, or why the job
// failed (std::expected<R, JobFailure>).
template <class F>
[[nodiscard]] auto blocking(const F& fn) {
    return detail::BlockingAwaiter<F, false>(F(fn));
}

// Runs a copy of fn as one job on the blocking pool; the result is fn's value. A failed job ends
// the command with its failure form ("Task panicked", the job's description, ...).
template <class F>
[[nodiscard]] auto job(const F& fn) {
    return detail::BlockingAwaiter<F, true>(F(fn));
}

// A temporary callable, refused: see the note at the top of this file.
template <class F>
    requires(!std::is_lvalue_reference_v<F>)
void blocking(F&&) {
    static_assert(sizeof(F) == 0,
                  "name the callable first (auto work = [..]{..}; co_await blocking(work);): "
                  "g++ 12 miscompiles a lambda built inside a co_await expression");
}
template <class F>
    requires(!std::is_lvalue_reference_v<F>)
void job(F&&) {
    static_assert(sizeof(F) == 0,
                  "name the callable first (auto work = [..]{..}; co_await job(work);): "
                  "g++ 12 miscompiles a lambda built inside a co_await expression");
}

}  // namespace od::commands
