// The displays from the X server's RandR data, read-only: connected outputs that drive a CRTC are
// the devices attached to the desktop and also the adapter outputs. A mode change is refused, so
// that nothing here ever changes the host's screen.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/display.h"

namespace od::platform {
namespace {

// Kept apart from whole Hertz because callers need both forms: RandrOutputView hands out the raw
// clock and totals, settings_of a rounded rate.
struct RandrMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t dot_clock = 0;
    std::uint32_t totals = 0;  // horizontal total times vertical total; 0 without timing
};

// A copy of what the server said, holding no Xlib pointers, so it stays valid after read_outputs
// has closed the display. `current` is empty when the CRTC shows no mode or one missing from the
// mode list.
struct RandrOutput {
    std::string name;
    bool primary = false;
    std::optional<RandrMode> current;
    std::vector<RandrMode> modes;
};

struct DisplayCloser {
    void operator()(::Display* d) const { XCloseDisplay(d); }
};
struct ResourcesFree {
    void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputFree {
    void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcFree {
    void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};

RandrMode mode_of(const XRRModeInfo& info) {
    RandrMode mode;
    mode.width = info.width;
    mode.height = info.height;
    mode.dot_clock = static_cast<std::uint32_t>(info.dotClock);
    mode.totals = static_cast<std::uint32_t>(info.hTotal) * static_cast<std::uint32_t>(info.vTotal);
    // The clock means nothing without totals, so both become 0 together and a reader of the raw
    // pair sees "no timing" instead of half of one.
    if (mode.totals == 0) mode.dot_clock = 0;
    return mode;
}

// Refresh rate is the pixel clock over the pixels of one full frame, blanking included: 148500000
// / (2200 * 1125 = 2475000) gives 60. A clock of 148351648 gives 59.94 and also rounds to 60.
// Without timing the answer is 0, which also avoids a division by zero.
std::uint32_t whole_hertz(const RandrMode& mode) {
    if (mode.totals == 0) return 0;
    return static_cast<std::uint32_t>(std::lround(static_cast<double>(mode.dot_clock) / mode.totals));
}

// Outputs and CRTCs name their modes by id alone, so the details come from the shared list in the
// resources. The pointer belongs to `res` and dies with it, which is why callers copy it at once
// through mode_of.
const XRRModeInfo* find_mode(const XRRScreenResources& res, RRMode id) {
    for (int i = 0; i < res.nmode; ++i) {
        if (res.modes[i].id == id) return &res.modes[i];
    }
    return nullptr;
}

// The connected outputs with a CRTC, in the server's order; empty without a display or RandR.
std::vector<RandrOutput> read_outputs() {
    std::vector<RandrOutput> outputs;
    // Declared before the resource, output and CRTC holders, so it is destroyed last: the
    // connection closes after everything read through it has been freed.
    std::unique_ptr<::Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) return outputs;
    int event_base = 0;
    int error_base = 0;
    if (!XRRQueryExtension(display.get(), &event_base, &error_base)) return outputs;
    const Window root = DefaultRootWindow(display.get());
    // The "Current" request returns what the server already knows. XRRGetScreenResources would
    // make it probe the hardware again, which is slow and can make the screen flicker.
    std::unique_ptr<XRRScreenResources, ResourcesFree> res(XRRGetScreenResourcesCurrent(display.get(), root));
    if (!res) return outputs;
    const RROutput primary = XRRGetOutputPrimary(display.get(), root);
    for (int i = 0; i < res->noutput; ++i) {
        std::unique_ptr<XRROutputInfo, OutputFree> info(XRRGetOutputInfo(display.get(), res.get(), res->outputs[i]));
        // A plugged-in output that is switched off has no CRTC and is left out, so it takes up no
        // index in RandrDisplay::device either.
        if (!info || info->connection != RR_Connected || info->crtc == 0) continue;
        RandrOutput out;
        out.name.assign(info->name, static_cast<std::size_t>(info->nameLen));
        out.primary = res->outputs[i] == primary;
        std::unique_ptr<XRRCrtcInfo, CrtcFree> crtc(XRRGetCrtcInfo(display.get(), res.get(), info->crtc));
        if (crtc && crtc->mode != 0) {
            if (const XRRModeInfo* m = find_mode(*res, crtc->mode)) out.current = mode_of(*m);
        }
        for (int k = 0; k < info->nmode; ++k) {
            if (const XRRModeInfo* m = find_mode(*res, info->modes[k])) out.modes.push_back(mode_of(*m));
        }
        outputs.push_back(std::move(out));
    }
    // A server that names no primary output (Xvfb) still has a main screen: the first one.
    bool any_primary = false;
    for (const auto& out : outputs) any_primary = any_primary || out.primary;
    if (!any_primary && !outputs.empty()) outputs.front().primary = true;
    return outputs;
}

// Reads the server afresh for each question, and the match regards case. The temporary vector
// lives until the loop ends, so moving the found element out of it is fine.
std::optional<RandrOutput> output_named(std::string_view name) {
    for (auto& out : read_outputs()) {
        if (out.name == name) return std::move(out);
    }
    return std::nullopt;
}

DisplaySettings settings_of(const RandrMode& mode) {
    // X servers of today draw in 24-bit colour with 32-bit pixels.
    return DisplaySettings{mode.width, mode.height, whole_hertz(mode), 32};
}

class RandrOutputView final : public DisplayOutput {
public:
    explicit RandrOutputView(const RandrOutput& out) : out_(out) {}
    std::string device_name() override { return out_.name; }
    std::optional<std::vector<OutputMode>> modes() override {
        std::vector<OutputMode> modes;
        for (const auto& m : out_.modes) modes.push_back(OutputMode{m.width, m.height, m.dot_clock, m.totals});
        return modes;
    }

private:
    // A reference, not a copy: the view must not outlive the output it was made from. In
    // for_each_output that is one round of the loop, so a visitor must not keep the view.
    const RandrOutput& out_;
};

class RandrDisplay final : public Display {
public:
    std::optional<DisplayDevice> device(std::uint32_t index) override {
        auto outputs = read_outputs();
        // The index counts the outputs of this very reading. A monitor plugged in or removed
        // between two calls can shift the numbers, so a caller walking from 0 stops at the first
        // empty answer.
        if (index >= outputs.size()) return std::nullopt;
        const auto& out = outputs[index];
        std::uint32_t flags = kDisplayAttachedToDesktop;
        if (out.primary) flags |= kDisplayPrimaryDevice;
        return DisplayDevice{out.name, out.name, flags};
    }

    std::optional<DisplaySettings> current_settings(std::string_view device_name) override {
        auto out = output_named(device_name);
        if (!out || !out->current) return std::nullopt;
        return settings_of(*out->current);
    }

    std::optional<DisplaySettings> settings(std::string_view device_name, std::uint32_t index) override {
        auto out = output_named(device_name);
        // `index` follows the output's own mode order. Modes that differ just in exact timing stay
        // separate entries, though their whole-Hertz settings may look alike.
        if (!out || index >= out->modes.size()) return std::nullopt;
        return settings_of(out->modes[index]);
    }

    bool for_each_output(const std::function<void(DisplayOutput&)>& visit) override {
        for (const auto& out : read_outputs()) {
            RandrOutputView view(out);
            visit(view);
        }
        // True even when no output was visited: no display, no RandR and no active output all look
        // like an empty list here.
        return true;
    }

    std::expected<std::int32_t, std::string> change_mode(std::string_view, std::uint32_t, std::uint32_t,
                                                         std::uint32_t) override {
        return std::unexpected(std::string(kDisplayChangeUnavailable));
    }
};

}  // namespace

std::unique_ptr<Display> default_display() { return std::make_unique<RandrDisplay>(); }

}  // namespace od::platform
