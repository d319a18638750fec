/*
 * Reports processor identity, load and clock, memory and core count. Loads come from a PDH query
 * that is opened once and kept, because a load is computed between two collections; the other
 * values come from win_host helpers. If the query cannot be set up, loads stay at their defaults
 * while the rest goes on working. refresh_processors joins loads and clocks by position, so the
 * loads are first sorted into processor order.
 */
#include "sidecar/platform/system_info.h"

#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>

#include <algorithm>
#include <cwchar>
#include <tuple>

#include "platform/win/processor_facts.h"

namespace od::kelvix::platform {
namespace {

namespace win_host = ::od::platform::win_host;

// Instance names of "Processor Information" are "<group>,<number>"; totals are not processors.
bool parse_instance(const wchar_t* name, unsigned& group, unsigned& number) {
    // Accepts "0,12" as group 0, number 12, and refuses "_Total" and "0,_Total". The digit tests
    // come first because wcstoul would also accept leading spaces and signs. The outputs count
    // only when the result is true.
    wchar_t* end = nullptr;
    if (name == nullptr || *name < L'0' || *name > L'9') return false;
    group = static_cast<unsigned>(std::wcstoul(name, &end, 10));
    if (end == nullptr || *end != L',' || end[1] < L'0' || end[1] > L'9') return false;
    // The start is computed from the old `end` before the call overwrites it with the end of the
    // second number.
    number = static_cast<unsigned>(std::wcstoul(end + 1, &end, 10));
    return end != nullptr && *end == L'\0';
}

// Loads from the system's performance counters, clocks from the processor power information.
class WinSystemInfo final : public SystemInfo {
public:
    WinSystemInfo() {
        // The identity does not change while the process runs, so it is read once and kept.
        identity_ = ProcessorIdentity{win_host::cpuid_brand(), win_host::cpuid_vendor()};
        if (PdhOpenQueryW(nullptr, 0, &query_) != ERROR_SUCCESS) {
            query_ = nullptr;
            return;
        }
        if (PdhAddEnglishCounterW(query_, L"\\Processor Information(*)\\% Processor Time", 0, &counter_) !=
            ERROR_SUCCESS) {
            // The query is of no use without its counter. The null pointer makes collect_loads
            // return early and keeps the destructor from closing it again.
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
        // One entry per active processor from the start, so a missing load or clock leaves a
        // default value instead of shortening the list.
        std::vector<ProcessorReading> readings(count);
        if (count == 0) return readings;

        const std::vector<double> loads = collect_loads();
        // Bounded by both lengths, since the number of counter instances can differ from the
        // processor count.
        for (std::size_t i = 0; i < readings.size() && i < loads.size(); ++i) {
            readings[i].load_percent = static_cast<float>(loads[i]);
        }
        const std::vector<std::uint32_t> clocks = win_host::current_clocks_mhz(count);
        for (std::size_t i = 0; i < readings.size() && i < clocks.size(); ++i) readings[i].clock_mhz = clocks[i];
        return readings;
    }

    std::optional<MemoryStatus> memory_status() override {
        const auto memory = win_host::physical_memory();
        if (!memory) return std::nullopt;
        return MemoryStatus{memory->total_bytes, memory->available_bytes};
    }

    std::uint64_t physical_core_count() override { return win_host::physical_core_count(); }

private:
    // Per-processor load in processor order (group, then number); empty until two collections
    // have been made.
    std::vector<double> collect_loads() {
        if (query_ == nullptr || PdhCollectQueryData(query_) != ERROR_SUCCESS) return {};
        DWORD size = 0;
        DWORD items = 0;
        // Asks for the size alone. With room for nothing, PDH_MORE_DATA is the answer that means
        // there are values; anything else ends the attempt.
        if (PdhGetFormattedCounterArrayW(counter_, PDH_FMT_DOUBLE, &size, &items, nullptr) !=
            static_cast<PDH_STATUS>(PDH_MORE_DATA)) {
            return {};
        }
        // The size covers the records and, behind them, the instance names they point to, so the
        // buffer must outlive the loop below.
        std::vector<std::uint8_t> buffer(size);
        auto* values = reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data());
        if (PdhGetFormattedCounterArrayW(counter_, PDH_FMT_DOUBLE, &size, &items, values) != ERROR_SUCCESS) {
            return {};
        }
        std::vector<std::tuple<unsigned, unsigned, double>> ordered;
        for (DWORD i = 0; i < items; ++i) {
            unsigned group = 0, number = 0;
            if (!parse_instance(values[i].szName, group, number)) continue;
            // A value that is not valid becomes 0 instead of being left out; leaving it out would
            // move the loads of later processors one place forward.
            const bool valid = values[i].FmtValue.CStatus == PDH_CSTATUS_VALID_DATA ||
                               values[i].FmtValue.CStatus == PDH_CSTATUS_NEW_DATA;
            const double load = valid ? std::clamp(values[i].FmtValue.doubleValue, 0.0, 100.0) : 0.0;
            ordered.emplace_back(group, number, load);
        }
        // Sorts by numbers, not by text, where "0,10" would come before "0,2". Group and number
        // are compared first, so the load merely rides along.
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
