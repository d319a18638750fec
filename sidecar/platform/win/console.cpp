#include "sidecar/platform/console.h"

#include <windows.h>

#include "sidecar/platform/win/console_control.h"

#include "base/text.h"
#include "platform/error.h"

namespace od::kelvix::platform {
namespace {

WriteFailure failure_from(DWORD code) {
    // ERROR_NO_DATA is what a pipe whose reader closed answers to a write.
    return WriteFailure{code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA, od::platform::os_error(code).text()};
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

std::expected<void, WriteFailure> write_console(HANDLE handle, std::string_view utf8) {
    const std::u16string wide = text::utf8_to_utf16(utf8);
    std::size_t pos = 0;
    while (pos < wide.size()) {
        // Moderate slices: very large console writes fail on older systems.
        std::size_t count = std::min<std::size_t>(wide.size() - pos, 8192);
        // Never end a slice between the two halves of a surrogate pair.
        if (pos + count < wide.size() && count > 1 && wide[pos + count - 1] >= 0xD800 &&
            wide[pos + count - 1] <= 0xDBFF) {
            --count;
        }
        DWORD written = 0;
        if (!WriteConsoleW(handle, wide.data() + pos, static_cast<DWORD>(count), &written, nullptr)) {
            return std::unexpected(failure_from(GetLastError()));
        }
        if (written == 0) return std::unexpected(failure_from(ERROR_WRITE_FAULT));
        pos += written;
    }
    return {};
}

std::expected<void, WriteFailure> write_file(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
            return std::unexpected(failure_from(GetLastError()));
        }
        if (written == 0) return std::unexpected(failure_from(ERROR_WRITE_FAULT));
        bytes.remove_prefix(written);
    }
    return {};
}

std::expected<void, WriteFailure> write_std(DWORD which, std::string_view utf8) {
    HANDLE handle = GetStdHandle(which);
    // A process started without this stream writes into nothing, as if it had succeeded.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
    return is_console(handle) ? write_console(handle, utf8) : write_file(handle, utf8);
}

class WinConsole final : public Console {
public:
    std::expected<void, WriteFailure> write_out(std::string_view utf8) override {
        return write_std(STD_OUTPUT_HANDLE, utf8);
    }
    void write_err(std::string_view utf8) override { (void)write_std(STD_ERROR_HANDLE, utf8); }
};

// The handler runs on a thread the system starts. It sees only these slots: the raw pointer and
// the event are published before the handler is registered, the owner keeps the flag alive, and
// the event (set once the stop is over) lives as long as the process.
std::shared_ptr<std::atomic<bool>> g_running_owner;
std::atomic<std::atomic<bool>*> g_running{nullptr};
std::atomic<HANDLE> g_stopped{nullptr};

class ConsoleControlStop final : public StopSignal {
public:
    void install(std::shared_ptr<std::atomic<bool>> running) override {
        if (HANDLE stopped = g_stopped.load()) {
            ResetEvent(stopped);
        } else {
            g_stopped.store(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        }
        g_running.store(running.get());
        g_running_owner = std::move(running);
        if (!registered_) registered_ = SetConsoleCtrlHandler(on_console_control, TRUE) != 0;
    }

    void stopped() override {
        if (HANDLE stopped = g_stopped.load()) SetEvent(stopped);
    }

private:
    bool registered_ = false;
};

}  // namespace

BOOL handle_console_control(DWORD event, std::chrono::milliseconds grace) {
    if (std::atomic<bool>* flag = g_running.load()) flag->exchange(false);
    const bool ends_process = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (ends_process) {
        // Without an event (it could not be created) there is nothing to wait on but the clock.
        if (HANDLE stopped = g_stopped.load()) {
            WaitForSingleObject(stopped, static_cast<DWORD>(grace.count()));
        } else {
            Sleep(static_cast<DWORD>(grace.count()));
        }
    }
    return TRUE;
}

BOOL WINAPI on_console_control(DWORD event) { return handle_console_control(event, kStopGrace); }

std::unique_ptr<Console> open_console() { return std::make_unique<WinConsole>(); }

std::unique_ptr<StopSignal> open_stop_signal() { return std::make_unique<ConsoleControlStop>(); }

}  // namespace od::kelvix::platform
