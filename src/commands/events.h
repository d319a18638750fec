#pragma once
// Events sent to the pages. Callable from any thread: the application handle posts to the
// window thread itself.

#include <expected>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "records/record.h"

namespace od::commands {

namespace events {
inline constexpr std::string_view speed_progress = "speed-progress";
inline constexpr std::string_view maintenance_output = "maintenance-output";
inline constexpr std::string_view dism_progress = "dism-progress";
inline constexpr std::string_view performance_overlay_update = "performance-overlay:update";
inline constexpr std::string_view deep_link_auth = "deep-link-auth";
}  // namespace events

// A name made only of letters, digits and the characters "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// Sends one event whose payload is already a JSON text. An invalid name sends nothing and gives
// an error naming the event; a failure of the shell comes back as its text.
std::expected<void, std::string> emit_json(AppHandle& app, std::string_view event, std::string_view payload_json);

// Sends one event with the JSON form of payload (records/record.h).
template <class T>
std::expected<void, std::string> emit(AppHandle& app, std::string_view event, const T& payload) {
    if (!is_valid_event_name(event)) return emit_json(app, event, "null");  // the name's error
    auto json = json::to_json_checked(payload);
    if (!json) return std::unexpected(std::move(json.error()));
    return emit_json(app, event, *json);
}

}  // namespace od::commands
