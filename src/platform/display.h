#pragma once
// The displays: the devices attached to the desktop with their current and offered settings, the
// graphics adapters' outputs with the modes they offer, and a change of one device's mode.
//
// Windows: EnumDisplayDevicesW, EnumDisplaySettingsW and ChangeDisplaySettingsExW of user32, and
// the DXGI factory with its adapters and outputs. Linux: read-only, from the X server's RandR data;
// it never changes a mode of the host. Tests script everything with FakeDisplay
// (platform/fake/display_fake.h).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace od::platform {

// State flags of a display device.
inline constexpr std::uint32_t kDisplayAttachedToDesktop = 0x1;
inline constexpr std::uint32_t kDisplayPrimaryDevice = 0x4;

struct DisplayDevice {
    std::string name;           // the device name, "\\.\DISPLAY1"
    std::string device_string;  // what the system calls the device, for people
    std::uint32_t state_flags = 0;
    friend bool operator==(const DisplayDevice&, const DisplayDevice&) = default;
};

struct DisplaySettings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frequency = 0;  // whole hertz
    std::uint32_t bits_per_pixel = 0;
    friend bool operator==(const DisplaySettings&, const DisplaySettings&) = default;
};

// A mode an output offers; its rate is numerator / denominator hertz (0/0 when unknown).
struct OutputMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t rate_numerator = 0;
    std::uint32_t rate_denominator = 0;
    friend bool operator==(const OutputMode&, const OutputMode&) = default;
};

// One output of a graphics adapter, alive only inside Display::for_each_output.
class DisplayOutput {
public:
    virtual ~DisplayOutput() = default;
    // The name of the display device the output drives, converted from the system's buffer.
    virtual std::string device_name() = 0;
    // The modes in the 32-bit RGBA format; nullopt when the system refuses the list.
    virtual std::optional<std::vector<OutputMode>> modes() = 0;
};

class Display {
public:
    virtual ~Display() = default;

    // The display device at this index; nullopt past the last one.
    virtual std::optional<DisplayDevice> device(std::uint32_t index) = 0;
    // The device's current settings; nullopt when they cannot be read.
    virtual std::optional<DisplaySettings> current_settings(std::string_view device_name) = 0;
    // The device's settings at this mode index; nullopt past the last one.
    virtual std::optional<DisplaySettings> settings(std::string_view device_name, std::uint32_t index) = 0;

    // Visits every output of every adapter, adapters and outputs in the system's order. False
    // when the adapter factory cannot be created (nothing is visited).
    virtual bool for_each_output(const std::function<void(DisplayOutput&)>& visit) = 0;

    // Changes the device's width, height and frequency now and stores them for the user. The
    // system's return code (0 on success); an error text where this system does not change modes.
    virtual std::expected<std::int32_t, std::string> change_mode(std::string_view device_name, std::uint32_t width,
                                                                 std::uint32_t height, std::uint32_t frequency) = 0;
};

// The refusal of the stand-ins that never change a mode.
inline constexpr std::string_view kDisplayChangeUnavailable =
    "Changing the display mode is not available on this system";

// user32 and DXGI on Windows; on Linux the X server named by DISPLAY, read-only (nothing without
// a display).
std::unique_ptr<Display> default_display();

}  // namespace od::platform
