#pragma once
// Taking a command's arguments.
//
// Each argument is taken by its key from the call's JSON object, in the order the command
// declares them; the first failure ends the call with
//     "invalid args `<key>` for command `<name>`: <message>"
// and the body does not run. The messages of wrongly typed values come from the record readers
// (records/record.h); this file adds only what belongs to the call itself: the missing key, the
// payload that holds no readable arguments (bytes, or text that is not JSON) and the injected
// values.
//
// Payload types: any type the record layer can read (text, flag, all integer widths, f32/f64
// from any JSON number, lists, records in object or array form, described enumerations,
// od::json::Value) and std::optional of them (absent or null means none).
//
// Injected types, never looked up in the payload (their key is only a label for error texts,
// conventionally "app", "window" and "state"):
//   AppRef         the application that owns the calling view; always present
//   CallingWindow  the window of the calling view, when that view is the window's only view
//   State<T>       the shared state object of type T registered at start-up

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "commands/app_handle.h"
#include "commands/call.h"
#include "records/record.h"

namespace od::commands {

using AppRef = std::shared_ptr<AppHandle>;

struct CallingWindow {
    std::shared_ptr<Window> window;
    Window* operator->() const { return window.get(); }
    Window& operator*() const { return *window; }
};

template <class T>
struct State {
    std::shared_ptr<T> object;
    T* operator->() const { return object.get(); }
    T& operator*() const { return *object; }
};

// "invalid args `<key>` for command `<command>`: <message>".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);

// The payload of one call, parsed once, as the argument readers see it.
class ArgSource {
public:
    explicit ArgSource(const Call& call);

    const Call& call() const { return call_; }
    std::string_view command() const { return call_.name(); }

    // The error text for any key read from a payload that holds no readable arguments: raw bytes,
    // or text that is not JSON. Such a payload never reads as "every key missing": a truncated
    // call of a command whose arguments are all optional would otherwise run with none of them.
    std::optional<std::string> unreadable(std::string_view key) const;

    // The value under key; nullptr when the key is absent or the payload is not a JSON object
    // (an array, a string, a number, null).
    const json::Value* find(std::string_view key) const;

    // The complete error texts.
    std::string missing_key(std::string_view key) const;
    std::string error(std::string_view key, std::string_view message) const {
        return invalid_args(key, command(), message);
    }

private:
    const Call& call_;
    bool bytes_ = false;
    std::optional<std::string> parse_error_;  // the JSON reader's message for text that does not parse
    json::Value payload_;
};

// How one parameter type is taken. read(source, key) gives the value or the full error text.
template <class T>
struct ArgReader {
    static std::expected<T, std::string> read(const ArgSource& source, std::string_view key) {
        if (auto refused = source.unreadable(key)) return std::unexpected(std::move(*refused));
        const json::Value* value = source.find(key);
        if (!value) return std::unexpected(source.missing_key(key));
        auto result = json::from_value<T>(*value);
        if (!result) return std::unexpected(source.error(key, result.error()));
        return result;
    }
};

// Absent or null: none. A payload without readable arguments is refused here too.
template <class T>
struct ArgReader<std::optional<T>> {
    static std::expected<std::optional<T>, std::string> read(const ArgSource& source, std::string_view key) {
        if (auto refused = source.unreadable(key)) return std::unexpected(std::move(*refused));
        const json::Value* value = source.find(key);
        if (!value || value->is_null()) return std::optional<T>();
        auto result = ArgReader<T>::read(source, key);
        if (!result) return std::unexpected(std::move(result.error()));
        return std::optional<T>(std::move(*result));
    }
};

// An enumeration argument is one of its texts; anything but a string is refused with the list
// of the texts as what was expected.
template <json::enum_type E>
struct ArgReader<E> {
    static std::expected<E, std::string> read(const ArgSource& source, std::string_view key) {
        if (auto refused = source.unreadable(key)) return std::unexpected(std::move(*refused));
        const json::Value* value = source.find(key);
        if (!value) return std::unexpected(source.missing_key(key));
        if (!value->is_string()) {
            return std::unexpected(source.error(
                key, json::invalid_type_text(json::describe_found(*value), json::variant_names_text<E>())));
        }
        auto result = json::from_value<E>(*value);
        if (!result) return std::unexpected(source.error(key, result.error()));
        return result;
    }
};

template <>
struct ArgReader<AppRef> {
    static std::expected<AppRef, std::string> read(const ArgSource& source, std::string_view key);
};

template <>
struct ArgReader<CallingWindow> {
    static std::expected<CallingWindow, std::string> read(const ArgSource& source, std::string_view key);
};

template <class T>
struct ArgReader<State<T>> {
    static std::expected<State<T>, std::string> read(const ArgSource& source, std::string_view key) {
        auto object = source.call().states().template get<T>();
        if (!object) {
            return std::unexpected(
                source.error(key, "no shared state of this type is registered with the application"));
        }
        return State<T>{std::move(object)};
    }
};

}  // namespace od::commands
