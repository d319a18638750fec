#include "platform/foreground.h"

#include "base/text.h"
#include "platform/win/unique_handle.h"

#include <windows.h>

#include <vector>

namespace od::platform {
namespace {

class WinForeground final : public ForegroundSource {
public:
    std::optional<ForegroundWindow> foreground() override {
        HWND window = GetForegroundWindow();
        if (!window) return std::nullopt;
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        ForegroundWindow fw;
        fw.pid = pid;
        HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (monitor && GetMonitorInfoW(monitor, &info))
            fw.work_area = WorkArea{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
        return fw;
    }

    std::optional<ProcessImage> process_image_info(std::uint32_t pid) override {
        if (pid == 0 || pid == GetCurrentProcessId()) return std::nullopt;
        UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process.valid()) return std::nullopt;
        std::vector<wchar_t> buffer(32768);
        DWORD size = static_cast<DWORD>(buffer.size());
        if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) return std::nullopt;
        FILETIME created{}, exited{}, kernel{}, user{};
        if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
        if (size > buffer.size()) return std::nullopt;
        std::u16string path(buffer.begin(), buffer.begin() + size);
        const std::string full = text::utf16_to_utf8_lossy(path);
        const auto slash = full.rfind('\\');
        ProcessImage image;
        image.image_name = slash == std::string::npos ? full : full.substr(slash + 1);
        image.created = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        return image;
    }
};

}  // namespace

std::unique_ptr<ForegroundSource> default_foreground() { return std::make_unique<WinForeground>(); }

}  // namespace od::platform
