/*
 * Collects figures on processors, memory, processes, volumes and network interfaces from Win32 and
 * native calls. Processor and process load are differences between two refreshes, so the reader
 * keeps the previous counters and the first refresh yields no load. Volumes and interfaces are
 * read afresh each time. What cannot be read is left at its default or skipped, since the methods
 * have no error result.
 */
#include "platform/system_info.h"

// The interface table of the IP helper needs the socket headers first.
#include <winsock2.h>
#include <ws2ipdef.h>

#include <windows.h>

#include <iphlpapi.h>
#include <netioapi.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winioctl.h>

#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "platform/win/processor_facts.h"

namespace od::platform {
namespace {

// One entry per processor of NtQuerySystemInformation(SystemProcessorPerformanceInformation);
// times in 100 ns units, kernel time including idle time.
struct ProcessorPerformance {
    // The layout must match the system's records. Only idle, kernel and user are read, but the
    // other fields give the structure its 48 bytes, padding included, by which the array is
    // stepped through.
    LARGE_INTEGER idle;
    LARGE_INTEGER kernel;
    LARGE_INTEGER user;
    LARGE_INTEGER dpc;
    LARGE_INTEGER interrupt;
    ULONG interrupt_count;
};
constexpr ULONG kProcessorPerformanceClass = 8;
using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// CPUID pads the brand string with blanks, which the pages would show.
std::string trimmed_brand() {
    std::string text = win_host::cpuid_brand();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    return text;
}

// Joins the halves into one count of 100 ns units. The cast must come before the shift, because
// shifting a 32-bit value by 32 is undefined.
std::uint64_t file_time_ticks(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Closes the handle at the end of the scope. Both null and INVALID_HANDLE_VALUE count as empty,
// since OpenProcess fails with the first and CreateFileW with the second.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE value) : h(value) {}
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

class WinSystemInfo final : public SystemInfoReader {
public:
    WinSystemInfo() : brand_(trimmed_brand()), vendor_(win_host::cpuid_vendor()) {
        // ntdll is loaded in every process, so no reference needs to be taken or released. If the
        // function is not found, query_ stays null and processor usage keeps its default.
        if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
            query_ = reinterpret_cast<NtQuerySystemInformationFn>(
                reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
        }
    }

    std::vector<ProcessorSample> refresh_processors() override {
        // Counts the processors of all groups; without that argument's value a machine with more
        // than 64 would be undercounted.
        const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        std::vector<ProcessorSample> out(count);
        if (count == 0) return out;
        std::vector<ProcessorPerformance> now(count);
        ULONG returned = 0;
        // The result is an NTSTATUS, where zero and positive values mean success.
        if (query_ != nullptr &&
            query_(kProcessorPerformanceClass, now.data(),
                   static_cast<ULONG>(now.size() * sizeof(ProcessorPerformance)), &returned) >= 0) {
            // The reply may cover fewer processors than were asked for. Cutting the list keeps
            // unfilled entries from being taken for real counters.
            now.resize(std::min<std::size_t>(count, returned / sizeof(ProcessorPerformance)));
            for (std::size_t i = 0; i < now.size() && i < previous_.size(); ++i) {
                // Gives all the time that passed, busy and idle together, because kernel time
                // already contains the idle time.
                const auto busy_total = [](const ProcessorPerformance& p) {
                    return static_cast<std::uint64_t>(p.kernel.QuadPart + p.user.QuadPart);
                };
                const std::uint64_t total = busy_total(now[i]) - busy_total(previous_[i]);
                const std::uint64_t idle =
                    static_cast<std::uint64_t>(now[i].idle.QuadPart - previous_[i].idle.QuadPart);
                // With kernel up by 80, user by 20 and idle by 60, the total is 100 and the usage
                // 40 percent. The test prevents a division by zero and an unsigned wrap-around
                // when idle exceeds the total.
                if (total > 0 && idle <= total) {
                    out[i].usage_percent = static_cast<float>(static_cast<double>(total - idle) / total * 100.0);
                }
            }
            // Becomes the baseline of the next refresh. It is replaced only after a successful
            // query, so a failed one keeps the older baseline.
            previous_ = std::move(now);
        }
        const std::vector<std::uint32_t> clocks = win_host::current_clocks_mhz(count);
        for (std::size_t i = 0; i < out.size() && i < clocks.size(); ++i) out[i].mhz = clocks[i];
        for (auto& sample : out) {
            sample.brand = brand_;
            sample.vendor = vendor_;
        }
        return out;
    }

    std::uint64_t physical_core_count() override { return win_host::physical_core_count(); }

    MemoryFigures memory() override {
        const auto memory = win_host::physical_memory();
        if (!memory) return {};
        return MemoryFigures{memory->total_bytes, memory->available_bytes};
    }

    std::vector<ProcessSample> refresh_processes() override {
        std::vector<ProcessSample> out;
        FILETIME now_ft{};
        GetSystemTimeAsFileTime(&now_ft);
        const std::uint64_t now = file_time_ticks(now_ft);
        // Zero on the first refresh, and also when the system clock was set back, since this is
        // wall-clock time. Process load is then not computed.
        const std::uint64_t elapsed = last_refresh_ == 0 || now <= last_refresh_ ? 0 : now - last_refresh_;
        last_refresh_ = now;

        Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot.valid()) return out;
        PROCESSENTRY32W entry{};
        // Process32FirstW fails unless the size is set beforehand.
        entry.dwSize = sizeof entry;
        // Built anew on each refresh, so processes that have ended drop out of the baseline.
        std::unordered_map<std::uint32_t, std::uint64_t> next;
        for (BOOL more = Process32FirstW(snapshot.h, &entry); more; more = Process32NextW(snapshot.h, &entry)) {
            ProcessSample sample;
            sample.pid = entry.th32ProcessID;
            sample.name = text::from_wide(entry.szExeFile);
            // Some system processes cannot be opened even with this limited right. They are still
            // listed by PID and name, without load or memory.
            Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
            if (process.valid()) {
                FILETIME created{}, exited{}, kernel{}, user{};
                if (GetProcessTimes(process.h, &created, &exited, &kernel, &user)) {
                    const std::uint64_t busy = file_time_ticks(kernel) + file_time_ticks(user);
                    const auto before = previous_process_.find(sample.pid);
                    // A smaller sum than before shows that the PID now belongs to another process,
                    // so the old baseline is not used.
                    if (before != previous_process_.end() && elapsed > 0 && busy >= before->second) {
                        sample.cpu_percent =
                            static_cast<float>(static_cast<double>(busy - before->second) / elapsed * 100.0);
                    }
                    next.emplace(sample.pid, busy);
                }
                PROCESS_MEMORY_COUNTERS counters{};
                counters.cb = sizeof counters;
                if (GetProcessMemoryInfo(process.h, &counters, sizeof counters)) {
                    sample.resident_bytes = counters.WorkingSetSize;
                }
            }
            out.push_back(std::move(sample));
        }
        previous_process_ = std::move(next);
        return out;
    }

    // Windows offers component temperatures only through WMI, which the thermal-zone reader
    // already asks.
    std::vector<ComponentTemperature> components() override { return {}; }

    std::vector<VolumeSample> volumes() override {
        std::vector<VolumeSample> out;
        const DWORD drives = GetLogicalDrives();
        for (int letter = 0; letter < 26; ++letter) {
            // Bit 0 stands for A, bit 1 for B and so on; a mask of 12 means C and D.
            if ((drives & (1u << letter)) == 0) continue;
            const wchar_t root[] = {static_cast<wchar_t>(L'A' + letter), L':', L'\\', 0};
            const UINT type = GetDriveTypeW(root);
            // Network, optical and RAM drives are left out.
            if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) continue;
            ULARGE_INTEGER available{}, total{}, free{};
            // Fails for a drive without a medium, such as an empty card reader, which is then
            // skipped.
            if (!GetDiskFreeSpaceExW(root, &available, &total, &free)) continue;
            VolumeSample volume;
            wchar_t label[MAX_PATH + 1] = {};
            if (GetVolumeInformationW(root, label, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0)) {
                volume.name = text::from_wide(label);
            }
            volume.mount_point = text::from_wide(root);
            volume.total_bytes = total.QuadPart;
            // The space open to this user, which a quota can make smaller than the free space of
            // the volume.
            volume.available_bytes = available.QuadPart;
            volume.removable = type == DRIVE_REMOVABLE;
            volume.kind = seek_penalty_kind(static_cast<wchar_t>(L'A' + letter));
            out.push_back(std::move(volume));
        }
        return out;
    }

    std::vector<InterfaceCounters> network_interfaces() override {
        std::vector<InterfaceCounters> out;
        MIB_IF_TABLE2* table = nullptr;
        // The system allocates the table, so every path after this point has to reach
        // FreeMibTable.
        if (GetIfTable2(&table) != NO_ERROR || table == nullptr) return out;
        for (ULONG i = 0; i < table->NumEntries; ++i) {
            const MIB_IF_ROW2& row = table->Table[i];
            // Filter drivers appear as interfaces of their own over the same adapter.
            if (row.InterfaceAndOperStatusFlags.FilterInterface) continue;
            InterfaceCounters counters;
            counters.name = text::from_wide(row.Alias);
            // Takes at most six bytes; an interface with a shorter address or none leaves the
            // remaining ones at their default.
            for (ULONG b = 0; b < 6 && b < row.PhysicalAddressLength; ++b) counters.mac[b] = row.PhysicalAddress[b];
            counters.received_bytes = row.InOctets;
            counters.transmitted_bytes = row.OutOctets;
            out.push_back(std::move(counters));
        }
        FreeMibTable(table);
        return out;
    }

    std::uint64_t uptime_ms() override { return GetTickCount64(); }

private:
    // A disk that incurs a seek penalty rotates.
    static DiskKind seek_penalty_kind(wchar_t letter) {
        // Without a trailing backslash, \\.\C: names the volume itself; with one it would name the
        // root folder.
        const wchar_t device[] = {L'\\', L'\\', L'.', L'\\', letter, L':', 0};
        // Zero access rights are enough for a property query and need no elevation.
        Handle volume(CreateFileW(device, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!volume.valid()) return DiskKind::unknown;
        STORAGE_PROPERTY_QUERY query{};
        query.PropertyId = StorageDeviceSeekPenaltyProperty;
        query.QueryType = PropertyStandardQuery;
        DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
        DWORD returned = 0;
        // Drivers that do not answer this query, or answer with too few bytes, give unknown
        // instead of a guess.
        if (!DeviceIoControl(volume.h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &penalty, sizeof penalty,
                             &returned, nullptr) ||
            returned < sizeof penalty) {
            return DiskKind::unknown;
        }
        return penalty.IncursSeekPenalty ? DiskKind::hdd : DiskKind::ssd;
    }

    std::string brand_;
    std::string vendor_;
    NtQuerySystemInformationFn query_ = nullptr;
    // Counters from the last successful query, matched to the new ones by position.
    std::vector<ProcessorPerformance> previous_;
    // Kernel plus user time by PID at the previous refresh, in 100 ns units like last_refresh_.
    std::unordered_map<std::uint32_t, std::uint64_t> previous_process_;
    std::uint64_t last_refresh_ = 0;
};

}  // namespace

std::unique_ptr<SystemInfoReader> default_system_info() { return std::make_unique<WinSystemInfo>(); }

}  // namespace od::platform
