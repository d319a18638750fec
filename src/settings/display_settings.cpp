/*
 * Turns what the display interface and two system tools report into the texts and lists of the
 * Settings page, and sends mode changes back. get_monitors walks the devices and, for each one it
 * can query, has get_all_display_modes list the modes so that refresh_rate_text can sharpen the
 * whole-hertz rate. get_display_info takes a separate path through wmic and PowerShell and never
 * touches the display interface. Nothing is kept between calls: the display or runner is passed in
 * each time.
 */
#include "settings/display_settings.h"

#include <cmath>
#include <cstdint>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/console.h"
#include "platform/powershell.h"

namespace od::settings {

namespace {

constexpr std::string_view kUnknown = "Unknown";

// Width, then height, then rate, each largest first. A rate that does not compare gives neither
// order, so such modes count as equal.
bool listed_before(const DisplayMode& a, const DisplayMode& b) {
    if (a.width != b.width) return a.width > b.width;
    if (a.height != b.height) return a.height > b.height;
    return a.refresh_rate > b.refresh_rate;
}

// A stable merge sort needs nothing of the comparison but an answer, so a rate that is not a
// number cannot send it out of bounds the way std::sort can be once the ordering is not strict
// and weak.
void merge_sort(std::vector<DisplayMode>& items, std::vector<DisplayMode>& scratch, std::size_t lo, std::size_t hi) {
    if (hi - lo < 2) return;
    // With at least two items both halves are non-empty, so the recursion ends: lo 0 and hi 3 give
    // mid 1, hence [0,1) and [1,3).
    const std::size_t mid = lo + (hi - lo) / 2;
    merge_sort(items, scratch, lo, mid);
    merge_sort(items, scratch, mid, hi);
    // The right half wins only when its item is strictly listed before the left one. A tie takes
    // the left item, which is what keeps equal modes in their order.
    std::size_t i = lo;
    std::size_t j = mid;
    std::size_t k = lo;
    while (i < mid && j < hi) scratch[k++] = listed_before(items[j], items[i]) ? items[j++] : items[i++];
    while (i < mid) scratch[k++] = items[i++];
    while (j < hi) scratch[k++] = items[j++];
    for (k = lo; k < hi; ++k) items[k] = scratch[k];
}

// Fixed notation with two digits guarantees a decimal point, so stripping zeros stops there and
// cannot eat into the whole part: 59.94 stays "59.94", 59.90 becomes "59.9", and 60.00 shrinks to
// "60." and then "60". The largest finite float needs 43 characters in this form, which fits the
// buffer.
std::string two_decimals_trimmed(float rate) {
    std::array<char, 64> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), rate, std::chars_format::fixed, 2);
    std::string text(buffer.data(), written.ptr);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Cuts out every occurrence of the key, not just the first: "K=1K=2" without "K=" is "12". The key
// must not be empty, as an empty one is found at pos again and again and the loop would not end.
std::string without_all(std::string_view line, std::string_view key) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = line.find(key, pos);
        out.append(line.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
        if (at == std::string_view::npos) return out;
        pos = at + key.size();
    }
}

// The target changes only when the line begins with the key and the remainder parses. Otherwise it
// keeps what an earlier line or the caller's default put there.
void take_value(std::string_view line, std::string_view key, std::int32_t& target) {
    if (!line.starts_with(key)) return;
    const std::string rest = without_all(line, key);
    if (auto value = text::parse_i32(text::trim(rest))) target = *value;
}

// 96 DPI is 100 percent, so an AppliedDPI of 144 prints 150. A missing or zero value prints 100.
constexpr std::string_view kScalingScript =
    "$val = (Get-ItemProperty 'HKCU:\\Control Panel\\Desktop\\WindowMetrics' -ErrorAction "
    "SilentlyContinue).AppliedDPI; if ($val) { [Math]::Round($val / 96 * 100) } else { 100 }";

}  // namespace

void sort_display_modes(std::vector<DisplayMode>& modes) {
    // The merge writes to scratch at the same indices it reads from items, so both need the same
    // size.
    std::vector<DisplayMode> scratch(modes.size());
    merge_sort(modes, scratch, 0, modes.size());
}

std::expected<std::vector<DisplayMode>, std::string> get_all_display_modes(platform::Display& display,
                                                                           std::string_view device_id) {
    std::vector<DisplayMode> found;
    // A return inside the callback skips just that output and the enumeration goes on. Matching
    // outputs on several adapters all add to the same list.
    const bool factory = display.for_each_output([&](platform::DisplayOutput& output) {
        if (output.device_name() != device_id) return;
        auto modes = output.modes();
        if (!modes) return;
        for (const auto& m : *modes) {
            // Dividing as floats keeps fractional rates: 60000 / 1001 gives about 59.94, where
            // integers would give 59.
            found.push_back(DisplayMode{m.width, m.height,
                                        static_cast<float>(m.rate_numerator) / static_cast<float>(m.rate_denominator)});
        }
    });
    if (!factory) return std::unexpected(std::string(kDxgiFactoryFailed));

    // Reached when no output matched or none gave modes. Here the rates are whole hertz, and the
    // index still advances past the entries skipped for low colour depth.
    if (found.empty()) {
        for (std::uint32_t index = 0;; ++index) {
            auto settings = display.settings(device_id, index);
            if (!settings) break;
            if (settings->bits_per_pixel < 32) continue;
            found.push_back(DisplayMode{settings->width, settings->height, static_cast<float>(settings->frequency)});
        }
    }

    // The first of several near-equal rates survives, so the order of discovery decides which one
    // is shown. At the same size, 59.940 and 59.945 collapse into one entry, while 59.94 and 60
    // both stay.
    std::vector<DisplayMode> kept;
    for (const auto& mode : found) {
        bool duplicate = false;
        for (const auto& k : kept) {
            if (k.width == mode.width && k.height == mode.height &&
                std::fabs(k.refresh_rate - mode.refresh_rate) < 0.01f) {
                duplicate = true;
                break;
            }
        }
        if (!duplicate) kept.push_back(mode);
    }
    sort_display_modes(kept);
    return kept;
}

// The first mode of the same size less than 1 Hz away decides, so the list's order matters;
// get_all_display_modes puts higher rates first. For 60 with modes 60 and 59.94 the answer is
// "60Hz". For 59 the 60 is exactly 1 away and passed over, and 59.94 gives "59.94Hz".
std::string refresh_rate_text(std::uint32_t width, std::uint32_t height, std::uint32_t frequency,
                              const std::vector<DisplayMode>* modes) {
    std::string whole = std::to_string(frequency) + "Hz";
    if (modes == nullptr) return whole;
    const float current = static_cast<float>(frequency);
    for (const auto& mode : *modes) {
        if (mode.width != width || mode.height != height) continue;
        const float difference = std::fabs(mode.refresh_rate - current);
        // Written as a negation so that a rate that is not a number is skipped too.
        if (!(difference < 1.0f)) continue;
        if (difference <= 0.001f) return whole;
        return two_decimals_trimmed(mode.refresh_rate) + "Hz";
    }
    return whole;
}

std::vector<MonitorInfo> get_monitors(platform::Display& display) {
    std::vector<MonitorInfo> monitors;
    for (std::uint32_t index = 0;; ++index) {
        auto device = display.device(index);
        if (!device) break;
        // Devices outside the desktop are left out, but the index keeps counting, since the loop
        // ends only when device() has no more to give.
        if ((device->state_flags & platform::kDisplayAttachedToDesktop) == 0) continue;
        MonitorInfo info;
        info.id = device->name;
        info.name = device->device_string;
        info.is_primary = (device->state_flags & platform::kDisplayPrimaryDevice) != 0;
        auto current = display.current_settings(device->name);
        // A monitor whose current mode cannot be read still appears in the list, with both texts
        // unknown.
        if (!current) {
            info.current_resolution = kUnknown;
            info.current_refresh_rate = kUnknown;
        } else {
            // A failed mode listing costs only precision: the null pointer makes refresh_rate_text
            // answer with whole hertz.
            auto modes = get_all_display_modes(display, device->name);
            info.current_refresh_rate =
                refresh_rate_text(current->width, current->height, current->frequency, modes ? &*modes : nullptr);
            info.current_resolution = std::to_string(current->width) + "x" + std::to_string(current->height);
        }
        monitors.push_back(std::move(info));
    }
    return monitors;
}

std::expected<DisplayInfo, std::string> get_display_info(platform::ProcessRunner& runner) {
    // These stand for whatever wmic's output does not supply in readable form, so a run without
    // usable lines reports 1920x1080 at 60Hz and is no error.
    std::int32_t width = 1920;
    std::int32_t height = 1080;
    std::int32_t rate = 60;

    platform::ConsoleOptions console;
    console.decoding = platform::Decoding::utf8_lossy;
    auto wmic = platform::run_console_tool(
        runner, platform::SystemTool{"wmic.exe"},
        {"path", "Win32_VideoController", "get",
         "CurrentHorizontalResolution,CurrentVerticalResolution,CurrentRefreshRate", "/value"},
        console);
    if (!wmic) return std::unexpected(wmic.error().message);
    std::string_view rest = wmic->out;
    // With several video controllers the keys repeat and later readable values overwrite earlier
    // ones. Each key is tracked on its own, so width, height and rate may come from different
    // controllers.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        take_value(line, "CurrentHorizontalResolution=", width);
        take_value(line, "CurrentVerticalResolution=", height);
        take_value(line, "CurrentRefreshRate=", rate);
    }

    auto scaling = platform::run_powershell_inline(runner, kScalingScript);
    if (!scaling) return std::unexpected(scaling.error().message);
    const std::string_view percent = text::trim(scaling->out);

    DisplayInfo info;
    info.resolution = std::to_string(width) + "x" + std::to_string(height);
    info.refresh_rate = std::to_string(rate) + "Hz";
    info.scaling = percent.empty() ? std::string("100%") : std::string(percent) + "%";
    return info;
}

// 59.94 and 59.5 both ask for 60, while 0.4, negative rates and not-a-number give 0. The upper
// test compares with 2^32 because 2^32 - 1 has no exact float, and converting a value out of range
// would be undefined. Infinity also ends at the maximum.
std::uint32_t display_frequency_for(float refresh_rate) {
    const float rounded = std::round(refresh_rate);
    if (!(rounded > 0.0f)) return 0;
    if (rounded >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

std::expected<void, std::string> set_display_mode(platform::Display& display, std::string_view device_id,
                                                  std::uint32_t width, std::uint32_t height, float refresh_rate) {
    // Two failures are told apart: a call that yields no code passes its own text on, and a
    // nonzero code is appended to the fixed message, as in "Error code: -2".
    auto code = display.change_mode(device_id, width, height, display_frequency_for(refresh_rate));
    if (!code) return std::unexpected(std::move(code.error()));
    if (*code != 0) return std::unexpected(std::string(kDisplayChangeFailed) + std::to_string(*code));
    return {};
}

DisplayServices system_display_services() {
    // Held as shared pointers, so copies of the services use the same display and runner.
    return DisplayServices{std::shared_ptr<platform::Display>(platform::default_display()),
                           std::shared_ptr<platform::ProcessRunner>(platform::make_system_tool_runner())};
}

}  // namespace od::settings
