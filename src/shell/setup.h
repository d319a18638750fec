#pragma once
// The setup step: run once on the window thread after the configured windows exist.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace od::shell {

class App;

// The built-in feature switches, as JSON text (two-space indentation, one key per line).
extern const std::string_view feature_switches;

// True only when the text parses, holds performanceOverlay and its value is the boolean true.
bool overlay_switch_from(std::string_view switches_json);

// How long a hidden start waits for an old-style system tray to take the icon in before it shows
// the window: a panel answers within a fraction of a second, even on a loaded machine.
inline constexpr std::chrono::milliseconds kTrayAnswerWait{3'000};

// Errors: those of creating the tray menu or tray icon, unchanged.
std::expected<void, std::string> setup_app(App& app);

}  // namespace od::shell
