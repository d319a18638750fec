/*
 * Reports raw mouse input through a hidden window that belongs to the thread calling run(). That
 * call blocks: it registers the window for mouse input, announces the start, and pumps messages
 * until stop() posts one that ends the loop. It then gives the mouse registration back and
 * destroys the window. The mutex guards the window handle and the stop flag, the only state the
 * two methods share.
 */
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/raw_mouse.h"

namespace od::platform {

namespace {

// Messages from WM_APP upwards are left to applications, so this cannot be mistaken for a system
// message.
constexpr UINT kStopMessage = WM_APP + 0x51;
constexpr wchar_t kClassName[] = L"OrvaneMousePolling";

std::string code_text(const char* what, DWORD code) { return std::string(what) + " (" + std::to_string(code) + ")"; }

class RawInputSource : public RawMouseSource {
public:
    void stop() override {
        std::lock_guard lock(mutex_);
        // The flag is never cleared, so a stopped source cannot be run again. It also records a
        // stop that arrives while there is no window to post to.
        stopped_ = true;
        if (window_ != nullptr) PostMessageW(window_, kStopMessage, 0, 0);
    }

    void run(const Started& started, const Report& report) override {
        HINSTANCE module = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = module;
        window_class.lpszClassName = kClassName;
        // An earlier measurement may have left the class registered; it is reused as it is.
        RegisterClassExW(&window_class);
        // A message-only window is never shown and receives no broadcasts, but it can be the
        // target of raw input.
        HWND window = CreateWindowExW(0, kClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
        if (window == nullptr) {
            started(std::unexpected(code_text("Cannot create the input window", GetLastError())));
            return;
        }

        // A process has one raw input registration per device class, so registering here replaces
        // any the program already had. That one is kept to be restored at the end.
        RAWINPUTDEVICE earlier{};
        bool had_earlier = false;
        UINT count = 0;
        GetRegisteredRawInputDevices(nullptr, &count, sizeof(RAWINPUTDEVICE));
        if (count > 0) {
            std::vector<RAWINPUTDEVICE> devices(count);
            const UINT got = GetRegisteredRawInputDevices(devices.data(), &count, sizeof(RAWINPUTDEVICE));
            if (got != static_cast<UINT>(-1)) {
                for (UINT i = 0; i < got && i < devices.size(); ++i) {
                    if (devices[i].usUsagePage == 1 && devices[i].usUsage == 2) {
                        earlier = devices[i];
                        had_earlier = true;
                        break;
                    }
                }
            }
        }

        RAWINPUTDEVICE mouse{1, 2, RIDEV_INPUTSINK, window};
        if (!RegisterRawInputDevices(&mouse, 1, sizeof mouse)) {
            // The code is read before DestroyWindow, which could overwrite it.
            const DWORD code = GetLastError();
            DestroyWindow(window);
            started(std::unexpected(code_text("Windows refused raw mouse input", code)));
            return;
        }
        bool stop_first = false;
        {
            // Publishing the handle and reading the flag under one lock leaves no gap: either
            // stop() finds the window and posts to it, or this sees the flag.
            std::lock_guard lock(mutex_);
            window_ = window;
            stop_first = stopped_;
        }
        // A stop that came before the window existed (a start that stopped waiting for it)
        // ends the window at once instead of leaving it to live on unrecorded.
        if (!stop_first) started({});

        std::vector<BYTE> buffer(128, 0);
        MSG message;
        // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop.
        while (!stop_first && GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (message.message == kStopMessage) break;
            if (message.message == WM_INPUT) {
                UINT size = 0;
                HRAWINPUT handle = reinterpret_cast<HRAWINPUT>(message.lParam);
                if (GetRawInputData(handle, RID_INPUT, nullptr, &size, sizeof(RAWINPUTHEADER)) == 0 && size > 0) {
                    // Growth is rounded up to a multiple of 8, so a size of 130 gives 136 bytes.
                    if (size > buffer.size()) buffer.resize((size + 7) / 8 * 8, 0);
                    UINT read_size = size;
                    if (GetRawInputData(handle, RID_INPUT, buffer.data(), &read_size, sizeof(RAWINPUTHEADER)) !=
                        static_cast<UINT>(-1)) {
                        const auto* input = reinterpret_cast<const RAWINPUT*>(buffer.data());
                        if (input->header.dwType == RIM_TYPEMOUSE) {
                            // A button press without movement is still reported, with moved false.
                            const bool moved = input->data.mouse.lLastX != 0 || input->data.mouse.lLastY != 0;
                            report(RawMouseReport{reinterpret_cast<std::uint64_t>(input->header.hDevice), moved});
                        }
                    }
                }
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }

        bool given_back = false;
        if (had_earlier && earlier.hwndTarget != nullptr) {
            RAWINPUTDEVICE again{1, 2, earlier.dwFlags, earlier.hwndTarget};
            given_back = RegisterRawInputDevices(&again, 1, sizeof again) != FALSE;
        }
        if (!given_back) {
            // Removal requires a null target window.
            RAWINPUTDEVICE remove{1, 2, RIDEV_REMOVE, nullptr};
            RegisterRawInputDevices(&remove, 1, sizeof remove);
        }
        {
            // The handle is cleared before the window is destroyed, so stop() cannot post to a
            // dead window.
            std::lock_guard lock(mutex_);
            window_ = nullptr;
        }
        DestroyWindow(window);
    }

private:
    std::mutex mutex_;
    HWND window_ = nullptr;
    bool stopped_ = false;
};

}  // namespace

RawMouseFactory default_raw_mouse_factory() {
    // Each call makes a fresh source, with its stop flag unset.
    return [] { return std::make_shared<RawInputSource>(); };
}

}  // namespace od::platform
