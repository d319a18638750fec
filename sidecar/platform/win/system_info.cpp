#include "sidecar/platform/system_info.h"

#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>
#include <powrprof.h>
#include <cpuid.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <tuple>

namespace od::kelvix::platform {
namespace {

// The layout CallNtPowerInformation(ProcessorInformation) fills, one entry per processor.
struct ProcessorPowerInformation {
    ULONG number;
    ULONG max_mhz;
    ULONG current_mhz;
    ULONG mhz_limit;
    ULONG max_idle_state;
    ULONG current_idle_state;
};

std::string cpuid_vendor() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return {};
    char vendor[12];
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    return std::string(vendor, 12);
}

std::string cpuid_brand() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return {};
    char brand[48];
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        __get_cpuid(0x80000002u + leaf, &a, &b, &c, &d);
        std::memcpy(brand + leaf * 16, &a, 4);
        std::memcpy(brand + leaf * 16 + 4, &b, 4);
        std::memcpy(brand + leaf * 16 + 8, &c, 4);
        std::memcpy(brand + leaf * 16 + 12, &d, 4);
    }
    return std::string(brand, strnlen(brand, sizeof brand));
}

// Instance names of "Processor Information" are "<group>,<number>"; totals are not processors.
bool parse_instance(const wchar_t* name, unsigned& group, unsigned& number) {
    wchar_t* end = nullptr;
    if (name == nullptr || *name < L'0' || *name > L'9') return false;
    group = static_cast<unsigned>(std::wcstoul(name, &end, 10));
    if (end == nullptr || *end != L',' || end[1] < L'0' || end[1] > L'9') return false;
    number = static_cast<unsigned>(std::wcstoul(end + 1, &end, 10));
    return end != nullptr && *end == L'\0';
}

// Loads from the system's performance counters, clocks from the processor power information.
class WinSystemInfo final : public SystemInfo {
public:
    WinSystemInfo() {
        identity_ = ProcessorIdentity{cpuid_brand(), cpuid_vendor()};
        if (PdhOpenQueryW(nullptr, 0, &query_) != ERROR_SUCCESS) {
            query_ = nullptr;
            return;
        }
        if (PdhAddEnglishCounterW(query_, L"\\Processor Information(*)\\% Processor Time", 0, &counter_) !=
            ERROR_SUCCESS) {
            PdhCloseQuery(query_);
            query_ = nullptr;
            counter_ = nullptr;
        }
    }
    ~WinSystemInfo() override {
        if (query_ != nullptr) PdhCloseQuery(query_);
    }
    WinSystemInfo(const WinSystemInfo&) = delete;
    WinSystemInfo& operator=(const WinSystemInfo&) = delete;

    std::optional<ProcessorIdentity> first_processor() override {
        if (GetActiveProcessorCount(ALL_PROCESSOR_GROUPS) == 0) return std::nullopt;
        return identity_;
    }

    std::vector<ProcessorReading> refresh_processors() override {
        const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        std::vector<ProcessorReading> readings(count);
        if (count == 0) return readings;

        const std::vector<double> loads = collect_loads();
        for (std::size_t i = 0; i < readings.size() && i < loads.size(); ++i) {
            readings[i].load_percent = static_cast<float>(loads[i]);
        }
        std::vector<ProcessorPowerInformation> power(count);
        const auto bytes = static_cast<ULONG>(power.size() * sizeof(ProcessorPowerInformation));
        if (CallNtPowerInformation(ProcessorInformation, nullptr, 0, power.data(), bytes) == 0) {
            for (std::size_t i = 0; i < readings.size(); ++i) readings[i].clock_mhz = power[i].current_mhz;
        }
        return readings;
    }

    std::optional<MemoryStatus> memory_status() override {
        MEMORYSTATUSEX status{};
        status.dwLength = sizeof status;
        if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
        return MemoryStatus{status.ullTotalPhys, status.ullAvailPhys};
    }

    std::uint64_t physical_core_count() override {
        DWORD length = 0;
        std::vector<std::uint8_t> buffer;
        while (!GetLogicalProcessorInformationEx(
            RelationAll, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data()), &length)) {
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || length <= buffer.size()) return 0;
            buffer.assign(length, 0);
        }
        std::uint64_t cores = 0;
        std::size_t offset = 0;
        while (offset + sizeof(LOGICAL_PROCESSOR_RELATIONSHIP) + sizeof(DWORD) <= length) {
            const auto* info = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
            if (info->Size == 0) break;
            if (info->Relationship == RelationProcessorCore) ++cores;
            offset += info->Size;
        }
        return cores;
    }

private:
    // Per-processor load in processor order (group, then number); empty until two collections
    // have been made.
    std::vector<double> collect_loads() {
        if (query_ == nullptr || PdhCollectQueryData(query_) != ERROR_SUCCESS) return {};
        DWORD size = 0;
        DWORD items = 0;
        if (PdhGetFormattedCounterArrayW(counter_, PDH_FMT_DOUBLE, &size, &items, nullptr) !=
            static_cast<PDH_STATUS>(PDH_MORE_DATA)) {
            return {};
        }
        std::vector<std::uint8_t> buffer(size);
        auto* values = reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data());
        if (PdhGetFormattedCounterArrayW(counter_, PDH_FMT_DOUBLE, &size, &items, values) != ERROR_SUCCESS) {
            return {};
        }
        std::vector<std::tuple<unsigned, unsigned, double>> ordered;
        for (DWORD i = 0; i < items; ++i) {
            unsigned group = 0, number = 0;
            if (!parse_instance(values[i].szName, group, number)) continue;
            const bool valid = values[i].FmtValue.CStatus == PDH_CSTATUS_VALID_DATA ||
                               values[i].FmtValue.CStatus == PDH_CSTATUS_NEW_DATA;
            const double load = valid ? std::clamp(values[i].FmtValue.doubleValue, 0.0, 100.0) : 0.0;
            ordered.emplace_back(group, number, load);
        }
        std::sort(ordered.begin(), ordered.end());
        std::vector<double> loads;
        loads.reserve(ordered.size());
        for (const auto& entry : ordered) loads.push_back(std::get<2>(entry));
        return loads;
    }

    ProcessorIdentity identity_;
    PDH_HQUERY query_ = nullptr;
    PDH_HCOUNTER counter_ = nullptr;
};

}  // namespace

std::unique_ptr<SystemInfo> open_system_info() { return std::make_unique<WinSystemInfo>(); }

}  // namespace od::kelvix::platform
