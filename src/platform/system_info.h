#pragma once
// The system-information reader: processors with their use between two refreshes, clock, brand
// and vendor; memory; the process list with each process's processor use and resident memory;
// labelled component temperatures; volumes; network interfaces with their cumulative byte
// counters; and the time since the system started.
//
// Use figures are differences: a refresh measures from the previous refresh of the same kind, so
// the first processor or process refresh reports 0 for everyone. A reader is used by one thread
// at a time (its owner keeps it under a lock).
//
// Windows: processor performance information from the kernel, GlobalMemoryStatusEx, a Toolhelp
// snapshot with each process's times and memory counters, the logical drives with the seek-penalty
// query, GetIfTable2. Linux: procfs and sysfs under a root folder ("/" for the host, a fixture
// tree in tests). FakeSystemInfo (platform/fake/system_info_fake.h) scripts every answer.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace od::platform {

struct ProcessorSample {
    float usage_percent = 0;  // since the previous processor refresh
    std::uint64_t mhz = 0;    // current clock; 0 when the system does not say
    std::string brand;        // as the system words it
    std::string vendor;       // vendor identification, "GenuineIntel"
    friend bool operator==(const ProcessorSample&, const ProcessorSample&) = default;
};

struct MemoryFigures {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    friend bool operator==(const MemoryFigures&, const MemoryFigures&) = default;
};

struct ProcessSample {
    std::uint32_t pid = 0;
    std::string name;       // the executable's file name
    float cpu_percent = 0;  // percent of one processor since the previous process refresh
    std::uint64_t resident_bytes = 0;
    friend bool operator==(const ProcessSample&, const ProcessSample&) = default;
};

struct ComponentTemperature {
    std::string label;  // "coretemp Package id 0", "k10temp Tctl"
    float celsius = 0;
    friend bool operator==(const ComponentTemperature&, const ComponentTemperature&) = default;
};

enum class DiskKind { unknown, hdd, ssd };

struct VolumeSample {
    std::string name;         // volume label (Windows) or the mounted device (Linux)
    std::string mount_point;  // "C:\" on Windows, a folder on Linux
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    bool removable = false;
    DiskKind kind = DiskKind::unknown;
    friend bool operator==(const VolumeSample&, const VolumeSample&) = default;
};

struct InterfaceCounters {
    std::string name;
    std::array<std::uint8_t, 6> mac{};
    std::uint64_t received_bytes = 0;     // since the interface's counters started
    std::uint64_t transmitted_bytes = 0;  // likewise
    friend bool operator==(const InterfaceCounters&, const InterfaceCounters&) = default;
};

class SystemInfoReader {
public:
    virtual ~SystemInfoReader() = default;
    // Every logical processor in the system's order.
    virtual std::vector<ProcessorSample> refresh_processors() = 0;
    // Processor cores (not logical processors); 0 when the system cannot tell.
    virtual std::uint64_t physical_core_count() = 0;
    virtual MemoryFigures memory() = 0;
    // Every process that could be read; one that ends while it is read is left out.
    virtual std::vector<ProcessSample> refresh_processes() = 0;
    virtual std::vector<ComponentTemperature> components() = 0;
    virtual std::vector<VolumeSample> volumes() = 0;
    virtual std::vector<InterfaceCounters> network_interfaces() = 0;
    virtual std::uint64_t uptime_ms() = 0;
};

// This system's reader.
std::unique_ptr<SystemInfoReader> default_system_info();

}  // namespace od::platform
