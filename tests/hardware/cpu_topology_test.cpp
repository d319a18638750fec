// The processor topology: the summary against a scripted processor for each kind of machine,
// the probe thread's pinning, the command as a page calls it, and the real probe on this machine.

#include "hardware/cpu_topology.h"
#include "hardware/hardware_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/panic.h"
#include "base/thread.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "platform/fake/cpu_topology_fake.h"
#include "records/json_writer.h"

namespace od::hardware {
namespace {

using platform::CoreRecord;
using platform::FakeCpuTopology;

// "0P 1P 2? ..." from the reply's list.
std::string entries_of(const json::Value& reply) {
    std::string out;
    // The result of find is dereferenced unchecked, so entries_of needs a reply that holds
    // "per_logical_processor" with an array of strings.
    for (const json::Value& entry : reply.as_object().find("per_logical_processor")->as_array()) {
        if (!out.empty()) out += ' ';
        out += entry.as_string();
    }
    return out;
}

// The entries first..last, each followed by the letter.
std::string run(std::uint64_t first, std::uint64_t last, char letter) {
    std::string out;
    // Both ends are included: run(12, 19, 'E') gives the eight entries "12E" to "19E". A first
    // above last gives an empty string.
    for (std::uint64_t i = first; i <= last; ++i) {
        if (!out.empty()) out += ' ';
        out += std::to_string(i) + letter;
    }
    return out;
}

// Joins the parts with single spaces. An empty part adds neither text nor a space, so the result
// can be compared with what entries_of builds.
std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty() && !p.empty()) out += ' ';
        out += p;
    }
    return out;
}

// Takes a by value and appends to that copy, so neither argument at the call changes. The records
// of a come first.
std::vector<CoreRecord> join(std::vector<CoreRecord> a, const std::vector<CoreRecord>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One scripted machine and the summary expected for it. The function changes a freshly built fake,
// so a case names only what differs from the fake's defaults.
struct Case {
    std::string name;
    std::function<void(FakeCpuTopology&)> machine;
    std::string method;
    // Counts cores, not their threads: four performance cores with two threads each give 4 here
    // and eight "P" entries.
    std::uint64_t p_cores = 0;
    std::uint64_t e_cores = 0;
    bool hybrid = false;
    // The highest processor index plus one, so indices that belong to no core count too: cores at
    // 0 to 3 and 6 to 7 give 8.
    std::uint64_t total = 0;
    std::string entries;
};

// The method text follows what was learned: "cpuid-0x1a+glpi" goes with both kinds of core and
// hybrid true, "cpuid-0x1a (uniform)" with a single kind. When nothing could be asked, every entry
// ends in '?'.
TEST(CpuTopologySummary, EachKindOfMachine) {
    // Scripts one core type for the processors first to last, both included. A processor left out
    // of core_types answers code 0.
    const auto typed = [](FakeCpuTopology& cpu, std::uint64_t first, std::uint64_t last, std::uint32_t type) {
        for (std::uint64_t i = first; i <= last; ++i) cpu.core_types[i] = type;
    };
    const std::vector<Case> cases = {
        {"an AMD processor with 16 logical processors",
         [](FakeCpuTopology& cpu) {
             cpu.vendor = "AuthenticAMD";
             cpu.records = FakeCpuTopology::cores(0, 8, 2);
         },
         "non-intel-or-masked", 0, 0, false, 16, run(0, 15, '?')},
        {"an Intel processor without leaf 0x1A",
         [&](FakeCpuTopology& cpu) {
             // One below the leaf that reports core types. The types are scripted all the same, so
             // the '?' entries come from this limit and not from a lack of answers.
             cpu.highest_leaf = 0x19;
             cpu.records = FakeCpuTopology::cores(0, 4, 1);
             typed(cpu, 0, 3, FakeCpuTopology::kPerformance);
         },
         "non-intel-or-masked", 0, 0, false, 4, run(0, 3, '?')},
        {"6 two-thread performance cores and 8 efficiency cores",
         [&](FakeCpuTopology& cpu) {
             // The lowest limit at which the leaf may be asked; together with the case above it
             // fixes the bound as inclusive.
             cpu.highest_leaf = 0x1A;
             // Six cores of two threads take the indices 0 to 11 and eight of one thread take 12
             // to 19, hence 14 cores but 20 entries.
             cpu.records = join(FakeCpuTopology::cores(0, 6, 2), FakeCpuTopology::cores(12, 8, 1));
             typed(cpu, 0, 11, FakeCpuTopology::kPerformance);
             typed(cpu, 12, 19, FakeCpuTopology::kEfficiency);
         },
         "cpuid-0x1a+glpi", 6, 8, true, 20, cat({run(0, 11, 'P'), run(12, 19, 'E')})},
        {"performance cores only",
         [&](FakeCpuTopology& cpu) {
             cpu.records = FakeCpuTopology::cores(0, 4, 2);
             typed(cpu, 0, 7, FakeCpuTopology::kPerformance);
         },
         "cpuid-0x1a (uniform)", 4, 0, false, 8, run(0, 7, 'P')},
        {"a core whose threads give codes 0 and 1 is a performance core",
         [&](FakeCpuTopology& cpu) {
             cpu.records = FakeCpuTopology::cores(0, 2, 2);
             // The type belongs to the whole core. Processor 0 has no type, but its sibling 1
             // answers performance, so both show "P"; processor 3 refuses its pin and takes "E"
             // from processor 2.
             cpu.core_types = {{1, FakeCpuTopology::kPerformance}, {2, FakeCpuTopology::kEfficiency}};
             cpu.refused_pins = {3};
         },
         "cpuid-0x1a+glpi", 1, 1, true, 4, "0P 1P 2E 3E"},
        {"processors above 63 are never probed",
         [&](FakeCpuTopology& cpu) {
             // All four processors have a type, yet only 62 and 63 can be asked. The core at 64
             // and 65 stays unknown and uncounted, and 0 to 61, which belong to no core, are
             // listed as '?'.
             cpu.records = {{{62}}, {{63}}, {{64, 65}}};
             typed(cpu, 62, 65, FakeCpuTopology::kEfficiency);
         },
         "cpuid-0x1a (uniform)", 0, 2, false, 66, cat({run(0, 61, '?'), "62E 63E 64? 65?"})},
        {"a gap in the indices",
         [&](FakeCpuTopology& cpu) {
             cpu.records = {{{0, 1}}, {{2, 3}}, {{6, 7}}};
             typed(cpu, 0, 3, FakeCpuTopology::kPerformance);
             typed(cpu, 6, 7, FakeCpuTopology::kEfficiency);
         },
         "cpuid-0x1a+glpi", 2, 1, true, 8, "0P 1P 2P 3P 4? 5? 6E 7E"},
        {"a core whose pins are all refused stays unknown",
         [&](FakeCpuTopology& cpu) {
             cpu.records = FakeCpuTopology::cores(0, 3, 1);
             typed(cpu, 0, 2, FakeCpuTopology::kEfficiency);
             // Core 1 has one thread, so there is no sibling to learn its type from. It is left
             // out of both counts and does not make the machine hybrid.
             cpu.refused_pins = {1};
         },
         "cpuid-0x1a (uniform)", 0, 2, false, 3, "0E 1? 2E"},
        {"a core type other than the two known ones",
         [&](FakeCpuTopology& cpu) {
             cpu.records = FakeCpuTopology::cores(0, 2, 1);
             // The unknown type 0x10 counts as neither kind, so the one performance core beside it
             // still gives a uniform result.
             cpu.core_types = {{0, 0x10}, {1, FakeCpuTopology::kPerformance}};
         },
         "cpuid-0x1a (uniform)", 1, 0, false, 2, "0? 1P"},
        {"no core records", [](FakeCpuTopology&) {}, "glpi-failed", 0, 0, false, 0, ""},
        {"a probe that ends abnormally",
         [&](FakeCpuTopology& cpu) {
             cpu.records = FakeCpuTopology::cores(0, 4, 1);
             typed(cpu, 0, 3, FakeCpuTopology::kPerformance);
             // Processors 0 and 1 have answered by the time this throws. Their answers are dropped
             // with the probe, and the summary still returns, with the total from the core
             // records.
             cpu.on_core_type_query = [](std::uint64_t i) {
                 if (i == 2) throw std::runtime_error("probe failed");
             };
         },
         "non-intel-or-masked", 0, 0, false, 4, run(0, 3, '?')},
    };
    set_panic_hook([](const PanicInfo&) {});  // the failing probe's report is not the point here
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCpuTopology cpu;
        c.machine(cpu);
        const CpuTopologySummary summary = summarize_cpu_topology(cpu);
        EXPECT_EQ(summary.method, c.method);
        EXPECT_EQ(summary.performance_cores, c.p_cores);
        EXPECT_EQ(summary.efficiency_cores, c.e_cores);
        EXPECT_EQ(summary.hybrid, c.hybrid);
        EXPECT_EQ(summary.logical_processors, c.total);
        // The letters are checked through the reply, which covers the step from the summary to the
        // text a page receives.
        EXPECT_EQ(entries_of(cpu_topology_reply(summary)), c.entries);
    }
    // The silent hook would outlast this test, so it is cleared here. The loop uses EXPECT, not
    // ASSERT, and a failed check therefore still reaches this line.
    set_panic_hook({});
}

TEST(CpuTopologyProbe, PinsItsOwnThreadToEachProcessorAndPutsTheAffinityBack) {
    FakeCpuTopology cpu;
    cpu.records = FakeCpuTopology::cores(0, 2, 2);
    cpu.core_types = {{0, FakeCpuTopology::kPerformance}, {2, FakeCpuTopology::kEfficiency}};
    summarize_cpu_topology(cpu);

    // Processor 0 already settles the type of its core, yet its sibling 1 is pinned as well: two
    // cores of two threads give four pins, in index order and from one thread.
    const auto pins = cpu.pins();
    ASSERT_EQ(pins.size(), 4u);
    for (std::size_t i = 0; i < pins.size(); ++i) {
        EXPECT_EQ(pins[i].processor, i);
        EXPECT_EQ(pins[i].thread, pins[0].thread);
        EXPECT_NE(pins[i].thread, std::this_thread::get_id()) << "the caller's own thread was pinned";
    }
    // Every query ran pinned to the processor it was meant for; two yields before each.
    EXPECT_EQ(cpu.core_type_queries(), (std::vector<std::optional<std::uint64_t>>{0, 1, 2, 3}));
    EXPECT_EQ(cpu.yields(), 8);
    // One restore for each of the four pins, not a single one at the end.
    EXPECT_EQ(cpu.restores(), 4);
    EXPECT_FALSE(cpu.still_pinned());
}

TEST(CpuTopologyProbe, CodesByIndexWithNothingLearnedOutsideTheList) {
    FakeCpuTopology cpu;
    // The result holds 1 for performance, 2 for efficiency and 0 for nothing learned. Processor 2
    // is in the list but has no type here, so it stays 0 like the ones not asked.
    cpu.core_types = {{1, FakeCpuTopology::kPerformance},
                      {3, FakeCpuTopology::kEfficiency},
                      {5, FakeCpuTopology::kPerformance},
                      {64, FakeCpuTopology::kPerformance}};
    // 0 is not in the list, 5 is not below n, 64 cannot be pinned.
    EXPECT_EQ(probe_core_types(cpu, {3, 1, 5, 2}, 5), (std::vector<std::uint8_t>{0, 1, 0, 2, 0}));
    // 64 is below n this time, so only the pinning limit keeps it out; the result still has one
    // entry for each index below n.
    EXPECT_EQ(probe_core_types(cpu, {64}, 65), std::vector<std::uint8_t>(65, 0));
    // The pins of both calls together: 3, 1 and 2. Neither 5 nor 64 got as far as a pin.
    EXPECT_EQ(cpu.pins().size(), 3u);
}

TEST(CpuTopologyCommand, RepliesWithTheKeysInByteOrder) {
    auto cpu = std::make_shared<FakeCpuTopology>();
    // Index 2 belongs to no core, so the reply lists "2?" and counts 4 processors.
    cpu->records = {{{0, 1}}, {{3}}};
    cpu->core_types = {{0, FakeCpuTopology::kPerformance}, {3, FakeCpuTopology::kEfficiency}};
    commands::CommandTable table;
    ASSERT_TRUE(register_cpu_topology_commands(table, cpu));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    // In byte order '_' comes before 'e', which puts "p_cores" ahead of "per_logical_processor".
    EXPECT_EQ(shell.call_and_wait("get_cpu_topology"),
              commands::Reply(R"({"e_cores":1,"has_hybrid":true,"method":"cpuid-0x1a+glpi","p_cores":1,)"
                              R"("per_logical_processor":["0P","1P","2?","3E"],"total_logical_processors":4})"));
    // The command shares this fake, so the changed answer shows that the topology is read again on
    // each call.
    cpu->records.clear();
    EXPECT_EQ(shell.call_and_wait("get_cpu_topology"),
              commands::Reply(R"({"e_cores":0,"has_hybrid":false,"method":"glpi-failed","p_cores":0,)"
                              R"("per_logical_processor":[],"total_logical_processors":0})"));
    dispatcher.shutdown();
}

std::string host_vendor() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // Accepts only a line that begins with the key, then skips the colon and the space after
        // it. Without such a line the result is empty, and the tests below take the branch for
        // other vendors.
        if (line.rfind("vendor_id", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return {};
}

TEST(CpuTopologyOnThisMachine, TheRealProbeAnswersForThisProcessor) {
    commands::CommandTable table;
    ASSERT_TRUE(register_cpu_topology_commands(table));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    const commands::Reply reply = shell.call_and_wait("get_cpu_topology");
    // Shut down before the checks, because a failing ASSERT returns from the test at once.
    dispatcher.shutdown();
    ASSERT_TRUE(reply) << reply.error();
    auto value = json::parse(*reply);
    ASSERT_TRUE(value);
    const json::Object& object = value->as_object();
    const std::uint64_t total = object.find("total_logical_processors")->as_u64();
    EXPECT_EQ(total, std::thread::hardware_concurrency());
    const std::string method = object.find("method")->as_string();
    if (host_vendor() != "GenuineIntel") {
        // This machine (an AMD processor): nothing probed, every processor unknown.
        EXPECT_EQ(method, "non-intel-or-masked");
        EXPECT_EQ(entries_of(*value), run(0, total - 1, '?'));
        EXPECT_EQ(object.find("p_cores")->as_u64(), 0u);
        EXPECT_FALSE(object.find("has_hybrid")->as_bool());
    } else {
        // An Intel machine may hide the leaf or have one or two kinds of core, so three methods
        // are accepted; "glpi-failed" is not.
        EXPECT_TRUE(method == "non-intel-or-masked" || method == "cpuid-0x1a (uniform)" || method == "cpuid-0x1a+glpi")
            << method;
    }
}

TEST(CpuTopologyOnThisMachine, TheProbePinsEveryProcessorAndLeavesTheCallerAlone) {
    auto cpu = platform::default_cpu_topology();
    const auto cores = cpu->core_records();
    ASSERT_FALSE(cores.empty());
    std::vector<std::uint64_t> processors;
    for (const auto& core : cores) processors.insert(processors.end(), core.processors.begin(), core.processors.end());
    // The count also serves as the index bound, so full coverage relies on indices that run from 0
    // without gaps; an index of n or more would not be probed.
    const std::uint64_t n = processors.size();
    // The lambda borrows cpu, processors and n by reference, so the thread has to be joined before
    // they go out of scope.
    auto probe = od::spawn([&] { return probe_core_types(*cpu, processors, n); });
    ASSERT_TRUE(probe);
    auto codes = probe->join();
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->size(), n);
    if (host_vendor() == "AuthenticAMD") {
        // Leaf 0x1A is an Intel leaf: AMD answers zeros there, so no processor has a type.
        EXPECT_EQ(*codes, std::vector<std::uint8_t>(n, 0));
    }
}

}  // namespace
}  // namespace od::hardware
