#pragma once
// The tray icon: an AppIndicator (StatusNotifierItem) where an indicator host runs on the session
// bus, a GTK status icon (XEmbed system tray) elsewhere.

#include "shell/desktop.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace od::shell {

class Tray {
public:
    virtual ~Tray() = default;
    virtual const char* kind() const = 0;
    // Whether the icon is on screen now; when not, the reason (for the trace).
    virtual bool visible(std::string& why_not) const = 0;
    // Calls `answered` on the main loop once the icon's place is settled: at once for an
    // indicator, when a system tray takes in the status icon, or when `bound` has passed. Not
    // called once the tray is gone.
    virtual void when_answered(std::chrono::milliseconds bound, std::function<void()> answered) = 0;
};

// A session bus that already runs (its address is set, or the user's bus socket exists).
bool session_bus_available();

// Makes the session bus address explicit before anything of GLib looks for it: the user's bus
// socket when there is one, otherwise an address that no bus answers, so that nothing starts a
// bus of its own (GLib would run dbus-launch from PATH). Changes the environment: call it before
// the program starts any thread.
void settle_session_bus_address();

std::expected<std::unique_ptr<Tray>, std::string> make_tray(TraySettings tray_settings,
                                                            const std::string& app_identifier);

}  // namespace od::shell
