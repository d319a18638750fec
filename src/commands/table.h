#pragma once
// The command table: the bodies that feature modules register under the catalogue's names.
//
// A feature declares each command in a few lines: the name, the argument keys in the order they
// are taken, and the body as a C++ callable whose parameters give the argument types:
//
//     void register_power_commands(od::commands::CommandTable& table) {
//         table.sync("set_power_plan", {"guid"},
//                    [](std::string guid) -> std::expected<void, std::string> { ... });
//         table.sync("get_power_plans", [] { return list_power_plans(); });
//     }
//     table.job("apply_optimization", {"category", "id", "active"},
//               [](std::string category, std::string id, bool active) { ... });
//     table.job("run_maintenance", {"window", "tool"},
//               [](CallingWindow window, std::string tool) { ... });
//
// Styles (the catalogue fixes which kind each name is; a mismatch is refused):
//   sync     synchronous commands: the body runs on the command thread, one call at a time in
//            arrival order, never on the window thread;
//   job      asynchronous: arguments are taken in the task, the body runs as one job on the
//            blocking pool, and a failed job is answered in the command's failure form;
//   in_task  asynchronous: the body runs inside the task itself;
//   task     asynchronous: the body is a coroutine returning Task<R> (commands/task.h) that
//            awaits blocking jobs as it needs.
// Results become replies as commands/reply.h describes; argument types are those of
// commands/args.h. A body that throws (or panics) is caught at the task boundary, reported to
// the crash hook, and answered with the command's failure form.

#include <array>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/args.h"
#include "commands/call.h"
#include "commands/catalogue.h"
#include "commands/reply.h"
#include "commands/table_fwd.h"
#include "commands/task.h"

namespace od::commands {

// Takes a call's arguments, runs or starts its body and sees to the reply. Runs on the command
// thread (synchronous commands) or on the task pool (asynchronous ones). Whatever it throws is
// answered by the dispatcher with the command's failure form.
class Handler : public std::enable_shared_from_this<Handler> {
public:
    virtual ~Handler() = default;
    virtual void run(Call& call) const = 0;
};

// How a registration runs its body: the four styles above, or a hand-written handler.
enum class BodyStyle { sync, job, in_task, task, custom };

std::string_view style_name(BodyStyle style);

struct CommandEntry {
    const CatalogueEntry* info = nullptr;  // name, kind and failure form, from the catalogue
    BodyStyle style = BodyStyle::custom;   // as registered
    bool synchronous = false;              // as registered: runs on the command thread
    std::shared_ptr<const Handler> handler;
};

namespace detail {

template <class F>
struct callable : callable<decltype(&F::operator())> {};
template <class R, class... A>
struct callable<R (*)(A...)> {
    using result = R;
    using params = std::tuple<A...>;
};
template <class R, class... A>
struct callable<R (*)(A...) noexcept> : callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...)> : callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...) const> : callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...) noexcept> : callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...) const noexcept> : callable<R (*)(A...)> {};

template <class Params>
struct decayed;
template <class... A>
struct decayed<std::tuple<A...>> {
    static_assert(((!std::is_lvalue_reference_v<A> || std::is_const_v<std::remove_reference_t<A>>) && ...),
                  "command parameters are taken by value or by const reference");
    using type = std::tuple<std::remove_cvref_t<A>...>;
};

template <class Body>
using args_of = typename decayed<typename callable<Body>::params>::type;
template <class Body>
using result_of = typename callable<Body>::result;

template <class T>
bool take_one(const ArgSource& source, std::string_view key, std::optional<T>& slot, std::string& error) {
    auto value = ArgReader<T>::read(source, key);
    if (!value) {
        error = std::move(value.error());
        return false;
    }
    slot.emplace(std::move(*value));
    return true;
}

// Reads every argument in declaration order; the first failure is the result.
template <class Args, std::size_t N>
std::expected<Args, std::string> take_args(const ArgSource& source, const std::array<std::string, N>& keys) {
    static_assert(std::tuple_size_v<Args> == N, "one key per parameter of the body");
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> std::expected<Args, std::string> {
        std::tuple<std::optional<std::tuple_element_t<I, Args>>...> slots;
        std::string error;
        bool ok = (take_one(source, keys[I], std::get<I>(slots), error) && ...);
        if (!ok) return std::unexpected(std::move(error));
        return Args(std::move(*std::get<I>(slots))...);
    }(std::make_index_sequence<N>{});
}

template <std::size_t N>
std::array<std::string, N> key_array(const char* const (&keys)[N]) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string, N>{std::string(keys[I])...};
    }(std::make_index_sequence<N>{});
}

// Runs a body to its reply on the current thread.
template <class Body, class Args>
Reply run_to_reply(const Body& body, Args&& args) {
    using R = decltype(std::apply(body, std::move(args)));
    if constexpr (std::is_void_v<R>) {
        std::apply(body, std::move(args));
        return make_reply();
    } else {
        return make_reply(std::apply(body, std::move(args)));
    }
}

// The root of an asynchronous command's coroutine: it awaits the command's Task and replies.
struct Detached {
    struct promise_type {
        std::shared_ptr<Executor> executor;
        Detached get_return_object() { return Detached{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        // drive() catches everything itself.
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;

    // Runs the coroutine on the calling thread up to its first suspension.
    void start(std::shared_ptr<Executor> executor) {
        handle.promise().executor = std::move(executor);
        handle.resume();
    }
};

template <class R>
Detached drive(Task<R> task, Call call, std::shared_ptr<const Handler> keep_alive) {
    (void)keep_alive;  // the body's captures live in the handler
    try {
        if constexpr (std::is_void_v<R>) {
            co_await std::move(task);
            call.reply(make_reply());
        } else {
            R result = co_await std::move(task);
            call.reply(make_reply(std::move(result)));
        }
    } catch (const JobFailed& failed) {
        call.fail(failed.failure);
    } catch (...) {
        call.fail_with_exception(std::current_exception());
    }
}

template <class R>
void start_driver(Task<R> task, Call& call, std::shared_ptr<const Handler> keep_alive) {
    auto executor = call.executor();
    drive(std::move(task), std::move(call), std::move(keep_alive)).start(std::move(executor));
}

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<Task<T>> : std::true_type {};

// sync and in_task: the body runs where the handler runs.
template <class Body, std::size_t N>
class DirectHandler final : public Handler {
public:
    DirectHandler(std::array<std::string, N> keys, Body body) : keys_(std::move(keys)), body_(std::move(body)) {}
    void run(Call& call) const override {
        ArgSource source(call);
        auto args = take_args<args_of<Body>>(source, keys_);
        if (!args) {
            call.reply(std::unexpected(std::move(args.error())));
            return;
        }
        call.reply(run_to_reply(body_, std::move(*args)));
    }

private:
    std::array<std::string, N> keys_;
    Body body_;
};

// Runs work as one job on the blocking pool and answers the call with its reply, or with the
// command's failure form when the job fails. One coroutine serves every job command, so a
// registration instantiates none of its own (a file of many job commands compiled slowly).
void start_reply_job(std::function<Reply()> work, Call& call, std::shared_ptr<const Handler> keep_alive);

// job: the body runs as one job on the blocking pool, which also makes its reply's text.
template <class Body, std::size_t N>
class JobHandler final : public Handler {
public:
    using Args = args_of<Body>;

    JobHandler(std::array<std::string, N> keys, Body body) : keys_(std::move(keys)), body_(std::move(body)) {}

    void run(Call& call) const override {
        ArgSource source(call);
        auto args = take_args<Args>(source, keys_);
        if (!args) {
            call.reply(std::unexpected(std::move(args.error())));
            return;
        }
        auto self = std::static_pointer_cast<const JobHandler>(shared_from_this());
        // Held apart so that the work stays copyable whatever the argument types are.
        auto taken = std::make_shared<Args>(std::move(*args));
        start_reply_job([self, taken] { return run_to_reply(self->body_, std::move(*taken)); }, call, self);
    }

private:
    std::array<std::string, N> keys_;
    Body body_;
};

// task: the body is a coroutine.
template <class Body, std::size_t N>
class TaskHandler final : public Handler {
public:
    using Args = args_of<Body>;
    static_assert(is_task<result_of<Body>>::value, "a task body returns od::commands::Task<R>");

    TaskHandler(std::array<std::string, N> keys, Body body) : keys_(std::move(keys)), body_(std::move(body)) {}

    void run(Call& call) const override {
        ArgSource source(call);
        auto args = take_args<Args>(source, keys_);
        if (!args) {
            call.reply(std::unexpected(std::move(args.error())));
            return;
        }
        auto task = std::apply(body_, std::move(*args));
        start_driver(std::move(task), call, shared_from_this());
    }

private:
    std::array<std::string, N> keys_;
    Body body_;
};

}  // namespace detail

class CommandTable {
public:
    CommandTable() = default;
    CommandTable(CommandTable&&) noexcept = default;
    CommandTable& operator=(CommandTable&&) noexcept = default;

    // Synchronous commands (catalogue kinds sync and inline).
    template <class Body>
    Added sync(std::string_view name, Body body) {
        return add_with<detail::DirectHandler>(name, BodyStyle::sync, std::array<std::string, 0>{}, std::move(body));
    }
    template <std::size_t N, class Body>
    Added sync(std::string_view name, const char* const (&keys)[N], Body body) {
        return add_with<detail::DirectHandler>(name, BodyStyle::sync, detail::key_array(keys), std::move(body));
    }

    // Asynchronous commands whose body is one blocking job.
    template <class Body>
    Added job(std::string_view name, Body body) {
        return add_with<detail::JobHandler>(name, BodyStyle::job, std::array<std::string, 0>{}, std::move(body));
    }
    template <std::size_t N, class Body>
    Added job(std::string_view name, const char* const (&keys)[N], Body body) {
        return add_with<detail::JobHandler>(name, BodyStyle::job, detail::key_array(keys), std::move(body));
    }

    // Asynchronous commands whose body runs inside the task.
    template <class Body>
    Added in_task(std::string_view name, Body body) {
        return add_with<detail::DirectHandler>(name, BodyStyle::in_task, std::array<std::string, 0>{}, std::move(body));
    }
    template <std::size_t N, class Body>
    Added in_task(std::string_view name, const char* const (&keys)[N], Body body) {
        return add_with<detail::DirectHandler>(name, BodyStyle::in_task, detail::key_array(keys), std::move(body));
    }

    // Asynchronous commands whose body is a coroutine.
    template <class Body>
    Added task(std::string_view name, Body body) {
        return add_with<detail::TaskHandler>(name, BodyStyle::task, std::array<std::string, 0>{}, std::move(body));
    }
    template <std::size_t N, class Body>
    Added task(std::string_view name, const char* const (&keys)[N], Body body) {
        return add_with<detail::TaskHandler>(name, BodyStyle::task, detail::key_array(keys), std::move(body));
    }

    // Adds a hand-written handler. Refused: a name outside the catalogue, a name registered
    // before, and a handler meant for the other kind (synchronous: false for async names).
    Added add(std::string_view name, bool synchronous, std::shared_ptr<const Handler> handler);

    // The entry of exactly this name (byte for byte); nullptr when none. Compares only with the
    // names of the same length and allocates nothing.
    const CommandEntry* find(std::string_view name) const noexcept;

    std::size_t size() const noexcept { return size_; }
    std::vector<const CommandEntry*> entries() const;

private:
    template <template <class, std::size_t> class H, std::size_t N, class Body>
    Added add_with(std::string_view name, BodyStyle style, std::array<std::string, N> keys, Body body) {
        return add_styled(name, style, style == BodyStyle::sync,
                          std::make_shared<H<Body, N>>(std::move(keys), std::move(body)));
    }
    Added add_styled(std::string_view name, BodyStyle style, bool synchronous, std::shared_ptr<const Handler> handler);

    std::array<std::vector<CommandEntry>, kLongestName + 1> by_length_;
    std::size_t size_ = 0;
};

// Problems of a table against the catalogue, judged by what each registration asked for: a name
// the catalogue does not list, a body that runs synchronously where the catalogue says
// asynchronous or the other way round, and a command whose failed work the page learns of as
// "Task panicked" (those whose work is one blocking job) registered with a body that runs inside
// its task instead.
std::vector<std::string> check_against_catalogue(const CommandTable& table);
// Catalogue names that no feature has registered yet.
std::vector<std::string_view> unregistered_names(const CommandTable& table);

}  // namespace od::commands
