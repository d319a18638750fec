#pragma once
// Turning a command body's result into the page's reply.
//
//   nothing (void)                      success, null
//   std::expected<void, std::string>    success null, or the error text as the rejection
//   std::expected<T, std::string>       T as below, or the error text as the rejection
//   RawJson                             success with that JSON text, unchanged
//   any other T the record layer writes success with its JSON form (flags, numbers, texts,
//                                       records, lists, maps, std::optional (absent: null),
//                                       od::json::Value); a writer failure is the rejection
//                                       with the writer's text

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "commands/app_handle.h"
#include "records/record.h"

namespace od::commands {

// One JSON value that the body has already written.
struct RawJson {
    std::string text;
};

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

template <class T>
Reply make_reply(T&& result) {
    using R = std::remove_cvref_t<T>;
    if constexpr (detail::is_expected<R>::value) {
        static_assert(std::is_convertible_v<typename R::error_type, std::string>, "a command's error is a text");
        if (!result) return std::unexpected(std::string(std::forward<T>(result).error()));
        if constexpr (std::is_void_v<typename R::value_type>) {
            return std::string("null");
        } else {
            return make_reply(std::move(*result));
        }
    } else if constexpr (std::is_same_v<R, RawJson>) {
        return std::forward<T>(result).text;
    } else {
        return json::to_reply(R(std::forward<T>(result)));
    }
}

inline Reply make_reply() { return std::string("null"); }

}  // namespace od::commands
