#include "shell/win/tray.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace od::shell {
namespace {

WinTray* current_tray = nullptr;

LRESULT CALLBACK owner_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    LRESULT result = 0;
    if (current_tray && current_tray->handle_message(window, message, wparam, lparam, result)) return result;
    return DefWindowProcW(window, message, wparam, lparam);
}

// A hidden top-level window, as the desktop keeps for its tray, and a tray on it that records
// what reaches its handlers.
class TrayTest : public testing::Test {
protected:
    void SetUp() override {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = owner_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"OdTrayTestOwner";
        RegisterClassExW(&window_class);
        owner = CreateWindowExW(0, L"OdTrayTestOwner", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(owner, nullptr);
    }
    void TearDown() override {
        current_tray = nullptr;
        tray.reset();
        if (owner) DestroyWindow(owner);
    }

    void make_tray(std::vector<MenuItem> menu = {{"show", "Mostrar Orvane Davov"}, {"quit", "Cerrar"}}) {
        TraySettings settings;
        settings.icon = config::Image{2, 2, std::vector<std::uint8_t>(16, 0x80)};
        settings.tooltip = "Orvane Davov";
        settings.menu = std::move(menu);
        settings.on_menu = [this](std::string_view id) { chosen.emplace_back(id); };
        settings.on_icon = [this](const TrayIconEvent& e) { events.push_back(e); };
        auto made = WinTray::make(owner, std::move(settings));
        ASSERT_TRUE(made) << made.error();
        tray = std::move(*made);
        current_tray = tray.get();
    }

    // What Explorer sends for an event on the icon (the version 4 form: event in the low word).
    void explorer_sends(UINT event, int x = 100, int y = 200) {
        SendMessageW(owner, tray->callback_message(), MAKEWPARAM(x, y), MAKELPARAM(event, 1));
    }

    // Runs the owner's messages until `done` or the bound.
    template <class Done>
    bool pump_until(Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            Sleep(10);
        }
        return done();
    }

    HWND owner = nullptr;
    std::unique_ptr<WinTray> tray;
    std::vector<std::string> chosen;
    std::vector<TrayIconEvent> events;
};

TEST_F(TrayTest, IconEventsReachTheHandlerAsTheyHappened) {
    make_tray();
    using K = TrayIconEvent::Kind;
    using B = TrayIconEvent::Button;
    using S = TrayIconEvent::State;
    struct Case {
        UINT event;
        K kind;
        B button;
        S state;
    };
    const Case cases[] = {
        {WM_LBUTTONDOWN, K::click, B::left, S::down},
        {WM_LBUTTONUP, K::click, B::left, S::up},
        {WM_RBUTTONDOWN, K::click, B::right, S::down},
        {WM_RBUTTONUP, K::click, B::right, S::up},
        {WM_MBUTTONUP, K::click, B::middle, S::up},
        {WM_LBUTTONDBLCLK, K::double_click, B::left, S::down},
        {WM_RBUTTONDBLCLK, K::double_click, B::right, S::down},
        {WM_MOUSEMOVE, K::move, B::left, S::up},
        {NIN_KEYSELECT, K::click, B::left, S::up},
    };
    for (const Case& c : cases) {
        events.clear();
        explorer_sends(c.event);
        ASSERT_EQ(events.size(), 1u) << c.event;
        EXPECT_EQ(events[0].kind, c.kind) << c.event;
        EXPECT_EQ(events[0].button, c.button) << c.event;
        EXPECT_EQ(events[0].state, c.state) << c.event;
    }
    // The selection notice that follows a left button's release is not a second click.
    events.clear();
    explorer_sends(NIN_SELECT);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(chosen.empty());
}

TEST_F(TrayTest, MenuItemsReachTheirHandlers) {
    make_tray(
        {{"show", "Mostrar Orvane Davov"}, {"performance-overlay", "Mostrar / ocultar & más"}, {"quit", "Cerrar"}});
    // The user opens the menu and picks the second item with the keyboard; the menu runs modally
    // inside the icon's message, so a helper thread plays the user.
    std::atomic<bool> menu_seen{false};
    std::wstring second_text;
    std::thread user([&] {
        HWND menu = nullptr;
        for (int i = 0; i < 500 && !menu; ++i) {
            menu = FindWindowW(L"#32768", nullptr);
            if (!menu) Sleep(10);
        }
        if (!menu) return;
        menu_seen = true;
        HMENU handle = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0));
        wchar_t text[128]{};
        if (handle) GetMenuStringW(handle, 1, text, 128, MF_BYPOSITION);
        second_text = text;
        for (WPARAM key : {WPARAM{VK_DOWN}, WPARAM{VK_DOWN}, WPARAM{VK_RETURN}}) {
            PostMessageW(menu, WM_KEYDOWN, key, 0);
            Sleep(50);
        }
    });
    explorer_sends(WM_CONTEXTMENU);
    user.join();
    ASSERT_TRUE(menu_seen) << "the tray menu did not open";
    EXPECT_EQ(second_text, L"Mostrar / ocultar && más");  // shown as it stands, not as a shortcut
    ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, std::vector<std::string>{"performance-overlay"});

    // Commands that are not the menu's (another identifier, a control's notification) pass by.
    chosen.clear();
    SendMessageW(owner, WM_COMMAND, MAKEWPARAM(WinTray::first_command + 3, 0), 0);
    SendMessageW(owner, WM_COMMAND, MAKEWPARAM(WinTray::first_command, 1), 0);
    EXPECT_TRUE(chosen.empty());
    SendMessageW(owner, WM_COMMAND, MAKEWPARAM(WinTray::first_command + 2, 0), 0);
    EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

TEST_F(TrayTest, TheIconComesBackWhenTheTaskbarIsCreatedAgain) {
    make_tray();
    ASSERT_TRUE(tray->visible()) << "the system tray did not take the icon";
    // Explorer restarts: its icons are gone, then it announces the new taskbar.
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner;
    data.uID = 1;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    ASSERT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
    SendMessageW(owner, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(tray->visible());
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data)) << "the icon was not added again";

    // A false alarm (the icon is still there) leaves one icon, still shown.
    SendMessageW(owner, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(tray->visible());
    EXPECT_TRUE(tray->notify("Orvane Davov", "Sigue en la bandeja"));
}

TEST_F(TrayTest, RefusesAnUnusableIconOrOwner) {
    TraySettings settings;
    settings.icon = config::Image{32, 32, std::vector<std::uint8_t>(10)};
    auto bad_icon = WinTray::make(owner, settings);
    ASSERT_FALSE(bad_icon);
    EXPECT_EQ(bad_icon.error(), "invalid tray icon image");
    settings.icon = config::Image{1, 1, std::vector<std::uint8_t>(4, 0)};
    EXPECT_FALSE(WinTray::make(nullptr, settings));
}

}  // namespace
}  // namespace od::shell
