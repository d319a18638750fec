#pragma once
// The connected mice, keyboards, game controllers and audio peripherals, with maker, model,
// connection and battery level.
//
// Two texts come from the machine (DeviceSource): the Plug and Play rows of the mouse, keyboard
// and HID classes as JSON, and battery lines of one JSON object each. Everything after them is pure
// and runs on any host: classification, names, ids, connection, pruning, battery levels, order and
// de-duplication, and the keyboard fallback of collection-interface rows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace od::peripherals {

struct PnpRow {
    std::string Name;
    std::string Manufacturer;
    std::string PNPDeviceID;
    std::string PNPClass;
    std::optional<std::uint32_t> ConfigManagerErrorCode;
};

struct PeripheralDevice {
    std::string kind;
    std::string name;
    std::string manufacturer;
    std::string vid;
    std::string pid;
    std::string connection;
    bool connected = true;
    std::int32_t battery_percent = -1;
    bool is_wireless = false;
    friend bool operator==(const PeripheralDevice&, const PeripheralDevice&) = default;
};

struct PeripheralGroups {
    std::vector<PeripheralDevice> mouse;
    std::vector<PeripheralDevice> keyboard;
    std::vector<PeripheralDevice> controller;
    std::vector<PeripheralDevice> audio;
    friend bool operator==(const PeripheralGroups&, const PeripheralGroups&) = default;
};

struct BatteryEntry {
    std::string name;
    std::int32_t level = 0;
    friend bool operator==(const BatteryEntry&, const BatteryEntry&) = default;
};

// Where the two texts come from. Nothing: the query could not run at all.
class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    virtual std::optional<std::string> device_reply() = 0;
    virtual std::optional<std::string> battery_reply() = 0;
};

// The rows of a device reply: an array when the text starts with "[", else one object. Nothing
// when the strict reader refuses the text (a null text member, a repeated key, malformed JSON).
std::optional<std::vector<PnpRow>> read_pnp_rows(std::string_view json);
// Compact JSON of rows, an array (what the Linux stand-in answers in place of PowerShell).
std::string pnp_rows_json(const std::vector<PnpRow>& rows);

std::pair<std::string, std::string> parse_vid_pid(std::string_view device_id);
std::string peripheral_vendor_name(std::string_view vid);
std::optional<std::string> peripheral_model_name(std::string_view vid, std::string_view pid);
bool peripheral_kind_from_name(std::string_view name);
bool keep_controller_entry(const PeripheralDevice& controller,
                           const std::vector<std::pair<std::string, std::string>>& vendor_only_pairs,
                           const std::vector<PeripheralDevice>& mice, const std::vector<PeripheralDevice>& keyboards);
// The battery reply: one JSON object {"name", "level"} a line, so that no device name (which the
// device itself reports) can make another entry or level. Levels outside 0..100 are left out.
std::vector<BatteryEntry> parse_battery_lines(std::string_view text);
// One line of that reply (what the Linux stand-in answers in place of PowerShell).
std::string battery_line(const BatteryEntry& entry);
void assign_battery_levels(const std::vector<BatteryEntry>& batteries, std::vector<PeripheralDevice>& group);
void sort_and_dedup_devices(std::vector<PeripheralDevice>& group);

// The whole inventory over a source; never fails (whatever goes wrong gives fewer devices).
PeripheralGroups get_peripherals_devices(DeviceSource& source);

// The command's reply: {"mouse":[...],"keyboard":[...],"controller":[...],"audio":[...]}.
std::string peripheral_groups_json(const PeripheralGroups& groups);

// ---- Sources ----------------------------------------------------------------------------

// The two Windows PowerShell queries (device rows, battery lines), each given `limit`.
std::unique_ptr<DeviceSource> powershell_device_source(std::shared_ptr<platform::ProcessRunner> runner,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(60));
std::string_view device_query_script();

// The Linux stand-in: the same two replies rendered from <proc_root>/bus/input/devices and the
// device-scope supplies of <sys_root>/class/power_supply.
std::unique_ptr<DeviceSource> linux_device_source(std::filesystem::path proc_root, std::filesystem::path sys_root);

// The source of this system: PowerShell on Windows, procfs and sysfs elsewhere
// (device_sources_win.cpp, device_sources_linux.cpp).
std::unique_ptr<DeviceSource> system_device_source();

}  // namespace od::peripherals
