// The displays through user32 (devices, their settings and the mode change) and DXGI (the
// adapters' outputs and the modes they offer). The DXGI objects live only inside one call.

#include <windows.h>

#include <dxgi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/display.h"
#include "platform/win/com_ptr.h"

namespace od::platform {
namespace {

// The array length is deduced, so this takes a fixed-size field of a Windows structure and not a
// bare pointer. The view covers all N units, the terminator and whatever follows it included.
template <std::size_t N>
std::string buffer_text(const WCHAR (&buffer)[N]) {
    return text::from_wide_trimmed(std::wstring_view(buffer, N));
}

// An index counts the device's modes from 0; ENUM_CURRENT_SETTINGS asks for the mode in force
// instead. Windows refreshes its cached mode list at index 0 and answers later indexes from it, so
// a walk has to start there. Nothing is returned both past the last mode and for an unknown
// device.
std::optional<DisplaySettings> enum_settings(std::string_view device_name, DWORD index) {
    const std::wstring name = text::to_wide(device_name);
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsW(name.c_str(), index, &mode)) return std::nullopt;
    return DisplaySettings{mode.dmPelsWidth, mode.dmPelsHeight, mode.dmDisplayFrequency, mode.dmBitsPerPel};
}

// Borrows the output and neither adds nor drops a reference, so a view must not be kept after the
// visit it was made for.
class DxgiOutput final : public DisplayOutput {
public:
    explicit DxgiOutput(IDXGIOutput* output) : output_(output) {}

    std::string device_name() override {
        DXGI_OUTPUT_DESC desc{};
        if (FAILED(output_->GetDesc(&desc))) return {};
        return buffer_text(desc.DeviceName);
    }

    std::optional<std::vector<OutputMode>> modes() override {
        UINT count = 0;
        // The first call asks for the count alone. Flags of 0 leave out interlaced and scaled
        // modes.
        if (FAILED(output_->GetDisplayModeList(DXGI_FORMAT_R8G8B8A8_UNORM, 0, &count, nullptr))) return std::nullopt;
        std::vector<DXGI_MODE_DESC> descs(count);
        // Here count goes in as the room available and comes back as the number written. If modes
        // were added in between, the call fails and no partial list is returned.
        if (FAILED(output_->GetDisplayModeList(DXGI_FORMAT_R8G8B8A8_UNORM, 0, &count,
                                               descs.empty() ? nullptr : descs.data()))) {
            return std::nullopt;
        }
        descs.resize(count);
        std::vector<OutputMode> modes;
        modes.reserve(descs.size());
        for (const auto& d : descs) {
            // The rate stays a fraction, since 60000/1001 (about 59.94 Hz) has no exact whole
            // number.
            modes.push_back(OutputMode{d.Width, d.Height, d.RefreshRate.Numerator, d.RefreshRate.Denominator});
        }
        return modes;
    }

private:
    IDXGIOutput* output_;
};

class WindowsDisplay final : public Display {
public:
    std::optional<DisplayDevice> device(std::uint32_t index) override {
        DISPLAY_DEVICEW device{};
        // Windows reads the structure's size from this field, so it has to be set before the call.
        device.cb = sizeof(device);
        if (!EnumDisplayDevicesW(nullptr, index, &device, 0)) return std::nullopt;
        return DisplayDevice{buffer_text(device.DeviceName), buffer_text(device.DeviceString),
                             static_cast<std::uint32_t>(device.StateFlags)};
    }

    std::optional<DisplaySettings> current_settings(std::string_view device_name) override {
        return enum_settings(device_name, ENUM_CURRENT_SETTINGS);
    }

    std::optional<DisplaySettings> settings(std::string_view device_name, std::uint32_t index) override {
        return enum_settings(device_name, index);
    }

    // False means that no factory could be made; a machine without adapters or outputs still gives
    // true, with no visit. Each inner loop ends at the first index that fails, whatever the error.
    bool for_each_output(const std::function<void(DisplayOutput&)>& visit) override {
        ComPtr<IDXGIFactory> factory;
        if (CreateDXGIFactory(__uuidof(IDXGIFactory), reinterpret_cast<void**>(factory.out())) != S_OK) return false;
        for (UINT a = 0;; ++a) {
            ComPtr<IDXGIAdapter> adapter;
            if (FAILED(factory->EnumAdapters(a, adapter.out()))) break;
            for (UINT o = 0;; ++o) {
                ComPtr<IDXGIOutput> output;
                if (FAILED(adapter->EnumOutputs(o, output.out()))) break;
                DxgiOutput view(output.p);
                visit(view);
            }
        }
        return true;
    }

    std::expected<std::int32_t, std::string> change_mode(std::string_view device_name, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t frequency) override {
        DEVMODEW mode{};
        mode.dmSize = sizeof(mode);
        // Windows heeds just the members flagged here, so the colour depth is left as it is.
        mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
        mode.dmPelsWidth = width;
        mode.dmPelsHeight = height;
        mode.dmDisplayFrequency = frequency;
        const std::wstring name = text::to_wide(device_name);
        // The DISP_CHANGE code is handed back as the value even when the change was refused, so
        // callers must compare it with 0 (success). CDS_UPDATEREGISTRY also stores the mode, so it
        // outlasts the session.
        return static_cast<std::int32_t>(
            ChangeDisplaySettingsExW(name.c_str(), &mode, nullptr, CDS_UPDATEREGISTRY, nullptr));
    }
};

}  // namespace

std::unique_ptr<Display> default_display() { return std::make_unique<WindowsDisplay>(); }

}  // namespace od::platform
