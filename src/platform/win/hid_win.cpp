#include <windows.h>
// windows.h first: the device-setup and HID headers build on it.
#include <setupapi.h>
// MinGW's HID headers declare the hid.dll functions without C linkage.
extern "C" {
#include <hidsdi.h>
}

#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/hid.h"
#include "platform/win/unique_handle.h"

namespace od::platform {

namespace {

constexpr DWORD kMostInterfaces = 256;
constexpr DWORD kLeastDetail = 8;
constexpr DWORD kMostDetail = 4096;

// The interface detail's device path: the wide text up to its first NUL or the buffer's end.
std::string detail_path(const std::vector<unsigned char>& buffer) {
    const std::size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    if (buffer.size() <= offset) return {};
    const std::size_t units = (buffer.size() - offset) / sizeof(wchar_t);
    std::u16string wide;
    wide.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        char16_t unit = 0;
        std::memcpy(&unit, buffer.data() + offset + i * sizeof(wchar_t), sizeof(unit));
        if (unit == 0) break;
        wide.push_back(unit);
    }
    return text::utf16_to_utf8_lossy(wide);
}

class WinHidStream final : public HidReportStream {
public:
    explicit WinHidStream(UniqueHandle handle) : handle_(std::move(handle)) {}

    std::expected<std::size_t, OsError> read(std::span<std::uint8_t> buffer) override {
        DWORD got = 0;
        if (!ReadFile(handle_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            return std::unexpected(last_os_error());
        }
        return static_cast<std::size_t>(got);
    }

private:
    UniqueHandle handle_;
};

class WinHidDevices final : public HidDevices {
public:
    std::vector<HidInterfaceInfo> enumerate(const std::function<bool(const HidIdentity&)>& wanted) override {
        std::vector<HidInterfaceInfo> found;
        GUID hid_class{};
        HidD_GetHidGuid(&hid_class);
        HDEVINFO set = SetupDiGetClassDevsW(&hid_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return found;
        for (DWORD index = 0; index < kMostInterfaces; ++index) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof(data);
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid_class, index, &data)) break;
            DWORD required = 0;
            SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
            if (required < kLeastDetail || required > kMostDetail) continue;
            std::vector<unsigned char> buffer(required, 0);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) continue;
            HidInterfaceInfo info;
            info.identity.path = detail_path(buffer);
            // Query access only: the attributes and capabilities need no read or write right.
            UniqueHandle handle(CreateFileW(text::to_wide(info.identity.path).c_str(), 0,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
            if (!handle.valid()) continue;
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof(attributes);
            if (!HidD_GetAttributes(handle.get(), &attributes)) continue;
            info.identity.vendor_id = attributes.VendorID;
            info.identity.product_id = attributes.ProductID;
            if (!wanted(info.identity)) continue;
            PHIDP_PREPARSED_DATA preparsed = nullptr;
            if (!HidD_GetPreparsedData(handle.get(), &preparsed)) continue;
            HIDP_CAPS caps{};
            NTSTATUS status = HidP_GetCaps(preparsed, &caps);
            HidD_FreePreparsedData(preparsed);
            if (status != HIDP_STATUS_SUCCESS) continue;
            info.usage_page = caps.UsagePage;
            info.usage = caps.Usage;
            info.input_report_length = caps.InputReportByteLength;
            found.push_back(std::move(info));
        }
        SetupDiDestroyDeviceInfoList(set);
        return found;
    }

    std::expected<std::unique_ptr<HidReportStream>, OsError> open_for_reading(const std::string& path) override {
        // Synchronous reads; others may keep reading and writing the device.
        UniqueHandle handle(CreateFileW(text::to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
        if (!handle.valid()) return std::unexpected(last_os_error());
        return std::make_unique<WinHidStream>(std::move(handle));
    }
};

}  // namespace

std::shared_ptr<HidDevices> default_hid_devices() {
    static const auto devices = std::make_shared<WinHidDevices>();
    return devices;
}

}  // namespace od::platform
