#pragma once
// The tray icon of the Win32 desktop: Shell_NotifyIconW with the tray menu (TrackPopupMenuEx),
// click events, the balloon that Windows 10 and 11 show as a notification, and the icon added
// again when Explorer restarts (the "TaskbarCreated" message).
//
// The icon belongs to an owner window that the desktop keeps: a hidden top-level window (only
// top-level windows receive "TaskbarCreated"), whose window procedure passes every message to
// handle_message first. Everything runs on the owner's thread.

#include "shell/desktop.h"
#include "shell/win/icon.h"

#include <windows.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace od::shell {

class WinTray {
public:
    // Adds the icon. An icon that Explorer does not take now (no taskbar yet) is not an error:
    // visible() stays false until the taskbar announces itself and takes it.
    static std::expected<std::unique_ptr<WinTray>, std::string> make(HWND owner, TraySettings settings);
    ~WinTray();  // removes the icon
    WinTray(const WinTray&) = delete;
    WinTray& operator=(const WinTray&) = delete;

    // True when the message was the tray's (its callback, its menu's commands, the taskbar's
    // return); result is then the window procedure's answer.
    bool handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result);

    // Whether Explorer took the icon (the last add or re-add succeeded).
    bool visible() const { return visible_; }

    // A notification balloon from the icon (NIF_INFO); title and body are cut at the lengths
    // Windows takes (63 and 255 UTF-16 units), never inside a character.
    std::expected<void, std::string> notify(std::string_view title, std::string_view body);

    // The message Explorer sends for events on the icon, and the command identifier of the menu's
    // first item (the others follow in order): what a test sends to stand in for Explorer and the
    // menu.
    UINT callback_message() const { return callback_message_; }
    static constexpr UINT first_command = 0x7100;

private:
    WinTray(HWND owner, TraySettings settings);
    bool add();
    void show_menu(POINT at);
    void deliver(TrayIconEvent::Kind kind, TrayIconEvent::Button button, TrayIconEvent::State state);

    HWND owner_;
    TraySettings settings_;
    UniqueIcon icon_;
    HMENU menu_ = nullptr;
    UINT callback_message_ = 0;
    UINT taskbar_created_ = 0;
    bool visible_ = false;
};

}  // namespace od::shell
