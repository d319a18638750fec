#include "shell/win/tray.h"

#include "base/text.h"
#include "platform/error.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cwchar>
#include <utility>

namespace od::shell {
namespace {

constexpr UINT icon_id = 1;

// Copies at most cap - 1 UTF-16 units and the terminating NUL, never half of a surrogate pair.
template <std::size_t N>
void copy_cut(wchar_t (&dst)[N], std::string_view utf8) {
    std::wstring text = text::to_wide(utf8);
    std::size_t n = std::min(text.size(), N - 1);
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::wmemcpy(dst, text.data(), n);
    dst[n] = L'\0';
}

// Menu texts are shown as they stand: "&" would otherwise mark the next letter as the item's key.
std::wstring menu_text(std::string_view utf8) {
    std::wstring out;
    for (wchar_t c : text::to_wide(utf8)) {
        out += c;
        if (c == L'&') out += L'&';
    }
    return out;
}

NOTIFYICONDATAW icon_data(HWND owner) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner;
    data.uID = icon_id;
    return data;
}

}  // namespace

WinTray::WinTray(HWND owner, TraySettings settings) : owner_(owner), settings_(std::move(settings)) {}

std::expected<std::unique_ptr<WinTray>, std::string> WinTray::make(HWND owner, TraySettings settings) {
    if (!IsWindow(owner)) return std::unexpected("the tray icon has no owner window");
    std::unique_ptr<WinTray> tray(new WinTray(owner, std::move(settings)));
    tray->icon_ = icon_from_image(tray->settings_.icon);
    if (!tray->icon_) return std::unexpected("invalid tray icon image");
    tray->menu_ = CreatePopupMenu();
    if (!tray->menu_) return std::unexpected("cannot create the tray menu: " + platform::last_os_error().text());
    UINT command = first_command;
    for (const MenuItem& item : tray->settings_.menu) {
        const UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
        if (!AppendMenuW(tray->menu_, flags, command++, menu_text(item.text).c_str()))
            return std::unexpected("cannot create the tray menu item \"" + item.id +
                                   "\": " + platform::last_os_error().text());
    }
    tray->callback_message_ = RegisterWindowMessageW(L"OrvaneDavov.TrayIcon");
    tray->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    if (tray->callback_message_ == 0 || tray->taskbar_created_ == 0)
        return std::unexpected("cannot register the tray messages: " + platform::last_os_error().text());
    // The program runs elevated: without this, the message filter drops Explorer's messages (it
    // runs without elevation) and the icon would neither answer nor come back after a restart of
    // Explorer. Only these two are let through; the menu's commands come from this thread.
    ChangeWindowMessageFilterEx(owner, tray->taskbar_created_, MSGFLT_ALLOW, nullptr);
    ChangeWindowMessageFilterEx(owner, tray->callback_message_, MSGFLT_ALLOW, nullptr);
    tray->add();
    return tray;
}

WinTray::~WinTray() {
    if (visible_) {
        NOTIFYICONDATAW data = icon_data(owner_);
        Shell_NotifyIconW(NIM_DELETE, &data);
    }
    if (menu_) DestroyMenu(menu_);
}

bool WinTray::add() {
    NOTIFYICONDATAW data = icon_data(owner_);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = callback_message_;
    data.hIcon = icon_.get();
    copy_cut(data.szTip, settings_.tooltip);
    // After a restart of Explorer the icon is gone; after a false alarm it is still there.
    visible_ = Shell_NotifyIconW(NIM_ADD, &data) || Shell_NotifyIconW(NIM_MODIFY, &data);
    if (visible_) {
        // Events carry the event in the low word of lParam and the anchor point in wParam.
        data.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data);
    }
    return visible_;
}

void WinTray::deliver(TrayIconEvent::Kind kind, TrayIconEvent::Button button, TrayIconEvent::State state) {
    if (settings_.on_icon) settings_.on_icon(TrayIconEvent{kind, button, state});
}

void WinTray::show_menu(POINT at) {
    // The menu closes on a click elsewhere only while the owner is the foreground window.
    SetForegroundWindow(owner_);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    TrackPopupMenuEx(menu_, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, owner_, nullptr);
    PostMessageW(owner_, WM_NULL, 0, 0);
}

bool WinTray::handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) {
    if (window != owner_) return false;
    using Kind = TrayIconEvent::Kind;
    using Button = TrayIconEvent::Button;
    using State = TrayIconEvent::State;
    if (message == taskbar_created_) {
        add();
        result = 0;
        return true;
    }
    if (message == WM_COMMAND) {
        const UINT command = LOWORD(wparam);
        if (HIWORD(wparam) != 0 || lparam != 0 || command < first_command ||
            command >= first_command + settings_.menu.size())
            return false;
        const std::string id = settings_.menu[command - first_command].id;
        if (settings_.on_menu) settings_.on_menu(id);
        result = 0;
        return true;
    }
    if (message != callback_message_) return false;
    result = 0;
    switch (LOWORD(lparam)) {
        case WM_LBUTTONDOWN: deliver(Kind::click, Button::left, State::down); break;
        case WM_LBUTTONUP: deliver(Kind::click, Button::left, State::up); break;
        case WM_RBUTTONDOWN: deliver(Kind::click, Button::right, State::down); break;
        case WM_RBUTTONUP: deliver(Kind::click, Button::right, State::up); break;
        case WM_MBUTTONDOWN: deliver(Kind::click, Button::middle, State::down); break;
        case WM_MBUTTONUP: deliver(Kind::click, Button::middle, State::up); break;
        case WM_LBUTTONDBLCLK: deliver(Kind::double_click, Button::left, State::down); break;
        case WM_RBUTTONDBLCLK: deliver(Kind::double_click, Button::right, State::down); break;
        case WM_MBUTTONDBLCLK: deliver(Kind::double_click, Button::middle, State::down); break;
        case WM_MOUSEMOVE: deliver(Kind::move, Button::left, State::up); break;
        case NIN_POPUPOPEN: deliver(Kind::enter, Button::left, State::up); break;
        case NIN_POPUPCLOSE: deliver(Kind::leave, Button::left, State::up); break;
        // Enter or space on the icon chosen with the keyboard: what a left click is to the mouse.
        case NIN_KEYSELECT: deliver(Kind::click, Button::left, State::up); break;
        case WM_CONTEXTMENU: show_menu(POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)}); break;
        default: break;
    }
    return true;
}

std::expected<void, std::string> WinTray::notify(std::string_view title, std::string_view body) {
    if (!visible_) return std::unexpected("the tray icon is not shown, so it cannot show a notification");
    // An empty text takes the balloon away instead of showing it.
    if (body.empty()) std::swap(title, body);
    if (body.empty()) return std::unexpected("a notification needs a title or a text");
    NOTIFYICONDATAW data = icon_data(owner_);
    data.uFlags = NIF_INFO;
    copy_cut(data.szInfoTitle, title);
    copy_cut(data.szInfo, body);
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    data.hBalloonIcon = icon_.get();
    if (!Shell_NotifyIconW(NIM_MODIFY, &data))
        return std::unexpected("the notification was not shown: " + platform::last_os_error().text());
    return {};
}

}  // namespace od::shell
