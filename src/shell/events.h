#pragma once
// What the user does with the windows and the tray icon, and the end of the event loop.

#include "shell/desktop.h"

#include <string_view>

namespace od::shell {

class App;

// Brings the main window back: un-minimised, shown, focused (each asked even if one failed).
void show_main_window(App& app);

// A close request of any window hides it instead while run in background is on; when no tray
// icon is shown, it ends the program whatever that setting says.
void handle_main_window_event(App& app, std::string_view label, WindowEvent& event);

// The tray menu: "show", "quit", and "performance-overlay" when the overlay switch is on.
void handle_tray_menu(bool overlay_switch, App& app, std::string_view item_id);

// A left click released on the tray icon shows the main window; every other event is ignored.
void handle_tray_icon_event(App& app, const TrayIconEvent& event);

// The exit sequence, on the exit event only.
void handle_run_event(App& app, RunEvent event);

}  // namespace od::shell
