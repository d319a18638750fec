#include "shell/win/win_desktop.h"

#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "config/asset_store.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "records/json_value.h"
#include "records/json_writer.h"
#include "shell/callback_guard.h"
#include "shell/page_token.h"
#include "shell/win/com.h"
#include "shell/win/icon.h"
#include "shell/win/single_instance.h"
#include "shell/win/tray.h"

#include <windows.h>

#include <WebView2.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace od::shell {

extern const std::string_view bridge_script;  // bridge.js, embedded at build time

bool is_own_page(std::wstring_view address) {
    // The origin is everything before the path: the scheme, "://" and the authority, which ends at
    // the first '/', '?', '#' or '\\'. Compared whole, so that a longer host, a user name before
    // the host or a port after it is another origin, and a path must follow.
    const std::size_t scheme_end = address.find(L"://");
    if (scheme_end == std::wstring_view::npos) return false;
    const std::size_t authority_end = address.find_first_of(L"/?#\\", scheme_end + 3);
    if (authority_end == std::wstring_view::npos || address[authority_end] != L'/') return false;
    return address.substr(0, authority_end) == text::to_wide(win_page_origin);
}

namespace {

using win::Com;
using win::CoText;
using win::make_handler;

constexpr std::string_view trace = "orvanesuite::shell";
constexpr const wchar_t* window_class = L"OrvaneDavovWindow";
constexpr const wchar_t* owner_class = L"OrvaneDavovOwner";
constexpr UINT wm_tasks = WM_APP + 1;
constexpr DWORD full_screen_style = WS_POPUP | WS_VISIBLE;

std::string json_string(std::string_view s) { return json::to_text(json::Value(std::string(s))); }

std::string hresult_text(HRESULT hr) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(hr));
    return buffer;
}

template <class Fn>
Fn proc(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The per-monitor DPI functions of Windows 10, looked up once: the program still draws (at the
// system scale) where they are missing.
struct DpiFunctions {
    using SetContext = BOOL(WINAPI*)(HANDLE);
    using ForWindow = UINT(WINAPI*)(HWND);
    using ForSystem = UINT(WINAPI*)();
    using AdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    SetContext set_context = nullptr;
    ForWindow for_window = nullptr;
    ForSystem for_system = nullptr;
    AdjustForDpi adjust = nullptr;

    static const DpiFunctions& get() {
        static const DpiFunctions f = [] {
            DpiFunctions d;
            if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
                d.set_context = proc<SetContext>(user32, "SetProcessDpiAwarenessContext");
                d.for_window = proc<ForWindow>(user32, "GetDpiForWindow");
                d.for_system = proc<ForSystem>(user32, "GetDpiForSystem");
                d.adjust = proc<AdjustForDpi>(user32, "AdjustWindowRectExForDpi");
            }
            return d;
        }();
        return f;
    }
};

double scale_of(HWND hwnd) {
    const auto& f = DpiFunctions::get();
    UINT dpi = 0;
    if (hwnd && f.for_window) dpi = f.for_window(hwnd);
    if (dpi == 0 && f.for_system) dpi = f.for_system();
    return dpi == 0 ? 1.0 : dpi / 96.0;
}

// The outer size of a window whose client area is width by height physical pixels.
SIZE outer_for_client(int width, int height, DWORD style, DWORD ex_style, double scale) {
    RECT r{0, 0, width, height};
    const auto& f = DpiFunctions::get();
    if (f.adjust) {
        f.adjust(&r, style, FALSE, ex_style, static_cast<UINT>(scale * 96 + 0.5));
    } else {
        AdjustWindowRectEx(&r, style, FALSE, ex_style);
    }
    return {r.right - r.left, r.bottom - r.top};
}

RECT work_area_of(HMONITOR monitor) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (monitor && GetMonitorInfoW(monitor, &info)) return info.rcWork;
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    return area;
}

// An icon from RGBA rows at one drawn size (the icon handle belongs to the caller), or nothing
// for a malformed image.
HICON icon_from(const config::Image& img, int size) {
    UniqueIcon made = icon_from_image(img);
    if (!made || size <= 0) return made.release();
    // Windows scales the one image to each size it draws; CopyImage gives it a smoother copy.
    HICON sized = static_cast<HICON>(CopyImage(made.get(), IMAGE_ICON, size, size, LR_COPYFROMRESOURCE));
    return sized ? sized : made.release();
}

// Tasks for the window thread, from any thread. The desktop closes it when its loop has ended;
// what is posted afterwards is dropped.
class TaskQueue {
public:
    void attach(HWND hwnd) {
        std::lock_guard lock(mutex_);
        hwnd_ = hwnd;
        if (!tasks_.empty()) wake_locked();
    }
    bool post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        tasks_.push_back(std::move(task));
        wake_locked();
        return true;
    }
    std::deque<std::function<void()>> take() {
        std::lock_guard lock(mutex_);
        woken_ = false;
        return std::exchange(tasks_, {});
    }
    void close() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            hwnd_ = nullptr;
            dropped = std::exchange(tasks_, {});
        }
    }

private:
    void wake_locked() {
        if (!hwnd_ || woken_) return;
        woken_ = PostMessageW(hwnd_, wm_tasks, 0, 0) != FALSE;
    }

    std::mutex mutex_;
    HWND hwnd_ = nullptr;
    bool woken_ = false;
    bool closed_ = false;
    std::deque<std::function<void()>> tasks_;
};

class WinDesktop;

struct NativeWindow {
    WinDesktop* owner = nullptr;
    std::string label;
    config::WindowSettings settings;
    HWND hwnd = nullptr;
    Com<ICoreWebView2Controller> controller;
    Com<ICoreWebView2> view;
    // Each top-level document gets a token of its own, handed over once, on its first request,
    // and only to a document of the program's own origin. A call carrying any other text (an
    // earlier document's token, one that leaked) is refused. document counts the documents, so a
    // reply meant for an earlier one is never handed to the next.
    std::string token;
    bool token_handed = true;
    std::uint64_t document = 0;
    bool fullscreen = false;
    WINDOWPLACEMENT placement_before_fullscreen{};
    LONG_PTR style_before_fullscreen = 0;
    HICON icon_big = nullptr, icon_small = nullptr;
    HWND notice = nullptr;  // the text shown in place of a browser view that stopped
    // When the page was last loaded again after its render process ended.
    std::optional<std::chrono::steady_clock::time_point> last_reload;

    ~NativeWindow() {
        if (icon_big) DestroyIcon(icon_big);
        if (icon_small) DestroyIcon(icon_small);
    }
};

// The reply channel of one page call: a web message to the document that made it, sent on the
// window thread.
class WebMessageReply final : public commands::Responder {
public:
    WebMessageReply(std::shared_ptr<TaskQueue> queue, WinDesktop* desktop, std::string label, std::uint64_t document,
                    std::string id)
        : queue_(std::move(queue)),
          desktop_(desktop),
          label_(std::move(label)),
          document_(document),
          id_(std::move(id)) {}
    ~WebMessageReply() override {
        if (!done_) send("{\"id\":" + id_ + ",\"err\":" + json_string("the call was dropped") + "}");
    }

    void respond(commands::Reply reply) override {
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            done_ = true;
        }
        // The page's promise resolves with ok or rejects with err; the bridge unpacks it.
        send(reply ? "{\"id\":" + id_ + ",\"ok\":" + *reply + "}"
                   : "{\"id\":" + id_ + ",\"err\":" + json_string(reply.error()) + "}");
    }

private:
    void send(std::string envelope);

    std::shared_ptr<TaskQueue> queue_;
    WinDesktop* desktop_;
    std::string label_;
    std::uint64_t document_;
    std::string id_;
    std::mutex mutex_;
    bool done_ = false;
};

class WinDesktop final : public Desktop {
public:
    explicit WinDesktop(WinDesktopOptions options)
        : options_(std::move(options)),
          main_thread_(std::this_thread::get_id()),
          queue_(std::make_shared<TaskQueue>()) {}

    ~WinDesktop() override { queue_->close(); }

    std::string_view toolkit_name() const override { return "WebView2"; }

    std::expected<Instance, std::string> claim_single_instance(const SecondLaunch& launch) override {
        auto claim = WinSingleInstance::claim(options_.app_identifier, launch, [this](SecondLaunch l) {
            post([this, l = std::move(l)]() mutable {
                if (events_) events_->on_second_launch(std::move(l));
            });
        });
        if (!claim) {
            // Neither the instance nor a hand-over: the user hears why, rather than finding a crash
            // block (the sign-in link of this launch, if any, did not arrive).
            od::log::error(trace, "Single-instance: " + claim.error());
            const std::string product = product_name();
            tell_user(product + " could not start: " + claim.error() + ".\n\nIf " + product +
                      " is already running, use its window or its icon in the notification area; otherwise sign out of "
                      "Windows and back in, then start " +
                      product + " again.");
            return Instance::stopped;
        }
        if (!*claim) return Instance::handed_over;
        instance_ = std::move(*claim);
        return Instance::primary;
    }

    int run(DesktopEvents& events, const config::BuiltInConfig& config) override {
        events_ = &events;
        config_ = &config;
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        register_classes();
        owner_ = CreateWindowExW(0, owner_class, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), this);
        if (!owner_)
            od::panic_message("cannot create the program's hidden window: error " + std::to_string(GetLastError()));
        queue_->attach(owner_);

        if (auto started = start_browser_view(); !started) {
            // An exit asked for while the browser view was starting is no failure of it.
            if (!quit_seen_) fail_to_start(started.error());
        } else {
            for (const auto& w : config.windows) {
                if (!w.create_at_start) continue;
                if (auto made = create_window(w); !made)
                    od::panic_message("cannot create window " + w.label + ": " + made.error());
            }
            ready_ = true;
            (void)events.on_ready();
            // Also when the setup step asked to exit: its quit message is taken here, not left for
            // whatever loop runs next on this thread.
            if (!quit_seen_) pump_until([] { return false; });
        }

        finish();
        queue_->close();
        for (auto& [label, w] : windows_) {
            if (w->controller) w->controller->Close();
            if (w->hwnd) {
                SetWindowLongPtrW(w->hwnd, GWLP_USERDATA, 0);
                DestroyWindow(w->hwnd);
            }
        }
        windows_.clear();
        tray_.reset();
        instance_.reset();
        environment_.reset();
        life_.reset();  // completions still on their way find nothing to change
        if (owner_) {
            SetWindowLongPtrW(owner_, GWLP_USERDATA, 0);
            DestroyWindow(owner_);
            owner_ = nullptr;
        }
        if (restart_) restart_program();
        events_ = nullptr;
        if (SUCCEEDED(com)) CoUninitialize();
        return exit_code_.value_or(0);
    }

    void post(std::function<void()> task) override { queue_->post(std::move(task)); }

    bool on_window_thread() const override { return std::this_thread::get_id() == main_thread_; }

    void exit(int code) override {
        if (!exit_code_) exit_code_ = code;
        if (on_window_thread()) {
            PostQuitMessage(0);
        } else {
            post([] { PostQuitMessage(0); });
        }
    }

    void request_restart() override { restart_ = true; }

    std::vector<std::string> window_labels() const override {
        std::vector<std::string> out;
        for (const auto& [label, _] : windows_) out.push_back(label);
        return out;
    }

    std::expected<void, std::string> create_window(const config::WindowSettings& s) override {
        if (windows_.contains(s.label)) return std::unexpected("a window labelled " + s.label + " already exists");
        if (!environment_) return std::unexpected("the browser view is not available");
        auto w = std::make_unique<NativeWindow>();
        w->owner = this;
        w->label = s.label;
        w->settings = s;

        DWORD style = s.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP;
        if (!s.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
        if (!s.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
        if (!s.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
        DWORD ex_style = 0;
        if (s.always_on_top) ex_style |= WS_EX_TOPMOST;
        if (s.skip_taskbar) ex_style |= WS_EX_TOOLWINDOW;
        if (!s.focusable) ex_style |= WS_EX_NOACTIVATE;
        // No opaque surface behind the browser view, whose background is clear (below).
        if (s.transparent) ex_style |= WS_EX_NOREDIRECTIONBITMAP;

        // Sized for the monitor it opens on: the primary one, where it is centred.
        HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
        const double scale = scale_of(nullptr);
        const SIZE outer = outer_for_client(static_cast<int>(s.width * scale + 0.5),
                                            static_cast<int>(s.height * scale + 0.5), style, ex_style, scale);
        int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
        if (s.center) {
            const RECT area = work_area_of(monitor);
            x = area.left + (area.right - area.left - outer.cx) / 2;
            y = area.top + (area.bottom - area.top - outer.cy) / 2;
        } else if (s.position) {
            x = static_cast<int>(s.position->first * scale);
            y = static_cast<int>(s.position->second * scale);
        }
        // Windows without a taskbar entry belong to the hidden window; the others stand alone.
        HWND parent = s.skip_taskbar ? owner_ : nullptr;
        const std::wstring title = text::to_wide(s.title);
        NativeWindow* raw = w.get();
        HWND hwnd = CreateWindowExW(ex_style, window_class, title.c_str(), style, x, y, outer.cx, outer.cy, parent,
                                    nullptr, GetModuleHandleW(nullptr), raw);
        if (!hwnd) return std::unexpected("CreateWindowExW failed: error " + std::to_string(GetLastError()));
        windows_.emplace(s.label, std::move(w));
        (void)set_window_icon(s.label, config_ ? config_->default_window_icon : config::Image{});

        if (s.fullscreen) enter_fullscreen(*raw);
        if (s.visible) {
            const bool activate = s.focus && s.focusable;
            ShowWindow(hwnd, s.maximized ? SW_SHOWMAXIMIZED : activate ? SW_SHOW : SW_SHOWNOACTIVATE);
        } else if (s.maximized) {
            WINDOWPLACEMENT p{};
            p.length = sizeof p;
            GetWindowPlacement(hwnd, &p);
            p.showCmd = SW_HIDE;
            p.flags |= WPF_RESTORETOMAXIMIZED;
            SetWindowPlacement(hwnd, &p);
        }

        make_view(*raw);
        od::log::debug(trace, "window " + s.label + " created at " + std::to_string(static_cast<int>(s.width)) + "x" +
                                  std::to_string(static_cast<int>(s.height)) + " on " + s.start_page);
        return {};
    }

    bool has_window(std::string_view label) const override { return windows_.contains(std::string(label)); }

    std::expected<void, std::string> window_action(std::string_view label, WindowAction action) override {
        NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        HWND hwnd = w->hwnd;
        const bool activate = w->settings.focusable;
        switch (action) {
            case WindowAction::show: ShowWindow(hwnd, activate ? SW_SHOW : SW_SHOWNOACTIVATE); break;
            case WindowAction::hide: ShowWindow(hwnd, SW_HIDE); break;
            case WindowAction::unminimize:
                if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
                break;
            case WindowAction::focus:
                if (activate) {
                    SetForegroundWindow(hwnd);
                    SetFocus(hwnd);
                }
                break;
            case WindowAction::minimize: ShowWindow(hwnd, SW_MINIMIZE); break;
            case WindowAction::maximize: ShowWindow(hwnd, SW_MAXIMIZE); break;
            case WindowAction::unmaximize:
                if (IsZoomed(hwnd)) ShowWindow(hwnd, SW_RESTORE);
                break;
            case WindowAction::close: PostMessageW(hwnd, WM_CLOSE, 0, 0); break;
            case WindowAction::center: center_once(hwnd); break;
            case WindowAction::enter_fullscreen: enter_fullscreen(*w); break;
            case WindowAction::leave_fullscreen: leave_fullscreen(*w); break;
            case WindowAction::start_dragging: {
                // The move loop starts from the caption as if the user had pressed on it; posted,
                // so it does not run inside the browser view's callback.
                POINT at{};
                GetCursorPos(&at);
                ReleaseCapture();
                PostMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y));
                break;
            }
        }
        return {};
    }

    std::expected<WindowState, std::string> window_state(std::string_view label) const override {
        const NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        WindowState s;
        s.visible = IsWindowVisible(w->hwnd) != FALSE;
        s.minimized = IsIconic(w->hwnd) != FALSE;
        s.maximized = IsZoomed(w->hwnd) != FALSE;
        s.fullscreen = w->fullscreen;
        s.focused = GetForegroundWindow() == w->hwnd;
        RECT client{};
        GetClientRect(w->hwnd, &client);
        const double scale = scale_of(w->hwnd);
        s.width = (client.right - client.left) / scale;
        s.height = (client.bottom - client.top) / scale;
        const int length = GetWindowTextLengthW(w->hwnd);
        std::wstring title(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
        const int got = GetWindowTextW(w->hwnd, title.data(), static_cast<int>(title.size()));
        title.resize(static_cast<std::size_t>(std::max(got, 0)));
        s.title = text::from_wide(title);
        return s;
    }

    std::expected<void, std::string> set_window_size(std::string_view label, double width, double height) override {
        NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        const double scale = scale_of(w->hwnd);
        const auto style = static_cast<DWORD>(GetWindowLongPtrW(w->hwnd, GWL_STYLE));
        const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(w->hwnd, GWL_EXSTYLE));
        const SIZE outer = outer_for_client(static_cast<int>(width * scale + 0.5),
                                            static_cast<int>(height * scale + 0.5), style, ex_style, scale);
        SetWindowPos(w->hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        return {};
    }

    std::expected<void, std::string> set_window_icon(std::string_view label, const config::Image& icon) override {
        NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        HICON big = icon_from(icon, GetSystemMetrics(SM_CXICON));
        HICON small = icon_from(icon, GetSystemMetrics(SM_CXSMICON));
        if (!big || !small) {
            if (big) DestroyIcon(big);
            if (small) DestroyIcon(small);
            return std::unexpected("invalid icon image");
        }
        SendMessageW(w->hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
        SendMessageW(w->hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
        if (w->icon_big) DestroyIcon(w->icon_big);
        if (w->icon_small) DestroyIcon(w->icon_small);
        w->icon_big = big;
        w->icon_small = small;
        return {};
    }

    std::expected<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) override {
        NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        // A layered, transparent window lets the pointer through to the windows below.
        LONG_PTR ex_style = GetWindowLongPtrW(w->hwnd, GWL_EXSTYLE);
        if (ignore) {
            ex_style |= WS_EX_TRANSPARENT | WS_EX_LAYERED;
        } else {
            ex_style &= ~static_cast<LONG_PTR>(WS_EX_TRANSPARENT | WS_EX_LAYERED);
        }
        SetWindowLongPtrW(w->hwnd, GWL_EXSTYLE, ex_style);
        if (ignore) SetLayeredWindowAttributes(w->hwnd, 0, 255, LWA_ALPHA);
        SetWindowPos(w->hwnd, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        return {};
    }

    std::expected<std::pair<int, int>, std::string> outer_size(std::string_view label) const override {
        const NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        RECT r{};
        GetWindowRect(w->hwnd, &r);
        return std::pair<int, int>{r.right - r.left, r.bottom - r.top};
    }

    std::expected<void, std::string> set_outer_position(std::string_view label, int x, int y) override {
        NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        SetWindowPos(w->hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return {};
    }

    std::expected<void, std::string> destroy_window(std::string_view label) override {
        NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        DestroyWindow(w->hwnd);  // WM_DESTROY forgets it
        return {};
    }

    void deliver_event(std::string_view label, std::string_view event, std::string_view payload_json) override {
        NativeWindow* w = find(label);
        if (!w || !w->view) return;
        post_to_page(*w, "{\"event\":" + json_string(event) + ",\"payload\":" + std::string(payload_json) + "}");
    }

    std::expected<void, std::string> create_tray(TraySettings tray_settings) override {
        auto tray = WinTray::make(owner_, std::move(tray_settings));
        if (!tray) return std::unexpected(tray.error());
        tray_ = std::move(*tray);
        od::log::debug(trace, "tray icon built");
        return {};
    }

    bool tray_visible() const override {
        if (tray_ && tray_->visible()) return true;
        od::log::debug(trace, tray_ ? "tray icon not shown: the taskbar has not taken it"
                                    : "tray icon not shown: no tray icon was made");
        return false;
    }

    std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
        if (tray_) return tray_->notify(title, body);
        return std::unexpected("notifications are not available: there is no tray icon");
    }

    std::expected<void, std::string> open_external(std::string_view url) override {
        const std::wstring wide = text::to_wide(url);
        const auto result =
            reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (result <= 32) return std::unexpected("the address could not be opened: error " + std::to_string(result));
        return {};
    }

    std::expected<std::filesystem::path, std::string> resource_dir() const override {
        if (!options_.executable.has_parent_path()) return std::unexpected("unknown path");
        return options_.executable.parent_path();
    }

    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        return known_folder(platform::KnownFolder::roaming_app_data);
    }

    std::expected<std::filesystem::path, std::string> app_local_data_dir() const override {
        return known_folder(platform::KnownFolder::local_app_data);
    }

    // ---- window thread, from the callbacks ----------------------------------------------------

    void send_reply(const std::string& label, std::uint64_t document, const std::string& envelope) {
        NativeWindow* w = find(label);
        // A reply for an earlier document has nobody waiting for it, and its call id may be
        // one the new document uses.
        if (!w || !w->view || w->document != document) return;
        post_to_page(*w, envelope);
    }

    std::shared_ptr<TaskQueue> queue() const { return queue_; }

private:
    std::expected<std::filesystem::path, std::string> known_folder(platform::KnownFolder folder) const {
        auto base = platform::default_folders()->known(folder);
        if (!base) return std::unexpected("unknown path");
        return *base / options_.app_identifier;
    }

    void register_classes() {
        static const bool registered = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.style = CS_HREDRAW | CS_VREDRAW;
            wc.lpfnWndProc = &WinDesktop::window_proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            wc.lpszClassName = window_class;
            RegisterClassExW(&wc);
            WNDCLASSEXW oc{};
            oc.cbSize = sizeof oc;
            oc.lpfnWndProc = &WinDesktop::owner_proc;
            oc.hInstance = GetModuleHandleW(nullptr);
            oc.lpszClassName = owner_class;
            RegisterClassExW(&oc);
            return true;
        }();
        (void)registered;
    }

    // Loads WebView2Loader.dll from the program's folder and starts the browser environment; runs
    // the message loop until the environment is there or has failed.
    std::expected<void, std::string> start_browser_view() {
        const std::filesystem::path loader = options_.executable.parent_path() / "WebView2Loader.dll";
        // Only the loader this build ships, held while loaded, with its dependencies from the
        // system folder: then the window may open even from a folder other programs can change
        // (the optional parts check their folder themselves), and nothing planted beside it loads.
        auto held = platform::hold_checked_file(loader, platform::FileRule{false, true, options_.loader_digest});
        if (!held && held.error().kind == platform::HeldFileError::Kind::mismatch) {
            loader_refused_ = true;
            return std::unexpected("WebView2Loader.dll in " + platform::path_to_utf8(loader.parent_path()) +
                                   " is not the one this build ships, so the window cannot open. " +
                                   std::string(platform::kProtectedFolderAdvice));
        }
        if (!held) return std::unexpected("WebView2Loader.dll could not be loaded: " + held.error().text);
        loader_ = LoadLibraryExW(held->load_path().c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!loader_) {
            return std::unexpected("WebView2Loader.dll could not be loaded from " + loader.string() + " (error " +
                                   std::to_string(GetLastError()) + ")");
        }
        loader_file_ = std::move(*held);
        create_environment_ = proc<CreateEnvironment>(loader_, "CreateCoreWebView2EnvironmentWithOptions");
        if (!create_environment_)
            return std::unexpected("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");

        auto local = app_local_data_dir();
        if (!local) return std::unexpected("the local data folder is unknown");
        user_data_ = *local / "WebView2";
        std::error_code ec;
        std::filesystem::create_directories(user_data_, ec);

        // The completion may come after this wait has given up (the program was told to end): it
        // writes only to what it shares.
        struct Started {
            std::optional<HRESULT> outcome;
            Com<ICoreWebView2Environment> environment;
        };
        auto started = std::make_shared<Started>();
        // A browser folder set by start-up (a WebView2 folder beside the program) reaches the
        // loader through WEBVIEW2_BROWSER_EXECUTABLE_FOLDER; otherwise the installed runtime.
        // Start-up took every inherited setting of the browser view out of the environment, so a
        // value here is the program's own choice.
        local_runtime_ = platform::default_environment()->get("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
        const HRESULT hr = request_environment([started](HRESULT result, ICoreWebView2Environment* environment) {
            if (started->outcome) return;
            started->outcome = FAILED(result) ? result : environment ? S_OK : E_POINTER;
            if (SUCCEEDED(*started->outcome)) started->environment = Com<ICoreWebView2Environment>::share(environment);
        });
        if (FAILED(hr) && !started->outcome) started->outcome = hr;
        pump_until([&started] { return started->outcome.has_value(); });
        if (!started->outcome) return std::unexpected("the program ended before the browser view started");
        if (FAILED(*started->outcome)) return std::unexpected(runtime_failure_text(*started->outcome));
        environment_ = std::move(started->environment);
        od::log::debug(trace, "browser view ready");
        return {};
    }

    // Asks the loader for a browser environment; done gets the outcome, on the window thread.
    HRESULT request_environment(std::function<void(HRESULT, ICoreWebView2Environment*)> done) {
        return create_environment_(nullptr, user_data_.c_str(), nullptr,
                                   make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                                ICoreWebView2Environment*>(
                                       IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                       [done = std::move(done)](HRESULT result, ICoreWebView2Environment* environment) {
                                           done(result, environment);
                                           return S_OK;
                                       })
                                       .get());
    }

    // A browser view for the window, from the current environment, showing its start page.
    void make_view(NativeWindow& w) {
        const std::string url = std::string(win_page_origin) + "/" + w.settings.start_page;
        const std::string label = w.label;
        const HRESULT hr = environment_->CreateCoreWebView2Controller(
            w.hwnd,
            make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                [this, life = std::weak_ptr<int>(life_), label, url, generation = generation_](
                    HRESULT result, ICoreWebView2Controller* controller) {
                    // A view of an environment whose browser has ended since is of no use.
                    if (!life.expired() && generation == generation_) attach_view(label, result, controller, url);
                    return S_OK;
                })
                .get());
        if (FAILED(hr)) {
            od::log::error(trace, "the browser view of window " + label + " could not be made: " + hresult_text(hr));
        }
    }

    // Lets the window's browser view go; a reply still on its way finds no document to go to.
    static void drop_view(NativeWindow& w) {
        if (w.controller) w.controller->Close();
        w.controller.reset();
        w.view.reset();
        w.token.clear();
        w.token_handed = true;
        ++w.document;
    }

    static std::string failure_kind_text(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        switch (kind) {
            case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: return "browser process ended";
            case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: return "page's render process ended";
            case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
                return "page's render process stopped responding";
            case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED: return "frame's render process ended";
            case COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED: return "utility process ended";
            case COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED: return "sandbox helper process ended";
            case COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED: return "graphics process ended";
            default: return "process of kind " + std::to_string(static_cast<int>(kind)) + " ended";
        }
    }

    // Every failure is logged. The page's own render process ending leaves an error page: the page
    // is loaded again. The browser process ending takes every view with it (see below). The
    // browser view recovers from the others itself.
    void on_process_failed(const std::string& label, std::uint64_t generation, ICoreWebView2* sender,
                           ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
        args->get_ProcessFailedKind(&kind);
        std::string detail;
        if (auto more =
                Com<ICoreWebView2ProcessFailedEventArgs>::share(args).query<ICoreWebView2ProcessFailedEventArgs2>(
                    IID_ICoreWebView2ProcessFailedEventArgs2)) {
            int code = 0;
            if (SUCCEEDED(more->get_ExitCode(&code))) detail = " (exit code " + std::to_string(code) + ")";
        }
        od::log::error(trace, "window " + label + ": the browser view's " + failure_kind_text(kind) + detail);
        NativeWindow* w = find(label);
        if (!w || !w->view || w->view.get() != sender || generation != generation_) return;
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
            // Once a minute at most, as for the browser process: a page that keeps ending its
            // render process would otherwise be loaded again without end.
            const auto now = std::chrono::steady_clock::now();
            if (w->last_reload && now - *w->last_reload < renewal_interval) {
                // Not from inside the view's own event: its controller is closed there.
                return post([this, label, generation] {
                    if (generation != generation_) return;
                    if (NativeWindow* stopped = find(label))
                        show_stopped_in(*stopped, notice_text("its page's render process ended again within a minute"));
                });
            }
            w->last_reload = now;
            od::log::info(trace, "window " + label + ": loading its page again");
            w->view->Reload();
        } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
            // Not from inside the view's own event: its controller is closed below.
            post([this, generation] { browser_process_ended(generation); });
        }
    }

    // Every view of the environment reports the end of its browser process; the first report acts
    // for all of them. Once a minute at most, a new environment and a view per window take their
    // place; otherwise each window says that its view stopped and how to get it back.
    void browser_process_ended(std::uint64_t generation) {
        if (generation != generation_) return;
        ++generation_;
        for (auto& [label, w] : windows_) drop_view(*w);
        environment_.reset();
        const auto now = std::chrono::steady_clock::now();
        if (last_renewal_ && now - *last_renewal_ < renewal_interval)
            return show_stopped("its browser process ended again within a minute");
        last_renewal_ = now;
        od::log::warn(trace, "the browser process ended: starting a new one for every window");
        const HRESULT hr = request_environment([this, life = std::weak_ptr<int>(life_), expected = generation_](
                                                   HRESULT result, ICoreWebView2Environment* environment) {
            if (life.expired() || expected != generation_) return;
            if (FAILED(result) || !environment)
                return show_stopped("a new browser process could not be started (" + hresult_text(result) + ")");
            environment_ = Com<ICoreWebView2Environment>::share(environment);
            for (auto& [label, w] : windows_) make_view(*w);
        });
        if (FAILED(hr)) show_stopped("a new browser process could not be started (" + hresult_text(hr) + ")");
    }

    // What happened and what the user can do, in plain words; the log keeps why.
    std::wstring notice_text(const std::string& why) const {
        const std::string product = product_name();
        const std::string message =
            "The window of " + product + " stopped showing its pages: " + why + ".\n\nTo get it back, quit " + product +
            " (from its icon in the notification area, or by closing this window when there is no icon) and start it "
            "again. If this keeps happening, restart Windows or repair the Microsoft Edge WebView2 Runtime under "
            "Settings, Apps.";
        od::log::error(trace, "the browser view stopped: " + why);
        return text::to_wide(message);
    }

    // In place of one window's page: the notice.
    void show_stopped_in(NativeWindow& w, const std::wstring& notice) {
        drop_view(w);
        if (!w.notice) {
            w.notice = CreateWindowExW(0, L"STATIC", notice.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 0, 0,
                                       w.hwnd, nullptr, GetModuleHandleW(nullptr), nullptr);
        } else {
            SetWindowTextW(w.notice, notice.c_str());
        }
        resize_view(w);
    }

    // In place of every window's page.
    void show_stopped(const std::string& why) {
        const std::wstring notice = notice_text(why);
        for (auto& [label, w] : windows_) show_stopped_in(*w, notice);
    }

    std::string runtime_failure_text(HRESULT hr) const {
        if (local_runtime_) {
            return "the WebView2 runtime in the folder " + *local_runtime_ +
                   " beside the program could not be started (" + hresult_text(hr) + ")";
        }
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
            return "the Microsoft Edge WebView2 Runtime was not found (" + hresult_text(hr) + ")";
        }
        return "the WebView2 browser view could not start (" + hresult_text(hr) + ")";
    }

    std::string product_name() const { return config_ ? config_->product_name : std::string(config::product_name); }

    // Tells the user why the program cannot go on; the log keeps the same text.
    void tell_user(const std::string& message) const {
        od::log::info(trace, "told the user: " + message);
        if (!options_.message_boxes) return;
        const std::wstring wide = text::to_wide(message);
        const std::wstring caption = text::to_wide(product_name());
        MessageBoxW(nullptr, wide.c_str(), caption.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }

    // The program cannot show its pages: it says so, in the log and to the user, and ends.
    void fail_to_start(const std::string& why) {
        od::log::error(trace, "cannot start: " + why);
        od::log::write_debug_log("Cannot start: " + why);
        if (!exit_code_ || *exit_code_ == 0) exit_code_ = browser_view_missing_exit_code;
        const std::string product = product_name();
        if (loader_refused_) {
            // Another runtime would not help: the loader beside the program is not the shipped one.
            tell_user(product + " cannot show its window: " + why);
            return;
        }
        if (local_runtime_) {
            // Installing the runtime would not help: the folder beside the program is used first.
            tell_user(product + " cannot show its window: " + why +
                      ".\n\nReplace that folder with a complete copy of the WebView2 Runtime, or remove it so that the "
                      "installed runtime is used, and start " +
                      product + " again.");
            return;
        }
        tell_user(
            product +
            " shows its window in the Microsoft Edge WebView2 Runtime, which could not be started on this PC: " + why +
            ".\n\nInstall the WebView2 Runtime from Microsoft (it comes with Windows 11 and current Windows 10) "
            "and start " +
            product + " again.");
    }

    // Runs the message loop until done() says so or the loop is told to quit.
    void pump_until(const std::function<bool()>& done) {
        MSG msg;
        while (!done()) {
            const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            if (got == 0) {
                quit_seen_ = true;
                return;
            }
            if (got == -1) return;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    // The exit event, once, however the loop ended, whenever the start got as far as the setup
    // step: what setup started (the sidecar, the network monitor, the capture, the virtual
    // controller) must stop even when the browser view has stopped for good meanwhile.
    void finish() {
        if (finished_) return;
        finished_ = true;
        if (events_ && ready_) events_->on_run_event(RunEvent::exit);
    }

    void attach_view(const std::string& label, HRESULT result, ICoreWebView2Controller* controller,
                     const std::string& url) {
        NativeWindow* w = find(label);
        if (!w) return;
        if (FAILED(result) || !controller) {
            od::log::error(trace, "the browser view of window " + label + " failed: " + hresult_text(result));
            return;
        }
        w->controller = Com<ICoreWebView2Controller>::share(controller);
        if (FAILED(controller->get_CoreWebView2(w->view.put())) || !w->view) {
            od::log::error(trace, "the browser view of window " + label + " has no web view");
            return;
        }
        ICoreWebView2* view = w->view.get();
        configure_settings(*w);
        if (w->settings.transparent) {
            if (auto c2 = w->controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
                c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
            }
        }
        resize_view(*w);
        controller->put_IsVisible(TRUE);

        EventRegistrationToken token{};
        view->add_NavigationStarting(
            make_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                         ICoreWebView2NavigationStartingEventArgs*>(
                IID_ICoreWebView2NavigationStartingEventHandler,
                [label](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                    CoText uri;
                    args->get_Uri(uri.put());
                    // The windows show the program's pages only; frames inside them may show
                    // what the page security policy allows.
                    if (!is_own_page(uri.view())) {
                        args->put_Cancel(TRUE);
                        od::log::warn(trace, "window " + label + " was kept from leaving the program's pages");
                    }
                    return S_OK;
                })
                .get(),
            &token);
        view->add_NewWindowRequested(make_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                                  ICoreWebView2NewWindowRequestedEventArgs*>(
                                         IID_ICoreWebView2NewWindowRequestedEventHandler,
                                         [label](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                             // New windows come only from the program; links meant for one are opened
                                             // by the bridge through the shell.
                                             args->put_Handled(TRUE);
                                             od::log::debug(trace, "refused a new window from " + label);
                                             return S_OK;
                                         })
                                         .get(),
                                     &token);
        view->add_ContentLoading(make_handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                                              ICoreWebView2ContentLoadingEventArgs*>(
                                     IID_ICoreWebView2ContentLoadingEventHandler,
                                     [this, label](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                         document_started(label);
                                         return S_OK;
                                     })
                                     .get(),
                                 &token);
        view->add_WebMessageReceived(make_handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                                  ICoreWebView2WebMessageReceivedEventArgs*>(
                                         IID_ICoreWebView2WebMessageReceivedEventHandler,
                                         [this, label](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                             on_message(label, args);
                                             return S_OK;
                                         })
                                         .get(),
                                     &token);
        view->add_ProcessFailed(
            make_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
                IID_ICoreWebView2ProcessFailedEventHandler,
                [this, label, generation = generation_](ICoreWebView2* sender,
                                                        ICoreWebView2ProcessFailedEventArgs* args) {
                    on_process_failed(label, generation, sender, args);
                    return S_OK;
                })
                .get(),
            &token);
        view->add_DocumentTitleChanged(
            make_handler<ICoreWebView2DocumentTitleChangedEventHandler, ICoreWebView2*, IUnknown*>(
                IID_ICoreWebView2DocumentTitleChangedEventHandler,
                [label](ICoreWebView2* sender, IUnknown*) {
                    CoText title;
                    sender->get_DocumentTitle(title.put());
                    od::log::debug(trace, "page title of " + label + ": " + text::from_wide(title.view()));
                    return S_OK;
                })
                .get(),
            &token);
        const std::wstring filter = text::to_wide(std::string(win_page_origin) + "/*");
        view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        view->add_WebResourceRequested(make_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                                    ICoreWebView2WebResourceRequestedEventArgs*>(
                                           IID_ICoreWebView2WebResourceRequestedEventHandler,
                                           [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                                               serve_page(args);
                                               return S_OK;
                                           })
                                           .get(),
                                       &token);

        // The bridge goes into every document before its own scripts; the first navigation waits
        // until the browser view has taken it.
        const std::wstring script = text::to_wide(bridge_script);
        const std::wstring target = text::to_wide(url);
        view->AddScriptToExecuteOnDocumentCreated(
            script.c_str(),
            make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                [this, life = std::weak_ptr<int>(life_), label, target](HRESULT added, LPCWSTR) {
                    if (life.expired()) return S_OK;
                    NativeWindow* w = find(label);
                    if (!w || !w->view) return S_OK;
                    if (FAILED(added)) {
                        od::log::error(
                            trace, "the bridge could not be placed in window " + label + ": " + hresult_text(added));
                    }
                    w->view->Navigate(target.c_str());
                    return S_OK;
                })
                .get());
    }

    void configure_settings(NativeWindow& w) {
        Com<ICoreWebView2Settings> settings;
        if (FAILED(w.view->get_Settings(settings.put())) || !settings) return;
        // The program runs elevated: nothing that lets a hand other than the pages' own run script
        // in them (developer tools, the browser's menu and shortcut keys) is ever on.
        const BOOL dev = FALSE;
        settings->put_IsScriptEnabled(w.settings.scripts_enabled ? TRUE : FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_AreDevToolsEnabled(dev);
        settings->put_AreDefaultContextMenusEnabled(dev);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_IsZoomControlEnabled(w.settings.zoom_hotkeys ? TRUE : FALSE);
        if (auto s3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
            s3->put_AreBrowserAcceleratorKeysEnabled(dev);
        } else {
            od::log::debug(trace, "this WebView2 Runtime cannot turn the browser's shortcut keys off");
        }
    }

    void resize_view(NativeWindow& w) {
        RECT client{};
        GetClientRect(w.hwnd, &client);
        if (w.notice) {
            // The text a little in from the edges, from the top down, where it is read first.
            const int margin = static_cast<int>(24 * scale_of(w.hwnd));
            MoveWindow(w.notice, margin, margin, std::max(0, static_cast<int>(client.right) - 2 * margin),
                       std::max(0, static_cast<int>(client.bottom) - 2 * margin), TRUE);
        }
        if (w.controller) w.controller->put_Bounds(client);
    }

    // A new top-level document: the old one's token and replies are void from here on.
    void document_started(const std::string& label) {
        NativeWindow* w = find(label);
        if (!w) return;
        ++w->document;
        w->token = new_page_token();
        w->token_handed = false;
        if (!events_) return;
        WindowEvent e{WindowEvent::Kind::page_loaded, {}};
        events_->on_window_event(label, e);
    }

    void post_to_page(NativeWindow& w, const std::string& json) {
        // Only a document of the program's own origin gets anything from the program.
        CoText source;
        if (FAILED(w.view->get_Source(source.put())) || !is_own_page(source.view())) return;
        const std::wstring wide = text::to_wide(json);
        w.view->PostWebMessageAsJson(wide.c_str());
    }

    void refuse(NativeWindow& w, std::string_view id) {
        od::log::warn(trace, "refused a page call in window " + w.label + " that did not come from its own page");
        if (!id.empty())
            post_to_page(w, "{\"id\":" + std::string(id) + ",\"err\":" +
                                json_string("refused: the call did not come from the program's own pages") + "}");
    }

    // id \n token \n kind \n name \n arguments, from the top-level document (frames post to
    // events of their own, which the desktop does not take).
    void on_message(const std::string& label, ICoreWebView2WebMessageReceivedEventArgs* args) {
        NativeWindow* w = find(label);
        if (!w || !w->view) return;
        CoText source, raw;
        args->get_Source(source.put());
        if (!is_own_page(source.view())) {
            od::log::warn(trace, "refused a page call in window " + label + " from another origin");
            return;
        }
        if (FAILED(args->TryGetWebMessageAsString(raw.put()))) return refuse(*w, {});
        const std::string text = text::from_wide(raw.view());
        std::size_t cut[4];
        std::size_t from = 0;
        for (std::size_t& c : cut) {
            c = text.find('\n', from);
            if (c == std::string::npos) return refuse(*w, {});
            from = c + 1;
        }
        std::string id = text.substr(0, cut[0]);
        if (id.empty() || id.size() > 15 || id.find_first_not_of("0123456789") != std::string::npos)
            return refuse(*w, {});
        // The id goes back as a JSON number, which has no leading zeros: "0303" is answered as 303,
        // the number the page's JSON reader makes of it either way.
        id = std::to_string(std::stoull(id));
        const std::string_view token = std::string_view(text).substr(cut[0] + 1, cut[1] - cut[0] - 1);
        const std::string kind = text.substr(cut[1] + 1, cut[2] - cut[1] - 1);
        const std::string name = text.substr(cut[2] + 1, cut[3] - cut[2] - 1);

        if (kind == "hello" && token.empty()) {
            // The document's one request for its token.
            if (w->token_handed || w->token.empty()) return refuse(*w, id);
            w->token_handed = true;
            post_to_page(*w, "{\"id\":" + id + ",\"ok\":" + json_string(w->token) + "}");
            return;
        }
        if (w->token.empty() || token != w->token) return refuse(*w, id);
        if (kind == "paint") {
            od::log::debug(trace, "first paint of " + label + " at " + name + " ms");
            post_to_page(*w, "{\"id\":" + id + ",\"ok\":null}");
            return;
        }
        PageCall call;
        call.kind = kind == "shell" ? PageCall::Kind::shell : PageCall::Kind::command;
        call.name = name;
        call.args_json = text.substr(cut[3] + 1);
        call.window_label = label;
        call.local_page = true;
        call.responder = std::make_shared<WebMessageReply>(queue_, this, label, w->document, id);
        if (events_) events_->on_page_call(std::move(call));
    }

    void serve_page(ICoreWebView2WebResourceRequestedEventArgs* args) {
        Com<ICoreWebView2WebResourceRequest> request;
        CoText uri;
        if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(uri.put()))) return;
        const std::string address = text::from_wide(uri.view());
        std::optional<config::ServedAsset> served;
        if (config_ && is_own_page(uri.view()))
            served = config_->assets.serve(std::string_view(address).substr(win_page_origin.size()),
                                           config_->security.page_policy, config::Packing::as_stored);
        // Every request under the origin is answered here, so none of them leaves the program.
        Com<IStream> content;
        int status = 404;
        const wchar_t* reason = L"Not Found";
        std::string headers = "Content-Type: text/plain; charset=utf-8";
        if (served) {
            content = Com<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(served->bytes.data()),
                                                            static_cast<UINT>(served->bytes.size())));
            status = 200;
            reason = L"OK";
            headers = "Content-Type: " + served->mime_type;
            if (served->brotli) headers += "\r\nContent-Encoding: br";
            if (served->security_policy) {
                headers += "\r\nContent-Security-Policy: " + *served->security_policy;
                od::log::debug(trace,
                               "served " + served->path + " with Content-Security-Policy: " + *served->security_policy);
            } else {
                od::log::debug(trace, "served " + served->path + " (" + served->mime_type + ")");
            }
        } else {
            od::log::debug(trace, "no page for " + address);
        }
        Com<ICoreWebView2WebResourceResponse> response;
        const std::wstring wide_headers = text::to_wide(headers);
        if (environment_ && SUCCEEDED(environment_->CreateWebResourceResponse(content.get(), status, reason,
                                                                              wide_headers.c_str(), response.put()))) {
            args->put_Response(response.get());
        }
    }

    // Moves the window to the middle of its monitor's work area once; later size changes leave it
    // where it is.
    static void center_once(HWND hwnd) {
        RECT r{};
        GetWindowRect(hwnd, &r);
        const RECT area = work_area_of(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
        const int width = r.right - r.left, height = r.bottom - r.top;
        SetWindowPos(hwnd, nullptr, area.left + (area.right - area.left - width) / 2,
                     area.top + (area.bottom - area.top - height) / 2, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    static void enter_fullscreen(NativeWindow& w) {
        if (w.fullscreen) return;
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (!GetMonitorInfoW(MonitorFromWindow(w.hwnd, MONITOR_DEFAULTTONEAREST), &info)) return;
        w.style_before_fullscreen = GetWindowLongPtrW(w.hwnd, GWL_STYLE);
        w.placement_before_fullscreen.length = sizeof(WINDOWPLACEMENT);
        GetWindowPlacement(w.hwnd, &w.placement_before_fullscreen);
        const bool visible = IsWindowVisible(w.hwnd) != FALSE;
        SetWindowLongPtrW(w.hwnd, GWL_STYLE, visible ? full_screen_style : full_screen_style & ~WS_VISIBLE);
        const RECT& m = info.rcMonitor;
        SetWindowPos(w.hwnd, HWND_TOP, m.left, m.top, m.right - m.left, m.bottom - m.top,
                     SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
        w.fullscreen = true;
    }

    static void leave_fullscreen(NativeWindow& w) {
        if (!w.fullscreen) return;
        LONG_PTR style = w.style_before_fullscreen;
        if (IsWindowVisible(w.hwnd)) style |= WS_VISIBLE;
        SetWindowLongPtrW(w.hwnd, GWL_STYLE, style);
        SetWindowPlacement(w.hwnd, &w.placement_before_fullscreen);
        SetWindowPos(w.hwnd, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
        w.fullscreen = false;
    }

    NativeWindow* find(std::string_view label) const {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second.get();
    }

    static LRESULT CALLBACK owner_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WinDesktop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
        LRESULT result = 0;
        bool handled = false;
        guarded([&] {
            if (self->tray_ && self->tray_->handle_message(hwnd, msg, wp, lp, result)) {
                handled = true;
                return;
            }
            switch (msg) {
                case wm_tasks:
                    for (auto& task : self->queue_->take()) task();
                    handled = true;
                    break;
                case WM_QUERYENDSESSION:
                    result = TRUE;
                    handled = true;
                    break;
                case WM_ENDSESSION:
                    // The session ends like the tray's quit: the exit sequence runs before Windows
                    // ends the process.
                    if (wp) {
                        self->exit(0);
                        self->finish();
                    }
                    handled = true;
                    break;
                default: break;
            }
        });
        return handled ? result : DefWindowProcW(hwnd, msg, wp, lp);
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
            auto* w = static_cast<NativeWindow*>(create->lpCreateParams);
            w->hwnd = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
        }
        auto* w = reinterpret_cast<NativeWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!w) return DefWindowProcW(hwnd, msg, wp, lp);
        WinDesktop* self = w->owner;
        std::optional<LRESULT> result;
        guarded([&] {
            switch (msg) {
                case WM_SIZE: self->resize_view(*w); break;
                case WM_MOVE:
                    if (w->controller) w->controller->NotifyParentWindowPositionChanged();
                    break;
                case WM_SETFOCUS:
                    if (w->controller) w->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
                    break;
                case WM_DPICHANGED: {
                    const auto* suggested = reinterpret_cast<const RECT*>(lp);
                    SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
                    result = 0;
                    break;
                }
                case WM_GETMINMAXINFO: {
                    auto* info = reinterpret_cast<MINMAXINFO*>(lp);
                    const double scale = scale_of(hwnd);
                    const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
                    const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
                    auto limit = [&](const std::optional<std::pair<double, double>>& size, POINT& to) {
                        if (!size) return;
                        const SIZE s = outer_for_client(static_cast<int>(size->first * scale),
                                                        static_cast<int>(size->second * scale), style, ex_style, scale);
                        to = POINT{s.cx, s.cy};
                    };
                    limit(w->settings.min_size, info->ptMinTrackSize);
                    limit(w->settings.max_size, info->ptMaxTrackSize);
                    result = 0;
                    break;
                }
                case WM_CLOSE: {
                    bool prevented = false;
                    if (self->events_) {
                        WindowEvent e{WindowEvent::Kind::close_requested, [&prevented] { prevented = true; }};
                        self->events_->on_window_event(w->label, e);
                    }
                    if (!prevented) DestroyWindow(hwnd);
                    result = 0;
                    break;
                }
                case WM_DESTROY: {
                    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
                    const std::string label = w->label;
                    auto it = self->windows_.find(label);
                    if (it == self->windows_.end()) break;
                    std::unique_ptr<NativeWindow> gone = std::move(it->second);
                    self->windows_.erase(it);
                    if (gone->controller) gone->controller->Close();
                    if (self->events_) {
                        WindowEvent e{WindowEvent::Kind::destroyed, {}};
                        self->events_->on_window_event(label, e);
                    }
                    if (self->windows_.empty()) self->exit(0);  // the last window is gone: the loop ends
                    result = 0;
                    break;
                }
                default: break;
            }
        });
        return result ? *result : DefWindowProcW(hwnd, msg, wp, lp);
    }

    void restart_program() {
        // The same program again, by its own path, with the arguments of this launch left out: a
        // restart is a fresh start, started like every other child (its environment built for it).
        platform::ProcessRequest request;
        request.program = platform::ProgramPath{options_.executable};
        auto started = platform::make_process_runner()->start_detached(request);
        if (!started) od::log::error("orvanesuite", "restart failed: " + started.error().text());
    }

    WinDesktopOptions options_;
    std::thread::id main_thread_;
    std::shared_ptr<TaskQueue> queue_;
    // Alive while run() is: the browser view's completions check it before they touch the desktop.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    DesktopEvents* events_ = nullptr;
    const config::BuiltInConfig* config_ = nullptr;
    HWND owner_ = nullptr;
    HMODULE loader_ = nullptr;
    platform::HeldFile loader_file_;  // the checked loader, held while it is loaded
    bool loader_refused_ = false;     // the loader beside the program is not the shipped one
    using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    CreateEnvironment create_environment_ = nullptr;
    std::filesystem::path user_data_;
    Com<ICoreWebView2Environment> environment_;
    // Counts the environments: a view, a completion or a failure report of an earlier one is void.
    std::uint64_t generation_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_renewal_;
    static constexpr std::chrono::seconds renewal_interval{60};
    // The browser folder the environment was made with, when start-up chose one beside the program.
    std::optional<std::string> local_runtime_;
    std::map<std::string, std::unique_ptr<NativeWindow>> windows_;
    std::unique_ptr<WinTray> tray_;
    std::unique_ptr<WinSingleInstance> instance_;
    std::optional<int> exit_code_;
    bool restart_ = false;
    bool finished_ = false;
    bool ready_ = false;  // the start reached the setup step
    bool quit_seen_ = false;
};

void WebMessageReply::send(std::string envelope) {
    queue_->post([desktop = desktop_, label = label_, document = document_, envelope = std::move(envelope)] {
        desktop->send_reply(label, document, envelope);
    });
}

}  // namespace

std::unique_ptr<Desktop> make_win_desktop(WinDesktopOptions options) {
    // Per-monitor scaling before any window exists (the program's manifest says the same; then
    // this call changes nothing).
    if (const auto& f = DpiFunctions::get(); f.set_context) {
        f.set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    } else {
        SetProcessDPIAware();
    }
    return std::make_unique<WinDesktop>(std::move(options));
}

}  // namespace od::shell
