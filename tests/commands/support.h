#pragma once
// Small record and enumeration types, and helpers shared by the command tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/args.h"
#include "commands/call.h"
#include "records/record.h"

namespace od::commands::testing {

struct Point {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};
constexpr auto describe(json::tag<Point>) {
    using json::field;
    return json::record<Point>("Point", field("x", &Point::x), field("y", &Point::y));
}

enum class Priority { low, below_normal, normal, above_normal, high };
constexpr auto describe(json::tag<Priority>) {
    return json::enumeration<Priority>("Priority", {{Priority::low, "low"},
                                                    {Priority::below_normal, "below_normal"},
                                                    {Priority::normal, "normal"},
                                                    {Priority::above_normal, "above_normal"},
                                                    {Priority::high, "high"}});
}

template <class T>
struct is_injected : std::false_type {};
template <>
struct is_injected<AppRef> : std::true_type {};
template <>
struct is_injected<CallingWindow> : std::true_type {};
template <class T>
struct is_injected<State<T>> : std::true_type {};

class DiscardingResponder final : public Responder {
public:
    void respond(Reply) override {}
};

// Takes one argument of type T from a payload exactly as a command entry does; the result is
// "ok <JSON of the value>" or the full error text.
template <class T>
std::string take(std::string_view command, std::string_view key, Payload payload, CallingView view = {},
                 std::shared_ptr<AppHandle> app = nullptr,
                 std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>()) {
    Invocation invocation{std::string(command), std::move(payload), std::move(view), std::move(app),
                          std::make_shared<DiscardingResponder>()};
    Call call(std::move(invocation), *find_in_catalogue(command), 1, nullptr, std::move(states));
    ArgSource source(call);
    auto value = ArgReader<T>::read(source, key);
    if (!value) return value.error();
    if constexpr (is_injected<T>::value) {
        return "ok";
    } else {
        return "ok " + json::to_json(*value);
    }
}

// A gate that a test opens once; bodies wait on it (never for longer than the test allows).
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

inline Reply ok(std::string json) { return Reply(std::move(json)); }
inline Reply rejected(std::string text) { return Reply(std::unexpect, std::move(text)); }

inline Payload json_payload(std::string text) { return Payload{Payload::Kind::json, std::move(text)}; }
inline Payload bytes_payload(std::string bytes) { return Payload{Payload::Kind::bytes, std::move(bytes)}; }

}  // namespace od::commands::testing
