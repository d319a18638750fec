#pragma once
// The Windows platform layer: Win32 windows (per-monitor DPI aware) with WebView2 browser views
// showing the packed pages under the program's own origin, the tray and single instance of
// shell/win. WebView2Loader.dll is loaded by full path from the program's folder. No Win32 or
// WebView2 type leaks out of this header.

#include "platform/tool_file.h"
#include "shell/desktop.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace od::shell {

// The origin the browser view shows the program's pages under. Every request to it is answered by
// the program; the reserved name resolves nowhere, so a request the program did not answer fails
// instead of reaching a server.
inline constexpr std::string_view win_page_origin = "https://orvane-app.invalid";

// The exit code of a start without a usable browser view (no WebView2 Runtime, no loader).
inline constexpr int browser_view_missing_exit_code = 3;

// Whether an address lies under the program's origin: the scheme and host of win_page_origin
// exactly (no user name, no port) and then a path. Every check of where a message, a navigation
// or a reply comes from or goes to is this one.
bool is_own_page(std::wstring_view address);

struct WinDesktopOptions {
    std::filesystem::path executable;  // the running program; WebView2Loader.dll lies beside it
    std::string app_identifier;        // names the data folders
    // Tests turn the message boxes off (no browser view, a launch that cannot start); the program
    // never does.
    bool message_boxes = true;
    // The size and SHA-256 of the WebView2Loader.dll the build ships (the program records the
    // SDK's); a loader beside the program that does not match is never loaded, and without a
    // digest none is.
    std::optional<platform::FileDigest> loader_digest;
};

std::unique_ptr<Desktop> make_win_desktop(WinDesktopOptions options);

}  // namespace od::shell
