// The processor topology on Linux: sysfs for the cores, the calling thread's own affinity for
// pinning. sched_setaffinity with id 0 changes only the calling thread, as SetThreadAffinityMask
// on the current thread does on Windows.

#include "platform/linux/cpu_topology_linux.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "base/text.h"

namespace od::platform {
namespace {

std::optional<std::uint64_t> parse_index(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The largest list a core could have; anything longer is not a core's list.
constexpr std::uint64_t kLargestRange = 4096;

class LinuxCpuTopology final : public CpuTopology {
public:
    explicit LinuxCpuTopology(std::filesystem::path root) : root_(std::move(root)) {}

    std::vector<CoreRecord> core_records() override {
        // Keyed by the core's list so that its siblings add nothing; ordered by lowest processor.
        std::set<std::vector<std::uint64_t>> seen;
        std::vector<CoreRecord> cores;
        std::error_code ec;
        const std::filesystem::path cpu_dir = root_ / "devices" / "system" / "cpu";
        for (const auto& entry : std::filesystem::directory_iterator(cpu_dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
            if (!parse_index(std::string_view(name).substr(3))) continue;
            const std::filesystem::path topology = entry.path() / "topology";
            auto list = read_small_file(topology / "core_cpus_list");
            if (!list) list = read_small_file(topology / "thread_siblings_list");
            if (!list) continue;
            auto processors = parse_cpu_list(*list);
            if (!processors || processors->empty()) continue;
            if (seen.insert(*processors).second) cores.push_back(CoreRecord{std::move(*processors)});
        }
        std::sort(cores.begin(), cores.end(),
                  [](const CoreRecord& a, const CoreRecord& b) { return a.processors.front() < b.processors.front(); });
        return cores;
    }

    CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) override { return execute_cpuid(leaf, subleaf); }

    std::optional<ThreadAffinity> pin_calling_thread(std::uint64_t processor) override {
        if (processor >= CPU_SETSIZE) return std::nullopt;
        cpu_set_t previous;
        CPU_ZERO(&previous);
        if (sched_getaffinity(0, sizeof previous, &previous) != 0) return std::nullopt;
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(static_cast<int>(processor), &only);
        if (sched_setaffinity(0, sizeof only, &only) != 0) return std::nullopt;
        ThreadAffinity out;
        out.words.assign(CPU_SETSIZE / 64, 0);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &previous)) out.words[cpu / 64] |= std::uint64_t{1} << (cpu % 64);
        }
        return out;
    }

    void restore_calling_thread(const ThreadAffinity& previous) override {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t word = 0; word < previous.words.size(); ++word) {
            for (int bit = 0; bit < 64; ++bit) {
                const std::size_t cpu = word * 64 + static_cast<std::size_t>(bit);
                if (cpu < CPU_SETSIZE && (previous.words[word] >> bit & 1)) CPU_SET(cpu, &set);
            }
        }
        sched_setaffinity(0, sizeof set, &set);
    }

    void yield() override { sched_yield(); }

private:
    std::filesystem::path root_;
};

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_cpu_list(std::string_view text) {
    text = text::trim(text);
    std::vector<std::uint64_t> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const std::size_t dash = item.find('-');
        const auto first = parse_index(item.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : parse_index(item.substr(dash + 1));
        if (!first || !last || *last < *first || *last - *first > kLargestRange) return std::nullopt;
        for (std::uint64_t cpu = *first; cpu <= *last; ++cpu) out.push_back(cpu);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::unique_ptr<CpuTopology> make_cpu_topology(std::filesystem::path sysfs_root) {
    return std::make_unique<LinuxCpuTopology>(std::move(sysfs_root));
}

std::unique_ptr<CpuTopology> default_cpu_topology() { return make_cpu_topology("/sys"); }

}  // namespace od::platform
