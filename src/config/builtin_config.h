#pragma once
// BuiltInConfig: the constant configuration of the main program, built once at start-up (on a
// thread of its own, see shell/startup) and handed to the desktop shell before any window exists.

#include "config/asset_store.h"
#include "config/permissions.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace od::config {

inline constexpr std::string_view product_name = "Orvane Davov";
inline constexpr std::string_view product_version = "1.5.3";
inline constexpr std::string_view app_identifier = "com.orvanesuite.app";
inline constexpr std::string_view deep_link_scheme = "orvanesuite";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view overlay_window_label = "performance-overlay";

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release, build;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Strict semantic version ("1.5.3", "2.0.0-rc.1+b7"); leading zeros refused.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct WindowSettings {
    std::string label;
    std::string start_page;  // relative to the program's page origin
    std::string title;
    bool create_at_start = true;
    double width = 0, height = 0;  // inner size, logical pixels
    std::optional<std::pair<double, double>> min_size, max_size;
    std::optional<std::pair<double, double>> position;
    bool center = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool drag_drop = true;      // file drops handled by the shell
    bool zoom_hotkeys = false;  // Ctrl with plus, minus or the wheel
    bool browser_extensions = false;
    bool incognito = false;  // browsing data persists between runs
    bool scripts_enabled = true;
};

struct SecuritySettings {
    std::string page_policy;                // the page security policy
    std::optional<std::string> dev_policy;  // none
    bool freeze_prototype = false;
    bool add_hashes_and_nonces = true;
    bool asset_protocol = false;
    std::vector<Capability> capabilities;
};

struct PackageIdentity {
    std::string name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view short_name;
};

struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row by row
};

struct BuiltInConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    std::vector<std::string> icon_files;
    std::vector<std::pair<std::string, std::string>> service_settings;  // service -> JSON text, in order
    PackageIdentity package;
    Image default_window_icon;
    PackedAssetStore assets;
    PermissionAuthority permissions;
};

// The page security policy: nine directives, each ended by ";", separated by a blank.
std::string page_security_policy();

// The default window icon: 32 by 32 RGBA pixels.
Image default_window_icon();

// The updater's address template and its request path for a version on this target.
inline constexpr std::string_view updater_endpoint =
    "https://api.orvanesuite.app/api/update/{{target}}/{{arch}}/{{current_version}}";
std::string updater_url(std::string_view target, std::string_view arch, std::string_view version);

// Builds the record from constants and the store. Raises a fatal error (od::panic) when a
// permission or the version text does not parse, which the constants here never cause.
BuiltInConfig generate_context(PackedAssetStore assets);

}  // namespace od::config
