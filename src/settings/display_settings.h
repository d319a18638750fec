#pragma once
// The displays as the Settings page shows them: each monitor attached to the desktop with its
// current mode, the modes a monitor offers, a summary of the main display with its scaling, and a
// change of a monitor's mode.
//
//   get_monitors {}                                   list of MonitorInfo, never fails
//   get_display_info {}                               DisplayInfo, or the error of a tool that
//                                                     cannot start
//   get_all_display_modes {deviceId}                  list of DisplayMode, largest first
//   set_display_mode {deviceId, width, height, refreshRate}   null, or the change's code
//
// The records' JSON forms are declared with the commands (settings_commands.cpp); tests see them as
// replies.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display.h"
#include "platform/process.h"

namespace od::settings {

struct DisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float refresh_rate = 0;
};

struct MonitorInfo {
    std::string id;
    std::string name;
    bool is_primary = false;
    std::string current_resolution;    // "1920x1080" or "Unknown"
    std::string current_refresh_rate;  // "60Hz", "59.94Hz" or "Unknown"
    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

struct DisplayInfo {
    std::string resolution;
    std::string refresh_rate;
    std::string scaling;
    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

inline constexpr std::string_view kDxgiFactoryFailed = "Failed to create DXGI factory";
inline constexpr std::string_view kDisplayChangeFailed = "Failed to change display mode. Error code: ";

std::vector<MonitorInfo> get_monitors(platform::Display& display);

// The adapters' modes of the outputs named device_id, or the device's own settings of 32 bits per
// pixel or more when no output gives any; without near-duplicates; largest first.
std::expected<std::vector<DisplayMode>, std::string> get_all_display_modes(platform::Display& display,
                                                                           std::string_view device_id);

// The last readable values of the video controllers and the user's applied scaling; fails with
// the start failure of wmic or PowerShell.
std::expected<DisplayInfo, std::string> get_display_info(platform::ProcessRunner& runner);

// The frequency asked for a rate: nearest whole hertz, halves away from zero, saturating.
std::uint32_t display_frequency_for(float refresh_rate);

std::expected<void, std::string> set_display_mode(platform::Display& display, std::string_view device_id,
                                                  std::uint32_t width, std::uint32_t height, float refresh_rate);

// The refresh text of a monitor whose current mode is width x height at frequency hertz, refined
// from its mode list: "60Hz", "59.94Hz".
std::string refresh_rate_text(std::uint32_t width, std::uint32_t height, std::uint32_t frequency,
                              const std::vector<DisplayMode>* modes);

// The modes in the order the page lists them: width, then height, then rate, each largest first;
// rates that do not compare (not a number) count as equal, and equal entries keep their order.
void sort_display_modes(std::vector<DisplayMode>& modes);

struct DisplayServices {
    std::shared_ptr<platform::Display> display;
    std::shared_ptr<platform::ProcessRunner> processes;
};

// The machine's displays and the program's process runner (tools folder from the environment).
DisplayServices system_display_services();

}  // namespace od::settings
