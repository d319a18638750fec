#pragma once
// The program's fixed WMI queries and the records their rows are read into.
//
// Every query is one namespace, one WQL text and one row record. A record holds exactly the
// properties of its query's select list, in that order, under the class's own property names; a
// std::optional member is an optional property (empty or null reads as absent), any other member
// is required. One decoder serves every record: it reads the properties in record order and turns
// each raw value into the member's kind, and the first value that does not fit fails the row, and
// with it the whole query (rows read before it are dropped).
//
// Consumers call one function: run(client, restore_point_query) initialises COM for the calling
// thread, connects to the query's namespace and reads all rows; its QueryError says which of the
// three steps failed. Readers that run several queries on one connection call open() once and
// query_rows() per query. Everything here runs on the calling thread; records are plain values
// that may leave it.
//
// Failure texts, whatever the step: "HRESULT Call failed with: 0x80041010" from COM or WMI;
// "invalid type: <found>, expected <wanted>" for a value of another kind (an empty or null value
// in a required property is found as "Option value"); "invalid value: integer `<n>`, expected
// u32" (u64, or u8 for an element of a byte list) for an integer out of range; "Invalid variant
// embedded object <class> during deserialization" for an embedded object.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/wmi.h"
#include "records/json_value.h"

namespace od::wmi_queries {

namespace wmi = od::platform::wmi;

// The kinds a property value is read as, and the members that hold them: text std::string,
// u32 std::uint32_t, u64 std::uint64_t, boolean bool, texts std::vector<std::string>, bytes
// std::vector<std::uint8_t>, any od::json::Value (never optional: null stays a JSON null).
enum class Kind { text, u32, u64, boolean, texts, bytes, any };

struct Property {
    std::string_view name;
    Kind kind = Kind::text;
    bool required = false;
    friend bool operator==(const Property&, const Property&) = default;
};

// ---- Row records ------------------------------------------------------------------------------

struct Win32_BIOS {
    std::optional<std::string> Manufacturer;
    std::optional<std::string> Name;
    std::optional<std::string> ReleaseDate;  // CIM date-time text
    std::optional<std::string> SMBIOSBIOSVersion;
    friend bool operator==(const Win32_BIOS&, const Win32_BIOS&) = default;
};

// The memory summary of the static hardware reader.
namespace memory_summary {
struct Win32_PhysicalMemory {
    std::optional<std::uint32_t> Speed;
    std::optional<std::uint32_t> SMBIOSMemoryType;
    std::optional<std::string> PartNumber;
    std::optional<std::uint64_t> Capacity;
    std::optional<std::string> DeviceLocator;
    std::optional<std::string> Manufacturer;
    std::optional<std::uint32_t> DataWidth;
    friend bool operator==(const Win32_PhysicalMemory&, const Win32_PhysicalMemory&) = default;
};
}  // namespace memory_summary

// The board identity of the static hardware reader.
namespace board_identity {
struct Win32_BaseBoard {
    std::optional<std::string> Manufacturer;
    std::optional<std::string> Product;
    std::optional<std::string> Version;
    std::optional<std::string> SerialNumber;
    friend bool operator==(const Win32_BaseBoard&, const Win32_BaseBoard&) = default;
};
}  // namespace board_identity

// The board serial of the board details reader.
namespace serial_only {
struct Win32_BaseBoard {
    std::optional<std::string> SerialNumber;
    friend bool operator==(const Win32_BaseBoard&, const Win32_BaseBoard&) = default;
};
}  // namespace serial_only

struct Win32_Processor {
    std::optional<std::string> SocketDesignation;
    std::optional<std::uint32_t> L2CacheSize;
    std::optional<std::uint32_t> L3CacheSize;
    friend bool operator==(const Win32_Processor&, const Win32_Processor&) = default;
};

// The memory modules of the board details reader.
namespace module_slots {
struct Win32_PhysicalMemory {
    std::optional<std::string> DeviceLocator;
    std::optional<std::uint64_t> Capacity;
    std::optional<std::uint32_t> Speed;
    std::optional<std::string> Manufacturer;
    std::optional<std::string> PartNumber;
    std::optional<std::uint32_t> DataWidth;
    friend bool operator==(const Win32_PhysicalMemory&, const Win32_PhysicalMemory&) = default;
};
}  // namespace module_slots

struct Tpm {
    std::optional<std::string> SpecVersion;
    std::optional<bool> IsEnabled_InitialValue;
    friend bool operator==(const Tpm&, const Tpm&) = default;
};

struct MSAcpi_ThermalZoneTemperature {
    std::uint32_t CurrentTemperature = 0;  // tenths of a kelvin
    friend bool operator==(const MSAcpi_ThermalZoneTemperature&, const MSAcpi_ThermalZoneTemperature&) = default;
};

struct MSStorageDriver_ATAPISmartData {
    std::optional<std::string> InstanceName;
    std::optional<std::vector<std::uint8_t>> VendorSpecific;
    friend bool operator==(const MSStorageDriver_ATAPISmartData&, const MSStorageDriver_ATAPISmartData&) = default;
};

struct Win32_PerfRawData_PerfDisk_PhysicalDisk {
    std::optional<std::string> Name;
    std::optional<std::uint64_t> DiskReadBytesPerSec;  // cumulative bytes, despite the name
    std::optional<std::uint64_t> DiskWriteBytesPerSec;
    friend bool operator==(const Win32_PerfRawData_PerfDisk_PhysicalDisk&,
                           const Win32_PerfRawData_PerfDisk_PhysicalDisk&) = default;
};

struct Boot {
    std::string LastBootUpTime;  // CIM date-time text
    friend bool operator==(const Boot&, const Boot&) = default;
};

struct WmiNetConfig {
    std::optional<std::string> Description;
    std::optional<std::vector<std::string>> IPAddress;
    std::optional<std::vector<std::string>> IPSubnet;
    std::optional<std::vector<std::string>> DNSServerSearchOrder;
    std::optional<std::vector<std::string>> DefaultIPGateway;
    std::optional<bool> DHCPEnabled;
    friend bool operator==(const WmiNetConfig&, const WmiNetConfig&) = default;
};

struct RawShadowTime {
    std::optional<std::string> ID;           // a copy Windows gives no ID is dropped, not the whole query
    std::optional<std::string> InstallDate;  // CIM date-time text
    friend bool operator==(const RawShadowTime&, const RawShadowTime&) = default;
};

struct RawRestorePoint {
    std::uint32_t SequenceNumber = 0;
    std::string Description;
    std::string CreationTime;          // CIM date-time text
    od::json::Value RestorePointType;  // a number as a rule; null when WMI has none
    std::optional<std::uint32_t> EventType;
    friend bool operator==(const RawRestorePoint&, const RawRestorePoint&) = default;
};

struct RawShadowStorage {
    std::string Volume;
    std::string DiffVolume;
    std::uint64_t UsedSpace = 0;
    std::uint64_t AllocatedSpace = 0;
    std::uint64_t MaxSpace = 0;
    friend bool operator==(const RawShadowStorage&, const RawShadowStorage&) = default;
};

struct RawVolume {
    std::string DeviceID;
    std::optional<std::string> DriveLetter;
    friend bool operator==(const RawVolume&, const RawVolume&) = default;
};

struct RawShadowCopy {
    std::string ID;
    std::string VolumeName;
    std::optional<std::string> InstallDate;  // CIM date-time text
    std::optional<std::uint32_t> State;
    friend bool operator==(const RawShadowCopy&, const RawShadowCopy&) = default;
};

struct Win32_VideoController {
    std::optional<std::string> Name;
    friend bool operator==(const Win32_VideoController&, const Win32_VideoController&) = default;
};

struct Win32_PerfFormattedData_PerfOS_Processor {
    std::string Name;
    std::optional<std::uint64_t> PercentProcessorPerformance;
    friend bool operator==(const Win32_PerfFormattedData_PerfOS_Processor&,
                           const Win32_PerfFormattedData_PerfOS_Processor&) = default;
};

// ---- The catalogue ----------------------------------------------------------------------------

template <class R>
struct Query {
    using Record = R;
    std::string_view name_space;
    std::string_view wql;
};

inline constexpr std::string_view kCimV2 = "ROOT\\CIMV2";
inline constexpr std::string_view kWmi = "ROOT\\WMI";

// 1-3: static hardware, in this order on one connection.
inline constexpr Query<memory_summary::Win32_PhysicalMemory> memory_summary_query{
    kCimV2,
    "SELECT Speed, SMBIOSMemoryType, PartNumber, Capacity, DeviceLocator, Manufacturer, DataWidth FROM "
    "Win32_PhysicalMemory"};
inline constexpr Query<board_identity::Win32_BaseBoard> board_identity_query{
    kCimV2, "SELECT Manufacturer, Product, Version, SerialNumber FROM Win32_BaseBoard"};
inline constexpr Query<Win32_BIOS> bios_query{
    kCimV2, "SELECT Manufacturer, Name, ReleaseDate, SMBIOSBIOSVersion FROM Win32_BIOS"};
// 4-6: board details, in this order on one connection; then 7 on a second one.
inline constexpr Query<serial_only::Win32_BaseBoard> board_serial_query{kCimV2,
                                                                        "SELECT SerialNumber FROM Win32_BaseBoard"};
inline constexpr Query<Win32_Processor> processor_query{
    kCimV2, "SELECT SocketDesignation, L2CacheSize, L3CacheSize FROM Win32_Processor"};
inline constexpr Query<module_slots::Win32_PhysicalMemory> module_slots_query{
    kCimV2, "SELECT DeviceLocator, Capacity, Speed, Manufacturer, PartNumber, DataWidth FROM Win32_PhysicalMemory"};
inline constexpr Query<Tpm> tpm_query{"root\\cimv2\\Security\\MicrosoftTpm",
                                      "SELECT SpecVersion, IsEnabled_InitialValue FROM Win32_Tpm"};
// 8: the thermal-zone loop, repeated on one connection.
inline constexpr Query<MSAcpi_ThermalZoneTemperature> thermal_zone_query{
    kWmi, "SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature"};
// 9, 10: disk activity; 10 twice on one connection, then 9 on a connection of its own.
inline constexpr Query<MSStorageDriver_ATAPISmartData> atapi_smart_query{
    kWmi, "SELECT InstanceName, VendorSpecific FROM MSStorageDriver_ATAPISmartData"};
inline constexpr Query<Win32_PerfRawData_PerfDisk_PhysicalDisk> perf_disk_query{
    kCimV2, "SELECT Name, DiskReadBytesPerSec, DiskWriteBytesPerSec FROM Win32_PerfRawData_PerfDisk_PhysicalDisk"};
// 11: boot identity of pending uninstalls.
inline constexpr Query<Boot> boot_time_query{kCimV2, "SELECT LastBootUpTime FROM Win32_OperatingSystem"};
// 12: network adapters (the only query with a condition).
inline constexpr Query<WmiNetConfig> net_config_query{
    kCimV2,
    "SELECT Description, IPAddress, IPSubnet, DNSServerSearchOrder, DefaultIPGateway, DHCPEnabled FROM "
    "Win32_NetworkAdapterConfiguration WHERE IPEnabled = True"};
// 13-17: system protection; 15, 16, 17 in this order on one connection.
inline constexpr Query<RawShadowTime> shadow_time_query{kCimV2, "SELECT ID, InstallDate FROM Win32_ShadowCopy"};
inline constexpr Query<RawRestorePoint> restore_point_query{
    "ROOT\\DEFAULT",
    "SELECT SequenceNumber, Description, CreationTime, RestorePointType, EventType FROM SystemRestore"};
inline constexpr Query<RawShadowStorage> shadow_storage_query{
    kCimV2, "SELECT Volume, DiffVolume, UsedSpace, AllocatedSpace, MaxSpace FROM Win32_ShadowStorage"};
inline constexpr Query<RawVolume> volume_query{kCimV2, "SELECT DeviceID, DriveLetter FROM Win32_Volume"};
inline constexpr Query<RawShadowCopy> shadow_copy_query{
    kCimV2, "SELECT ID, VolumeName, InstallDate, State FROM Win32_ShadowCopy"};
// 18: the graphics adapter's name.
inline constexpr Query<Win32_VideoController> video_controller_query{kCimV2, "SELECT Name FROM Win32_VideoController"};
// 19: parked processors.
inline constexpr Query<Win32_PerfFormattedData_PerfOS_Processor> processor_performance_query{
    kCimV2, "SELECT Name, PercentProcessorPerformance FROM Win32_PerfFormattedData_PerfOS_Processor"};

// The whole catalogue in order (number 1 first), for listings and checks.
struct CatalogueEntry {
    int number = 0;
    std::string_view name_space;
    std::string_view wql;
    std::span<const Property> properties;
};
std::span<const CatalogueEntry> catalogue();

// ---- Decoding ---------------------------------------------------------------------------------

// A decoded value: std::monostate for an absent optional one, else the kind's type.
using Decoded = std::variant<std::monostate, std::string, std::uint32_t, std::uint64_t, bool, std::vector<std::string>,
                             std::vector<std::uint8_t>, od::json::Value>;

// One raw value read as a kind; `required` decides what empty or null gives.
std::expected<Decoded, std::string> decode_value(const wmi::Value& value, Kind kind, bool required);

// The properties of a record, in order. Defined for the records above.
template <class R>
std::span<const Property> properties();

// Submits the text on the connection and reads every row as R, in the order WMI gives them,
// duplicates included. Defined for the records above.
template <class R>
std::expected<std::vector<R>, std::string> query_rows(wmi::Connection& connection, std::string_view wql);

template <class R>
std::expected<std::vector<R>, std::string> query_rows(wmi::Connection& connection, const Query<R>& query) {
    return query_rows<R>(connection, query.wql);
}

// ---- One call per query -----------------------------------------------------------------------

enum class QueryStage { init_com, connect, query };

struct QueryError {
    QueryStage stage = QueryStage::query;
    std::string text;  // the client's or the decoder's text
};

// init_com, then a connection to the namespace, for the calling thread.
std::expected<std::unique_ptr<wmi::Connection>, QueryError> open(wmi::Client& client, std::string_view name_space);

template <class R>
std::expected<std::vector<R>, QueryError> run(wmi::Client& client, const Query<R>& query) {
    auto connection = open(client, query.name_space);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto rows = query_rows(**connection, query);
    if (!rows) return std::unexpected(QueryError{QueryStage::query, std::move(rows.error())});
    return std::move(*rows);
}

// The queries that other features run, by name.
inline std::expected<std::vector<Boot>, QueryError> boot_time(wmi::Client& client) {
    return run(client, boot_time_query);
}
inline std::expected<std::vector<WmiNetConfig>, QueryError> network_adapter_configs(wmi::Client& client) {
    return run(client, net_config_query);
}
inline std::expected<std::vector<RawRestorePoint>, QueryError> restore_points(wmi::Client& client) {
    return run(client, restore_point_query);
}
inline std::expected<std::vector<Win32_PerfFormattedData_PerfOS_Processor>, QueryError> processor_performance(
    wmi::Client& client) {
    return run(client, processor_performance_query);
}

// Shadow storage, volumes and shadow copies, in this order on one connection; each query
// succeeds or fails on its own.
struct ShadowStorageRows {
    std::expected<std::vector<RawShadowStorage>, std::string> storage;
    std::expected<std::vector<RawVolume>, std::string> volumes;
    std::expected<std::vector<RawShadowCopy>, std::string> copies;
};
std::expected<ShadowStorageRows, QueryError> shadow_storage_rows(wmi::Client& client);

// The Name of every video controller that has one, in the order WMI gives them, or the failure's
// text (the form hardware/gpu.h takes as its VideoControllerNames source).
std::expected<std::vector<std::string>, std::string> read_video_controller_names(wmi::Client& client);

}  // namespace od::wmi_queries
