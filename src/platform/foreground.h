#pragma once
// The foreground application: which process owns the window the user works in, the work area of
// the monitor nearest to it, and a process's image name and creation time (a process is the same
// process while its id and its creation time are unchanged).
//
// Windows: GetForegroundWindow, MonitorFromWindow/GetMonitorInfoW, QueryFullProcessImageNameW and
// GetProcessTimes. Linux stand-in: the X display's EWMH root properties (_NET_ACTIVE_WINDOW,
// _NET_WM_PID, _NET_WORKAREA) when a window manager publishes them, else nothing; the image name
// from /proc/<pid>/exe and the start time from /proc/<pid>/stat. Not safe for concurrent use:
// one owner thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace od::platform {

struct WorkArea {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // physical pixels
    friend bool operator==(const WorkArea&, const WorkArea&) = default;
};

struct ForegroundWindow {
    std::uint32_t pid = 0;
    std::optional<WorkArea> work_area;  // of the monitor nearest to the window
};

struct ProcessImage {
    std::string image_name;     // the file name of the image, letter case as the system reports it
    std::uint64_t created = 0;  // 100 ns units since 1601-01-01 UTC
    friend bool operator==(const ProcessImage&, const ProcessImage&) = default;
};

class ForegroundSource {
public:
    virtual ~ForegroundSource() = default;
    virtual std::optional<ForegroundWindow> foreground() = 0;
    // Nothing for pid 0, this process, or a process that cannot be queried.
    virtual std::optional<ProcessImage> process_image_info(std::uint32_t pid) = 0;
};

std::unique_ptr<ForegroundSource> default_foreground();

}  // namespace od::platform
