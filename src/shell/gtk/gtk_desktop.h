#pragma once
// The Linux platform layer: GTK 3 windows with WebKitGTK 4.1 web views showing the packed pages
// from a private URI scheme, the tray (AppIndicator where an indicator host runs, a status icon
// elsewhere), libnotify notifications and single instance through a Unix-domain socket in the
// user's runtime folder. No GTK type leaks out of this header.

#include "shell/desktop.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace od::shell {

// The origin of the program's own pages.
inline constexpr std::string_view page_scheme = "orvane-app";
inline constexpr std::string_view page_origin = "orvane-app://localhost";

struct GtkDesktopOptions {
    std::filesystem::path executable;  // the running program
    std::string app_identifier;        // names the data and runtime folders
    // How long a window's first paint is waited for before what waits for it goes ahead anyway;
    // only tests make it shorter.
    std::chrono::milliseconds first_paint_wait = std::chrono::seconds(10);
};

// Settles the session bus address first (settle_session_bus_address): make it before the program
// starts any thread.
std::unique_ptr<Desktop> make_gtk_desktop(GtkDesktopOptions options);

}  // namespace od::shell
