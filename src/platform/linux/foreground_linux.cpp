#include "platform/foreground.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>
#include <sstream>
#include <string>

namespace od::platform {
namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDelta100ns = 116444736000000000ull;

std::optional<std::uint64_t> boot_time_s() {
    std::ifstream in("/proc/stat");
    std::string word;
    while (in >> word) {
        if (word == "btime") {
            std::uint64_t value = 0;
            if (in >> value) return value;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Field 22 of /proc/<pid>/stat, in clock ticks since boot; the command name in parentheses may
// hold blanks and parentheses, so fields are counted after its last ')'.
std::optional<std::uint64_t> start_ticks(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(rest >> field)) return std::nullopt;
    }
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

class LinuxForeground final : public ForegroundSource {
public:
    ~LinuxForeground() override {
        if (display_) XCloseDisplay(display_);
    }

    std::optional<ForegroundWindow> foreground() override {
        if (!display_) display_ = XOpenDisplay(nullptr);
        if (!display_) return std::nullopt;
        const Window root = DefaultRootWindow(display_);
        auto active = window_property(root, "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
        if (active.empty() || active[0] == 0) return std::nullopt;
        auto pid = window_property(static_cast<Window>(active[0]), "_NET_WM_PID", XA_CARDINAL, 1);
        if (pid.empty()) return std::nullopt;
        ForegroundWindow fw;
        fw.pid = static_cast<std::uint32_t>(pid[0]);
        auto area = window_property(root, "_NET_WORKAREA", XA_CARDINAL, 4);
        if (area.size() >= 4) {
            const auto x = static_cast<std::int32_t>(area[0]);
            const auto y = static_cast<std::int32_t>(area[1]);
            fw.work_area =
                WorkArea{x, y, x + static_cast<std::int32_t>(area[2]), y + static_cast<std::int32_t>(area[3])};
        }
        return fw;
    }

    std::optional<ProcessImage> process_image_info(std::uint32_t pid) override {
        if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) return std::nullopt;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (ec) return std::nullopt;
        auto ticks = start_ticks(pid);
        auto boot = boot_time_s();
        if (!ticks || !boot) return std::nullopt;
        const long hz = ::sysconf(_SC_CLK_TCK);
        if (hz <= 0) return std::nullopt;
        ProcessImage image;
        image.image_name = exe.filename().string();
        image.created =
            kEpochDelta100ns + *boot * 10'000'000ull + *ticks * (10'000'000ull / static_cast<std::uint64_t>(hz));
        return image;
    }

private:
    std::vector<unsigned long> window_property(Window w, const char* name, Atom type, long count) {
        std::vector<unsigned long> out;
        const Atom atom = XInternAtom(display_, name, True);
        if (atom == None) return out;
        Atom actual = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, w, atom, 0, count, False, type, &actual, &format, &items, &after, &data) !=
                Success ||
            !data) {
            return out;
        }
        if (actual == type && format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            out.assign(values, values + items);
        }
        XFree(data);
        return out;
    }

    Display* display_ = nullptr;
};

}  // namespace

std::unique_ptr<ForegroundSource> default_foreground() { return std::make_unique<LinuxForeground>(); }

}  // namespace od::platform
