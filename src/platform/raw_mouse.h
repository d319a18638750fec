#pragma once
// Raw mouse reports for measuring how often a mouse reports. One source serves one measurement:
// run() is the body of the measurement thread, stop() is called from elsewhere.
//
// Windows: a message-only window registered for raw mouse input (usage page 1, usage 2) with
// RIDEV_INPUTSINK, the process's earlier mouse registration given back when it ends. Linux
// stand-in: every evdev "event*" node with relative X and Y, opened read-only and never grabbed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace od::platform {

struct RawMouseReport {
    std::uint64_t device = 0;  // the system's device handle, or the node's number
    bool moved = false;        // the pointer moved: X or Y not zero (buttons or wheel alone: false)
};

class RawMouseSource {
public:
    virtual ~RawMouseSource() = default;
    using Started = std::function<void(std::expected<void, std::string>)>;
    using Report = std::function<void(const RawMouseReport&)>;
    // Opens the input and calls `started` exactly once (an error ends run at once), then calls
    // `report` for each report on this thread until stop() is asked; gives everything back.
    virtual void run(const Started& started, const Report& report) = 0;
    // Makes run() end, also when asked before run() has opened anything; any thread, any time.
    virtual void stop() = 0;
};

using RawMouseFactory = std::function<std::shared_ptr<RawMouseSource>()>;

// Raw input on Windows; the evdev nodes of /dev/input on Linux.
RawMouseFactory default_raw_mouse_factory();

// Linux stand-in over a folder of event nodes. Without `check_capabilities`, every "event*" entry
// counts as a pointer (for tests that feed a FIFO).
RawMouseFactory evdev_raw_mouse_factory(std::filesystem::path folder, bool check_capabilities = true);

}  // namespace od::platform
