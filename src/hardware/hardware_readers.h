#pragma once
// The readers of the machine facts that the system summary shows: the board, firmware, memory
// modules, TPM, Secure Boot and UEFI state, the ACPI thermal zone, and, per lettered drive, the
// disk's bus and media type, its throughput and one SMART byte.
//
// Each reader runs on a thread of its own that its caller starts and joins, initialises COM for
// that thread through the client handed in, and never reports an error: whatever fails (COM, a
// connection, a query, a process, unreadable output) leaves the defaults below.
//
// The callers wait for these readers while they hold the one system-state lock, so a reader must
// never wait without limit: one hung PowerShell or reg.exe would freeze every live reading for
// good. Every child process therefore gets a time limit (kChildTimeLimit unless a test injects a
// shorter one); when it passes, the process tree is killed and the reader carries on exactly as
// if the process could not be started. A stalled WMI row pull is bounded inside the WMI client
// and arrives here as a failed query.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/hardware_records.h"
#include "wmi/wmi_queries.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/wmi.h"

namespace od::hardware {

inline constexpr std::chrono::milliseconds kChildTimeLimit{60'000};

// ---- Board, firmware, memory ------------------------------------------------------------------

struct StaticHardwareInfo {
    std::string memory_type = "DDR4";  // "DDR5", "DDR4 CL16", "Unknown", ...
    std::string board_manufacturer = "Standard";
    std::string board_product = "Motherboard";
    std::string board_version = "1.0";
    std::string bios_version = "1.0";
    std::string bios_manufacturer = "Unknown";
    std::uint32_t memory_speed = 0;  // as WMI reports it
    std::string bios_date;           // month/day/year
};

// Memory type and speed from the first module, board identity, BIOS identity: three queries on
// one ROOT\CIMV2 connection.
StaticHardwareInfo read_static_hardware(platform::wmi::Client& client);

struct BoardDetails {
    std::string board_serial = "N/A";
    std::string cpu_socket = "N/A";
    std::vector<RamSlot> memory_slots;  // one per module, in WMI's order
    std::string tpm_version = "N/A";
    bool tpm_enabled = false;
    bool secure_boot = false;
    bool uefi_firmware = false;
};

// Serial, socket and modules from ROOT\CIMV2, the TPM from its own namespace, Secure Boot and
// UEFI mode from three `reg query` runs.
BoardDetails read_board_details(platform::wmi::Client& client, platform::ProcessRunner& runner,
                                std::chrono::milliseconds child_limit = kChildTimeLimit);

// The memory type's name for an SMBIOS memory type code: "DDR4" for 26, "Unknown" for codes it
// does not know and for none.
std::string memory_type_name(std::optional<std::uint32_t> smbios_memory_type);

// The CAS latency a module's part number names, "CL16" for F4-3200C16D-16GIS: a C followed by
// exactly two digits between 12 and 60, the first such C winning; failing that, the first J
// followed by four characters whose first two are such a number.
std::optional<std::string> cas_latency(std::string_view part_number);

// The highest ACPI thermal-zone temperature, in tenths of a degree Celsius truncated toward zero;
// 0 while no reading has been made. Written by the thermal-zone reader, read without a lock.
using ThermalZoneCell = std::atomic<std::uint32_t>;

// Reads the thermal zones every 500 ms and publishes the hottest plausible one (above 0 and below
// 150 °C) into the cell; a failed query or no plausible zone leaves the cell as it is. Returns
// only when COM or the ROOT\WMI connection cannot be had, or when stop is requested.
void read_thermal_zone(platform::wmi::Client& client, std::shared_ptr<ThermalZoneCell> cell, platform::Clock& clock,
                       std::stop_token stop = {});

// The cell value for one round of thermal rows, nothing when no row is plausible.
std::optional<std::uint32_t> hottest_thermal_zone(const std::vector<wmi_queries::MSAcpi_ThermalZoneTemperature>& rows);

// ---- Disks ------------------------------------------------------------------------------------

struct DriveBus {
    std::string bus_type;    // empty when the disk reports none
    std::string media_type;  // empty when the disk reports none
    friend bool operator==(const DriveBus&, const DriveBus&) = default;
};

// By drive key: the upper-case letter and a colon, "C:".
using DriveBusMap = std::map<std::string, DriveBus>;

// The PowerShell script behind read_disk_inventory.
std::string_view disk_inventory_script();

// Partitions with a drive letter and the physical disk behind each, from PowerShell's storage
// cmdlets. Empty when PowerShell cannot run, or prints something that is not UTF-8 or not rows.
DriveBusMap read_disk_inventory(platform::ProcessRunner& runner,
                                std::chrono::milliseconds child_limit = kChildTimeLimit);

struct DiskCounter {
    std::string drive;  // the first drive key of the disk ("C:")
    std::uint64_t read_bytes = 0;
    std::uint64_t written_bytes = 0;
    friend bool operator==(const DiskCounter&, const DiskCounter&) = default;
};

// The cumulative byte counters of every physical disk with a drive letter, in WMI's order.
using DiskCounterSample = std::vector<DiskCounter>;

// One sample on an open ROOT\CIMV2 connection; empty when the query fails.
DiskCounterSample read_disk_throughput(platform::wmi::Connection& connection);

struct DiskRate {
    std::uint64_t read_per_second = 0;
    std::uint64_t write_per_second = 0;
    friend bool operator==(const DiskRate&, const DiskRate&) = default;
};

struct DiskWmiData {
    std::map<std::string, DiskRate> throughput;  // by drive key
    // By WMI InstanceName of an ATA drive: byte 115 of its SMART data, the first raw-value byte of
    // the tenth attribute slot.
    std::map<std::string, std::uint8_t> smart_bytes;
};

inline constexpr std::chrono::milliseconds kThroughputWindow{400};

// Rates from two counter samples kThroughputWindow apart, and the SMART bytes. The body of the
// thread "disk-wmi-query".
DiskWmiData read_atapi_smart(platform::wmi::Client& client, platform::Clock& clock);

}  // namespace od::hardware
