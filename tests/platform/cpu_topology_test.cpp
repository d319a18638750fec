// The Linux stand-in of the processor topology: core records from a sysfs fixture tree, CPU
// lists, and pinning the calling thread on this machine.

#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "platform/file_fixture.h"
#include "platform/linux/cpu_topology_linux.h"

namespace od::platform {
namespace {

using file_fixture::TempDir;

TEST(CpuList, ParsesRangesAndSingles) {
    using List = std::vector<std::uint64_t>;
    // A list comes back in ascending order without duplicates: "8-9,0-1" gives 0, 1, 8, 9 and
    // "3,3" gives 3. Empty text is a valid empty list, while malformed text, a reversed range or a
    // huge one gives nullopt.
    const std::vector<std::pair<std::string, std::optional<List>>> cases = {
        {"0\n", List{0}},
        {"0-3", List{0, 1, 2, 3}},
        {"0,8", List{0, 8}},
        {"8-9,0-1\n", List{0, 1, 8, 9}},
        {"3,3", List{3}},
        {"", List{}},
        {"1-0", std::nullopt},
        {"a", std::nullopt},
        {"0,,1", std::nullopt},
        {"-1", std::nullopt},
        {"0-99999999", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_cpu_list(text), expected) << text;
}

// Builds a small copy of the sysfs processor tree in a temporary folder, which goes away with the
// object. Fill it first, then hand root() to make_cpu_topology.
class SysfsTree {
public:
    // One processor's topology files; an empty list leaves the processor without topology
    // (offline).
    void cpu(int index, std::string core_cpus_list, bool new_kernel = true) {
        const auto dir = tmp_.path() / "devices" / "system" / "cpu" / ("cpu" + std::to_string(index));
        std::filesystem::create_directories(dir);
        // The processor's own folder exists by now, so an offline processor is one that is present
        // but has no topology folder.
        if (core_cpus_list.empty()) return;
        std::filesystem::create_directories(dir / "topology");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // anything reads it.
        std::ofstream(dir / "topology" / (new_kernel ? "core_cpus_list" : "thread_siblings_list"))
            << core_cpus_list << "\n";
    }
    // The topology subfolder makes these entries resemble processors in everything but their name.
    void other(const std::string& name) {
        std::filesystem::create_directories(tmp_.path() / "devices" / "system" / "cpu" / name / "topology");
    }
    const std::filesystem::path& root() const { return tmp_.path(); }

private:
    TempDir tmp_;
};

TEST(LinuxCoreRecords, OneRecordPerCoreOrderedByItsLowestProcessor) {
    SysfsTree tree;
    // Two-way SMT with the siblings numbered apart (0 and 4 share a core), a core of one, an
    // offline processor, an older kernel's file name, and folders that are not processors.
    tree.cpu(0, "0,4");
    tree.cpu(4, "0,4");
    tree.cpu(1, "1,5");
    tree.cpu(5, "1,5", false);
    tree.cpu(2, "2");
    tree.cpu(3, "");
    tree.cpu(10, "10-11");
    tree.cpu(11, "10-11");
    tree.other("cpufreq");
    tree.other("cpuidle");
    auto topology = make_cpu_topology(tree.root());
    // Processors 0 and 4 name the same pair and share one record, and 5 agrees with 1 although it
    // uses the older file name. The order is numeric: as text, cpu10 would come before cpu2.
    EXPECT_EQ(topology->core_records(), (std::vector<CoreRecord>{{{0, 4}}, {{1, 5}}, {{2}}, {{10, 11}}}));
}

TEST(LinuxCoreRecords, NoTopologyGivesNoRecords) {
    TempDir empty;
    // A root without the processor folders and a root that does not exist both count as "no
    // records", not as a failure.
    EXPECT_TRUE(make_cpu_topology(empty.path())->core_records().empty());
    EXPECT_TRUE(make_cpu_topology(empty.path() / "missing")->core_records().empty());
}

TEST(LinuxCoreRecords, ThisMachineHasCoresCoveringEveryOnlineProcessor) {
    const auto cores = default_cpu_topology()->core_records();
    ASSERT_FALSE(cores.empty());
    std::size_t processors = 0;
    for (const auto& core : cores) processors += core.processors.size();
    // A processor left out or counted under two cores would change this sum.
    EXPECT_EQ(processors, std::thread::hardware_concurrency());
}

TEST(LinuxPinning, PinsOnlyTheCallingThreadAndRestoresItsAffinity) {
    auto topology = default_cpu_topology();
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int last = 0;  // the highest processor this process may run on
    // Taking the processor from the current mask keeps the test valid where the process may use
    // only some of the processors.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) last = cpu;
    }

    // A new thread inherits its creator's affinity, so the worker starts with the mask in before
    // and can be compared with it after the restore. Inside the worker, pid 0 means the worker
    // itself, not the whole process.
    std::thread worker([&] {
        auto previous = topology->pin_calling_thread(static_cast<std::uint64_t>(last));
        // A failed assertion returns from the lambda only, so the join below still happens.
        ASSERT_TRUE(previous);
        topology->yield();
        topology->yield();
        EXPECT_EQ(sched_getcpu(), last);
        cpu_set_t pinned;
        sched_getaffinity(0, sizeof pinned, &pinned);
        EXPECT_EQ(CPU_COUNT(&pinned), 1);
        topology->restore_calling_thread(*previous);
        cpu_set_t after;
        sched_getaffinity(0, sizeof after, &after);
        EXPECT_TRUE(CPU_EQUAL(&after, &before));
    });
    worker.join();

    cpu_set_t caller;
    sched_getaffinity(0, sizeof caller, &caller);
    EXPECT_TRUE(CPU_EQUAL(&caller, &before));
    // Valid indexes end at CPU_SETSIZE - 1, so this one does not even fit into a cpu_set_t.
    EXPECT_FALSE(topology->pin_calling_thread(CPU_SETSIZE));
    EXPECT_FALSE(topology->pin_calling_thread(CPU_SETSIZE - 1));  // no such processor here
}

TEST(Cpuid, LeafZeroNamesThisMachinesVendor) {
    const CpuidRegisters leaf0 = default_cpu_topology()->cpuid(0, 0);
    // Leaf 0 spreads the twelve vendor letters over EBX, EDX and ECX in that order, four bytes
    // each, so ECX is copied last.
    std::string vendor(12, '\0');
    std::memcpy(vendor.data(), &leaf0.ebx, 4);
    std::memcpy(vendor.data() + 4, &leaf0.edx, 4);
    std::memcpy(vendor.data() + 8, &leaf0.ecx, 4);
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string expected;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("vendor_id", 0) == 0) {
            // Skips the colon and the blank after it.
            expected = line.substr(line.find(':') + 2);
            break;
        }
    }
    EXPECT_EQ(vendor, expected);
    // EAX of leaf 0 holds the highest basic leaf the processor answers.
    EXPECT_GE(leaf0.eax, 1u);
}

}  // namespace
}  // namespace od::platform
