/*
 * Answers processor and memory questions by reading text under /proc and /sys again on each call
 * and passing it to the parse functions. Two things are settled once, in the constructor: the
 * processor identity and where clock figures come from. Load is a difference between two samples,
 * so refresh_processors keeps the last times it saw, and calls to it on one object must not
 * overlap.
 */
#include "sidecar/platform/system_info.h"

#include <cstdio>
#include <map>
#include <set>

#include "sidecar/platform/linux/proc_files.h"
#include "sidecar/platform/linux/proc_parsers.h"

namespace od::kelvix::platform {
namespace {

using namespace linux_host;

std::string cpu_path(unsigned cpu, const char* leaf) {
    char path[128];
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/%s", cpu, leaf);
    return path;
}

// Reads the host's own figures: /proc/stat for load, cpufreq (or /proc/cpuinfo where the host
// has no cpufreq, as in most virtual machines) for clocks, /proc/meminfo for memory.
class ProcSystemInfo final : public SystemInfo {
public:
    ProcSystemInfo() {
        if (auto info = read_text_file("/proc/cpuinfo")) identity_ = parse_cpuinfo_identity(*info);
        // Processor 0 decides the clock source for all of them, and the choice holds for the
        // object's lifetime.
        has_cpufreq_ = read_text_file(cpu_path(0, "cpufreq/scaling_cur_freq").c_str()).has_value();
    }

    std::optional<ProcessorIdentity> first_processor() override { return identity_; }

    std::vector<ProcessorReading> refresh_processors() override {
        std::vector<ProcessorReading> readings;
        const auto stat = read_text_file("/proc/stat");
        // Leaves previous_ alone, so the next good refresh measures load over the longer gap.
        if (!stat) return readings;
        const std::vector<CpuTimes> now = parse_proc_stat(*stat);

        std::map<unsigned, std::uint64_t> cpuinfo_mhz;
        if (!has_cpufreq_) {
            if (auto info = read_text_file("/proc/cpuinfo")) cpuinfo_mhz = parse_cpuinfo_mhz(*info);
        }
        readings.reserve(now.size());
        std::map<unsigned, CpuTimes> next;
        for (const CpuTimes& times : now) {
            ProcessorReading reading;
            // Matched by processor number, not position, so one going offline does not shift the
            // others. A processor with no earlier sample keeps load 0.
            if (auto before = previous_.find(times.cpu); before != previous_.end()) {
                reading.load_percent = load_between(before->second, times);
            }
            reading.clock_mhz = has_cpufreq_ ? cpufreq_mhz(times.cpu) : lookup(cpuinfo_mhz, times.cpu);
            readings.push_back(reading);
            next.emplace(times.cpu, times);
        }
        // Replaced whole: a processor missing from this sample starts again from 0 when it
        // returns.
        previous_ = std::move(next);
        return readings;
    }

    std::optional<MemoryStatus> memory_status() override {
        const auto text = read_text_file("/proc/meminfo");
        if (!text) return std::nullopt;
        return parse_meminfo(*text);
    }

    std::uint64_t physical_core_count() override {
        const auto stat = read_text_file("/proc/stat");
        if (!stat) return 0;
        // Each core's sibling list names its logical processors, so equal lists are one core.
        std::set<std::string> cores;
        for (const CpuTimes& times : parse_proc_stat(*stat)) {
            auto siblings = read_text_file(cpu_path(times.cpu, "topology/core_cpus_list").c_str());
            // Older kernels have the list only under this name. If neither file can be read for
            // any processor, the set stays empty and the answer is 0.
            if (!siblings) siblings = read_text_file(cpu_path(times.cpu, "topology/thread_siblings_list").c_str());
            if (siblings) cores.insert(*siblings);
        }
        return cores.size();
    }

private:
    static std::uint64_t lookup(const std::map<unsigned, std::uint64_t>& map, unsigned key) {
        const auto it = map.find(key);
        return it == map.end() ? 0 : it->second;
    }

    static std::uint64_t cpufreq_mhz(unsigned cpu) {
        const auto text = read_text_file(cpu_path(cpu, "cpufreq/scaling_cur_freq").c_str());
        if (!text) return 0;
        // Whole MHz, rounded down: 3599999 gives 3599.
        return leading_number(*text).value_or(0) / 1000;  // kHz
    }

    std::optional<ProcessorIdentity> identity_;
    bool has_cpufreq_ = false;
    std::map<unsigned, CpuTimes> previous_;
};

}  // namespace

std::unique_ptr<SystemInfo> open_system_info() { return std::make_unique<ProcSystemInfo>(); }

}  // namespace od::kelvix::platform
