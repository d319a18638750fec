#pragma once
// HID game pads: the present HID interfaces with their identity and top-level collection, and
// blocking reads of a device's input reports. Nothing is ever written to a device.
//
// Windows: SetupDi over the HID interface class (at most 256 interfaces, details of 8 to 4096
// bytes), each opened for query only for HidD_GetAttributes and, when wanted, HidD_GetPreparsedData
// and HidP_GetCaps; reports through CreateFileW(GENERIC_READ) and synchronous ReadFile.
// Linux stand-in (make_hidraw_devices): <root>/sys/class/hidraw/<node>/device with its uevent
// (bus, vendor, product) and report_descriptor (the top-level usage and the input report length,
// counted as Windows counts it), reports from <root>/dev/<node> opened read-only. Tests script
// interfaces and report streams with FakeHidDevices (platform/fake/controller_fakes.h).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace od::platform {

struct HidIdentity {
    std::string path;  // the interface path as UTF-8, in the letter case the system reports
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

struct HidInterfaceInfo {
    HidIdentity identity;
    std::uint16_t usage_page = 0;  // of the top-level collection
    std::uint16_t usage = 0;
    std::uint32_t input_report_length = 0;  // bytes, the report id byte included
};

// One opened device. read() blocks until a report arrives and gives its length; a failure means
// the device is gone (unplugged, switched off, its handle unusable).
class HidReportStream {
public:
    virtual ~HidReportStream() = default;
    virtual std::expected<std::size_t, OsError> read(std::span<std::uint8_t> buffer) = 0;
};

class HidDevices {
public:
    virtual ~HidDevices() = default;
    // The present interfaces in the system's order whose identity `wanted` accepts, with their
    // capabilities; an interface that cannot be listed, opened or queried is left out.
    virtual std::vector<HidInterfaceInfo> enumerate(const std::function<bool(const HidIdentity&)>& wanted) = 0;
    // Opens the interface for reading input reports, sharing read and write with others.
    virtual std::expected<std::unique_ptr<HidReportStream>, OsError> open_for_reading(const std::string& path) = 0;
};

std::shared_ptr<HidDevices> default_hid_devices();

// The Linux stand-in over a root folder ("/" for the host, a fixture tree in tests). Only devices
// on the USB (0003) and Bluetooth (0005) buses are listed.
std::shared_ptr<HidDevices> make_hidraw_devices(std::filesystem::path root);

// What a HID report descriptor says about the device, as Windows reports it in HIDP_CAPS.
struct HidDescriptorFacts {
    std::uint16_t usage_page = 0;  // of the first top-level (application) collection
    std::uint16_t usage = 0;
    std::uint32_t input_report_length = 0;  // the longest input report in bytes, plus the id byte
    bool has_report_ids = false;
};

// Reads a report descriptor's items; nothing when the bytes end inside an item or name no
// application collection.
std::optional<HidDescriptorFacts> read_hid_report_descriptor(std::span<const std::uint8_t> descriptor);

}  // namespace od::platform
