#pragma once
// The tray icon: an AppIndicator (StatusNotifierItem) where an indicator host runs on the session
// bus, a GTK status icon (XEmbed system tray) elsewhere.

#include "shell/desktop.h"

#include <expected>
#include <memory>
#include <string>

namespace od::shell {

class Tray {
public:
    virtual ~Tray() = default;
    virtual const char* kind() const = 0;
};

// A session bus that already runs (its address is set, or the user's bus socket exists).
bool session_bus_available();

std::expected<std::unique_ptr<Tray>, std::string> make_tray(TraySpec tray_spec, const std::string& app_identifier);

}  // namespace od::shell
