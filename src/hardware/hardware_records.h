#pragma once
// Records of the machine's hardware: the board summary with its memory modules, written for the
// pages, and the rows that the disk inventory and disk health scripts print, read back.
//
// The descriptions live in hardware_records.cpp. MotherboardInfo is written as a member of other
// records, so its codec is declared below and any record may hold one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/record.h"

namespace od::hardware {

// One memory module.
struct RamSlot {
    std::string slot;  // device locator
    double capacity_gb = 0;
    std::uint32_t speed_mhz = 0;
    std::string manufacturer;
    std::string part_number;
    std::string rank;  // "Dual Rank" or "Single Rank"
};

// The board, its firmware, security settings, memory modules and board sensors. Written with
// every key, in this order; the maps come out in no fixed order.
struct MotherboardInfo {
    std::string name;
    std::string manufacturer;
    std::string model;
    std::string chipset;
    std::string bios_version;
    std::string bios_vendor;
    std::string bios_date;
    std::string serial_number;
    std::string cpu_socket;
    float temperature = 0;        // °C
    float chipset_temp = 0;       // °C
    float vrm_temp = 0;           // °C
    float power_consumption = 0;  // W
    std::unordered_map<std::string, float> voltages;
    std::unordered_map<std::string, std::uint32_t> fan_speeds;  // rpm
    std::unordered_map<std::string, float> all_temps;
    std::vector<RamSlot> ram_slots;
    std::string tpm_version;
    bool tpm_enabled = false;
    bool secure_boot = false;
    bool uefi_mode = false;
    bool lhm_available = false;
};

// One lettered partition of the disk inventory script. In error texts "struct DriveInfo".
struct DriveInfo {
    std::optional<std::string> DriveLetter;  // without colon
    std::optional<std::string> BusType;
    std::optional<std::string> MediaType;
    friend bool operator==(const DriveInfo&, const DriveInfo&) = default;
};

// The script prints an array, but PowerShell prints a lone row as an object: the whole output is
// read as a list of rows, else as one row. The error is the reader's text for the form the
// output is in.
std::expected<std::vector<DriveInfo>, std::string> read_drive_inventory(std::string_view output);

namespace disk_health {
// One lettered partition of the disk health script. In error texts "struct Row".
struct Row {
    std::string Letter;  // "C:"
    std::string Health;  // "Healthy", "Warning", ...
    std::int64_t Temp = 0;
    std::int64_t Wear = 0;  // -1 when the disk reports none
    friend bool operator==(const Row&, const Row&) = default;
};
}  // namespace disk_health

// The disk health script's whole output: always an array.
std::expected<std::vector<disk_health::Row>, std::string> read_disk_health_rows(std::string_view output);

}  // namespace od::hardware

namespace od::json {

template <>
struct Codec<hardware::MotherboardInfo> {
    static constexpr bool optional = false;
    static void write(Writer& writer, const hardware::MotherboardInfo& info);
    static Value to_value(const hardware::MotherboardInfo& info);
};

}  // namespace od::json
