// The system state, the collector and the storage list over the fake reader, WMI client, runner,
// clock and sidecar readings; the statistics commands through the fake shell; the record forms.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "hardware/hardware_commands.h"
#include "hardware/system_state.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/cpu_topology_fake.h"
#include "platform/fake/files_fake.h"
#include "platform/fake/nvml_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/fake/system_info_fake.h"
#include "platform/fake/wmi_fake.h"
#include "platform/storage_names.h"

namespace od::hardware {
namespace {

using namespace std::chrono_literals;
using platform::ComponentTemperature;
using platform::DiskKind;
using platform::InterfaceCounters;
using platform::ProcessorSample;
using platform::ProcessSample;
using platform::VolumeSample;

// The fake WMI client is given its rows under this text, so it has to match the query that the
// code under test sends.
constexpr const char* kPerfQuery =
    "SELECT Name, PercentProcessorPerformance FROM Win32_PerfFormattedData_PerfOS_Processor";

// Bundles the fakes behind one SystemState. The state shares the fakes by pointer, so a test can
// change what they report after the build and see it on the next call. Some of the sources capture
// this harness itself, so it has to outlive the state built from it.
struct Harness {
    std::shared_ptr<platform::FakeSystemInfo> info = std::make_shared<platform::FakeSystemInfo>();
    std::shared_ptr<platform::wmi::FakeWmiClient> wmi = std::make_shared<platform::wmi::FakeWmiClient>();
    std::shared_ptr<platform::FakeProcessRunner> runner = std::make_shared<platform::FakeProcessRunner>();
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    std::shared_ptr<platform::FakeCpuTopology> cpu = std::make_shared<platform::FakeCpuTopology>();
    std::shared_ptr<platform::FakeNvml> nvml = std::make_shared<platform::FakeNvml>();
    std::mutex mutex;
    // Empty stands for a sidecar that gives nothing. The sources copy it on each call, so a test
    // can set it after the build.
    std::optional<SensorReadings> readings;
    // In tenths of a degree: 523 becomes 52.3. With 0 the other temperature sources are used.
    std::uint32_t thermal = 0;

    // The defaults describe a plain machine: no NVML library, and two cores with two threads each,
    // which gives four logical processors and no hybrid split.
    Harness() {
        nvml->library_present = false;
        cpu->records = platform::FakeCpuTopology::cores(0, 2, 2);
        cpu->vendor = "AuthenticAMD";
    }

    SystemSources sources() {
        SystemSources s;
        // The capture copies the shared pointer, so the reader handed out is the same fake the
        // test edits through info.
        s.reader = [info = info] { return std::shared_ptr<platform::SystemInfoReader>(info); };
        s.wmi = wmi;
        s.runner = runner;
        s.clock = clock;
        s.cpu = cpu;
        s.nvml = nvml;
        // Graphics and processor code read the same record through separate sources; both copy it
        // under the mutex.
        s.gpu = GpuSources{[this] {
                               std::lock_guard lock(mutex);
                               return readings;
                           },
                           std::make_shared<AdapterNameCache>(nullptr)};
        s.sensors = [this] {
            std::lock_guard lock(mutex);
            return readings;
        };
        // A fixed status. The diagnostics test expects these values back in its first log line.
        s.sensor_status = [] { return SensorServiceStatus{"WinRing0", true, false, true, true, 10, 0, ""}; };
        // Stores one value and returns, where build() then waits for it; the stop token is not
        // needed.
        s.thermal_reader = [this](std::shared_ptr<ThermalZoneCell> cell, std::stop_token) { cell->store(thermal); };
        return s;
    }

    // The wait gives up after 1000 pauses of 1 ms, so a value that does not arrive shows up as a
    // failed temperature check and not as a hung test.
    std::unique_ptr<SystemState> build() {
        auto state = build_system_state(sources());
        EXPECT_TRUE(state);
        // The thermal thread stores its value at once; wait for it.
        for (int i = 0; i < 1000 && (*state)->monitor.thermal_zone->load() != thermal; ++i)
            std::this_thread::sleep_for(1ms);
        // The result holds a unique pointer, which has to be moved out to the caller.
        return std::move(*state);
    }
};

// One sample for each usage figure, with the other fields fixed. The number of usages therefore
// also sets the number of logical processors the reader reports.
std::vector<ProcessorSample> processors(std::initializer_list<float> usages) {
    std::vector<ProcessorSample> out;
    for (float u : usages) out.push_back(ProcessorSample{u, 3600, "Test CPU", "GenuineIntel"});
    return out;
}

// ---- Building ---------------------------------------------------------------------------------

TEST(SystemState, BuildsInOrderAndKeepsTheDefaultsOfFailedReaders) {
    Harness h;
    // The sink has to exist before the build, because the topology line is written during it.
    log::CaptureSink sink;
    auto state = h.build();
    // The processors are refreshed once before and once after the processes. Comparing the whole
    // list also catches a further or missing reader call.
    const std::vector<std::string> expected_calls{
        "memory", "refresh_processors", "refresh_processes", "refresh_processors", "components", "network_interfaces"};
    EXPECT_EQ(h.info->calls(), expected_calls);
    ASSERT_FALSE(h.clock->sleeps().empty());
    // The pause is read from the clock's record of sleeps, so the check does not depend on how
    // long the build really took.
    EXPECT_EQ(h.clock->sleeps().front(), 200ms);

    // WMI knows no class and no tool runs: every start-up fact keeps its default.
    const SystemMonitor& m = state->monitor;
    // The defaults differ in form: some are plausible values, some are "Unknown" or "N/A", and the
    // BIOS date is empty. Code that shows them cannot use one single test for a missing value.
    EXPECT_EQ(m.memory_type, "DDR4");
    EXPECT_EQ(m.board_name, "Standard Motherboard");
    EXPECT_EQ(m.board_version, "1.0");
    EXPECT_EQ(m.bios_version, "1.0");
    EXPECT_EQ(m.bios_maker, "Unknown");
    EXPECT_EQ(m.bios_date, "");
    EXPECT_EQ(m.board_serial, "N/A");
    EXPECT_EQ(m.cpu_socket, "N/A");
    EXPECT_EQ(m.tpm_version, "N/A");
    EXPECT_TRUE(m.ram_slots.empty());
    EXPECT_TRUE(m.drive_bus.empty());
    EXPECT_FALSE(m.tpm_enabled || m.secure_boot || m.uefi_mode || m.hybrid);
    EXPECT_EQ(m.memory_speed_mhz, 0u);

    // LPs=4 follows from the harness's two cores with two threads. Both core counts are 0 because
    // the machine is not hybrid. The text after "method=" is left open.
    bool topology_logged = false;
    for (const auto& r : sink.records()) {
        if (r.target == "orvanesuite::system" &&
            r.message.starts_with("CPU topology: hybrid=false P-cores=0 E-cores=0 LPs=4 method="))
            topology_logged = true;
    }
    EXPECT_TRUE(topology_logged);
}

TEST(SystemState, AFailedBuildFailsEveryCallAndIsNotTriedAgain) {
    Harness h;
    int builds = 0;
    // The slot takes a function and not finished sources, so counting its calls shows how often a
    // build was tried.
    SystemStateSlot slot([&] {
        ++builds;
        auto sources = h.sources();
        // The exception from the reader must come out of get() as an error value and not escape to
        // the caller.
        sources.reader = []() -> std::shared_ptr<platform::SystemInfoReader> { throw std::runtime_error("no reader"); };
        return sources;
    });
    const auto first = slot.get();
    ASSERT_FALSE(first);
    EXPECT_FALSE(first.error().empty());
    const auto second = slot.get();
    ASSERT_FALSE(second);
    // The first error is kept and given again; builds staying at 1 shows that the second call did
    // not go back to the sources.
    EXPECT_EQ(second.error(), first.error());
    EXPECT_EQ(builds, 1);
    EXPECT_FALSE(read_all_stats(slot));
    // The graphics have no error form here: even with a failed slot the call gives a record, with
    // a placeholder name.
    EXPECT_EQ(read_gpu_stats(slot, *h.nvml, h.sources().gpu).name, "Unknown GPU");
}

// ---- Processor temperature and the sidecar merge ----------------------------------------------

struct TemperatureCase {
    // One row sets each temperature source and the value that must win. The usage is given to two
    // processors, so it is also their average.
    const char* what;
    std::uint32_t thermal;
    std::vector<ComponentTemperature> components;
    float usage;
    std::optional<float> package;  // a sidecar record with this package temperature
    // Needed beside package: an empty package could mean no sidecar record at all, or a record
    // that lacks this one reading.
    bool sidecar;
    float expected;
};

TEST(SystemInfo, TemperatureSources) {
    // The order of precedence is the sidecar's package value, the thermal zone, the highest
    // fitting component, then an estimate from the usage. The estimate is 50 at a usage of 50 and
    // 45 at 0. The label "cpu fan" counts because it contains "cpu", so 55 wins although acpitz
    // reports 80.
    const std::vector<TemperatureCase> cases{
        {"component maximum ignores 150 and more", 0, {{"package", 65}, {"core", 150}}, 0, {}, false, 65},
        {"labels without cpu, core or package do not count", 0, {{"acpitz", 80}, {"cpu fan", 55}}, 0, {}, false, 55},
        {"estimate without any source", 0, {}, 50, {}, false, 50},
        {"thermal zone wins over components", 523, {{"package", 90}}, 0, {}, false, 52.3f},
        {"a sidecar package of 0 still wins", 523, {{"package", 90}}, 0, 0.0f, true, 0},
        {"a sidecar without a package reading leaves the computed one", 0, {}, 0, {}, true, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.thermal = c.thermal;
        h.info->edit([&](auto& s) {
            s.processors = processors({c.usage, c.usage});
            s.components = c.components;
        });
        // Without this step the readings stay empty, which is a different case from a record
        // without values.
        if (c.sidecar) {
            SensorReadings r;
            r.package_temp_c = c.package;
            h.readings = r;
        }
        auto state = h.build();
        auto stats = get_system_info(*state);
        ASSERT_TRUE(stats);
        EXPECT_FLOAT_EQ(stats->cpu.temperature, c.expected);
    }
}

TEST(SystemInfo, SidecarReadingsFillTheProcessorAndBoard) {
    Harness h;
    h.info->edit([](auto& s) {
        s.processors = processors({10, 30});
        // Two processors give two core temperatures. No label names core 0, so it stays 0; for
        // core 1 the first fitting label gives 70 and the later 99 is passed over.
        s.components = {{"coretemp Core 1", 70}, {"coretemp Core 10", 99}};
    });
    auto state = h.build();
    auto plain = get_system_info(*state);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->cpu.core_temps, (std::vector<float>{0, 70}));  // "core 1" also names core 10
    EXPECT_EQ(plain->cpu.voltage, 0);
    // Without a sidecar record the board is marked as having no sensor data, although component
    // temperatures were found.
    EXPECT_FALSE(plain->motherboard.lhm_available);

    SensorReadings r;
    // Three values for two processors: the sidecar's list replaces the computed one whole and is
    // not cut to the processor count.
    r.core_temps_c = {40, 41, 42};
    r.vcore_v = 1.25f;
    r.package_power_w = 88;
    r.vrm_temp_c = 51;
    r.system_temp_c = 33;
    r.board_fans_rpm = {{"CPU Fan", 1200}};
    r.ring0_active = true;
    // Set after the build, so the merge must fetch the readings on each call and not keep those
    // from the start.
    h.readings = r;
    auto merged = get_system_info(*state);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->cpu.core_temps, (std::vector<float>{40, 41, 42}));
    EXPECT_FLOAT_EQ(merged->cpu.voltage, 1.25f);
    EXPECT_FLOAT_EQ(merged->cpu.package_power, 88);
    EXPECT_FLOAT_EQ(merged->cpu.vrm_temp, 51);
    EXPECT_FLOAT_EQ(merged->motherboard.temperature, 33);
    // The package power of 88 W is used twice: for the processor and as the board's consumption.
    EXPECT_FLOAT_EQ(merged->motherboard.power_consumption, 88);
    EXPECT_EQ(merged->motherboard.fan_speeds.at("CPU Fan"), 1200u);
    EXPECT_TRUE(merged->motherboard.lhm_available);
    // The average of 10 and 30. The usage comes from the reader and is left alone by the merge.
    EXPECT_FLOAT_EQ(merged->cpu.usage, 20);
}

TEST(SystemInfo, CoreTypesParkedProcessorsAndTheEmptyReader) {
    {
        Harness h;
        // Hybrid: 8 performance cores with two threads, 8 efficiency cores; only processor 0 probed.
        h.cpu->vendor = "GenuineIntel";
        // Eight cores with two threads take the logical numbers 0 to 15; the single-thread cores
        // added next start at 16 and end at 23.
        h.cpu->records = platform::FakeCpuTopology::cores(0, 8, 2);
        auto more = platform::FakeCpuTopology::cores(16, 8, 1);
        h.cpu->records.insert(h.cpu->records.end(), more.begin(), more.end());
        for (std::uint64_t i = 0; i < 16; ++i) h.cpu->core_types[i] = platform::FakeCpuTopology::kPerformance;
        for (std::uint64_t i = 16; i < 24; ++i) h.cpu->core_types[i] = platform::FakeCpuTopology::kEfficiency;
        // The reader reports 26 processors and the topology lists 24, so numbers 24 and 25 have no
        // entry and their type must be derived.
        std::vector<float> usages(26, 1.0f);
        h.info->edit([&](auto& s) {
            for (float u : usages) s.processors.push_back(ProcessorSample{u, 2000, "Hybrid", "GenuineIntel"});
        });
        // Each row tests one way to read the name and figure. Only a plain number with a figure of
        // 0 marks a parked processor, here number 1; the total row belongs to no processor.
        h.wmi->rows("ROOT\\CIMV2", kPerfQuery,
                    {platform::wmi::FakeWmiRow{{"Name", platform::wmi::text("0,0")},
                                               {"PercentProcessorPerformance", platform::wmi::u64_text("0")}},
                     platform::wmi::FakeWmiRow{{"Name", platform::wmi::text("1")},
                                               {"PercentProcessorPerformance", platform::wmi::u64_text("0")}},
                     platform::wmi::FakeWmiRow{{"Name", platform::wmi::text("2")},
                                               {"PercentProcessorPerformance", platform::wmi::null_value()}},
                     platform::wmi::FakeWmiRow{{"Name", platform::wmi::text("_Total")},
                                               {"PercentProcessorPerformance", platform::wmi::u64_text("0")}}});
        // The topology is read during the build, so its records and core types must be set before
        // this.
        auto state = h.build();
        ASSERT_TRUE(state->monitor.hybrid);
        auto stats = get_system_info(*state);
        ASSERT_TRUE(stats);
        // The list follows the reader's 26 processors, not the 24 in the topology.
        ASSERT_EQ(stats->cpu.core_types.size(), 26u);
        EXPECT_EQ(stats->cpu.core_types[0], "P");
        EXPECT_EQ(stats->cpu.core_types[16], "E");
        EXPECT_EQ(stats->cpu.core_types[24], "E");  // unlisted, above 2 x P
        EXPECT_EQ(stats->cpu.parked_cores[1], true);
        EXPECT_EQ(stats->cpu.parked_cores[2], false);  // no performance figure
        EXPECT_EQ(stats->cpu.parked_cores[0], false);  // "0,0" is not "0"
        // The reader's 2000 becomes 2.0, so the stats use a unit a thousand times larger than the
        // samples.
        EXPECT_DOUBLE_EQ(stats->cpu.frequency, 2.0);
        EXPECT_EQ(stats->cpu.core_frequencies[3], 2.0);
    }
    {
        Harness h;  // not hybrid, the reader lists no processor
        auto state = h.build();
        auto stats = get_system_info(*state);
        ASSERT_TRUE(stats);
        // The harness's topology has four logical processors, but these counts follow the reader's
        // empty list. The physical count is still at least 1.
        EXPECT_EQ(stats->cpu.cores, 0u);
        EXPECT_EQ(stats->cpu.threads, 0u);
        EXPECT_EQ(stats->cpu.physical_cores, 1u);
        EXPECT_EQ(stats->cpu.brand, "Unknown");
        EXPECT_EQ(stats->cpu.frequency, 0);
        EXPECT_TRUE(stats->cpu.core_usages.empty() && stats->cpu.core_types.empty() && stats->cpu.parked_cores.empty());
        // With no processor the average usage is 0, so the estimate stays at its base of 45.
        EXPECT_FLOAT_EQ(stats->cpu.temperature, 45);
        EXPECT_EQ(stats->ram.percentage, 0);
    }
}

TEST(SystemInfo, BusiestTenStableAndMemoryFigures) {
    Harness h;
    h.info->edit([](auto& s) {
        s.processors = processors({0, 0, 0, 0});
        s.physical_cores = 0;  // unknown: half the logical count
        // Total and available memory. The used part is derived: 16 - 4 = 12, and 12 / 16 gives 75
        // percent.
        s.memory = {16ull << 30, 4ull << 30};
        // All 25 have the same usage, so the order among them shows whether the sort is stable.
        for (std::uint32_t pid = 1; pid <= 25; ++pid) s.processes.push_back(ProcessSample{pid, "p", 5, 3u << 20});
        // Last in the list and busiest, so it must move to the front. Its memory of 1 << 20 bytes
        // is reported as 1.
        s.processes.push_back(ProcessSample{99, "hot", 150, 1u << 20});
        // The uptime is cut to whole seconds: 90,999 ms gives 90, not 91.
        s.uptime_ms = 90'999;
    });
    auto state = h.build();
    auto stats = get_system_info(*state);
    ASSERT_TRUE(stats);
    ASSERT_EQ(stats->processes.size(), 10u);
    EXPECT_EQ(stats->processes[0], (ProcessInfo{99, "hot", 150, 1}));
    // After the busy process nine places are left for 25 equals, and ids 1 to 9 take them. An
    // unstable sort could pick others.
    for (std::uint32_t i = 1; i < 10; ++i) EXPECT_EQ(stats->processes[i].pid, i);  // the reader's order
    EXPECT_EQ(stats->cpu.physical_cores, 2u);
    EXPECT_DOUBLE_EQ(stats->ram.total, 16);
    EXPECT_DOUBLE_EQ(stats->ram.used, 12);
    EXPECT_FLOAT_EQ(stats->ram.percentage, 75);
    EXPECT_EQ(stats->uptime, 90u);
}

// ---- Caches and diagnostics -------------------------------------------------------------------

int count_calls(const std::vector<std::string>& texts, std::string_view part) {
    // Counts texts, not hits: a text that holds the part twice adds one.
    int n = 0;
    for (const auto& t : texts) n += t.find(part) != std::string::npos ? 1 : 0;
    return n;
}

TEST(SystemInfo, CacheAgesOnTheClock) {
    Harness h;
    h.info->edit([](auto& s) { s.processors = processors({1}); });
    // One processor has a performance figure, so the parked map gets an entry. The disk counters
    // get no rows, which is why their query behaves differently below.
    h.wmi->rows("ROOT\\CIMV2", kPerfQuery,
                {platform::wmi::FakeWmiRow{{"Name", platform::wmi::text("0")},
                                           {"PercentProcessorPerformance", platform::wmi::u64_text("5")}}});
    h.runner->on(platform::program_is("powershell"),
                 platform::FakeAnswer::exit(0, R"([{"Letter":"c:","Health":"Healthy","Temp":40,"Wear":3}])"));
    auto state = h.build();
    // The three counters read the fakes' full history since the harness was made, so runs during
    // the build would be counted too.
    const auto health_runs = [&] { return count_calls(h.runner->command_texts(), "Get-StorageReliabilityCounter"); };
    const auto parked_queries = [&] { return count_calls(h.wmi->call_texts(), "PercentProcessorPerformance"); };
    const auto disk_queries = [&] { return count_calls(h.wmi->call_texts(), "PerfRawData_PerfDisk"); };

    ASSERT_TRUE(get_system_info(*state));
    // Build and first call together make one query: the build does not fill this cache ahead of
    // time.
    EXPECT_EQ(parked_queries(), 1);
    EXPECT_EQ(health_runs(), 1);
    const int disk_after_first = disk_queries();
    h.clock->advance(7s);
    ASSERT_TRUE(get_system_info(*state));
    EXPECT_EQ(parked_queries(), 1);  // 7 s: still fresh
    EXPECT_EQ(health_runs(), 1);
    // The throughput map stays empty without disk counters, so it is asked every time.
    EXPECT_GT(disk_queries(), disk_after_first);
    // 7 + 3 = 10 s since the first call. An age equal to the limit already counts as expired, so
    // the parked query runs again while the health map is kept.
    h.clock->advance(3s);
    ASSERT_TRUE(get_system_info(*state));
    EXPECT_EQ(parked_queries(), 2);  // 10 s
    EXPECT_EQ(health_runs(), 1);
    // Now 30 s have passed since the first health run, which is exactly that cache's limit.
    h.clock->advance(20s);
    ASSERT_TRUE(get_system_info(*state));
    EXPECT_EQ(health_runs(), 2);  // 30 s
}

TEST(SystemInfo, DiagnosticsOnlyOnTheFirstCall) {
    Harness h;
    auto state = h.build();
    log::CaptureSink sink;
    ASSERT_TRUE(get_system_info(*state));
    // The second call has readings, so a repeated diagnosis would differ from the first and be
    // seen in the list.
    SensorReadings r;
    r.package_temp_c = 61.5f;
    h.readings = r;
    ASSERT_TRUE(get_system_info(*state));
    std::vector<std::string> diag;
    for (const auto& rec : sink.records())
        if (rec.message.starts_with("[DIAG]")) diag.push_back(log::level_name(rec.level).data() + (" " + rec.message));
    // Two calls, two lines: both come from the first call, one on the backends and one on the
    // missing record.
    ASSERT_EQ(diag.size(), 2u);
    // The values repeat the fixed status from Harness::sources().
    EXPECT_EQ(
        diag[0],
        "INFO [DIAG] kelvix backends: ring0='WinRing0' ring0_active=true nvml=false elevated=true streaming=true");
    EXPECT_EQ(diag[1], "WARN [DIAG] kelvix returned None \xE2\x80\x94 sidecar not running, or stream stale");

    // The diagnosis is given once for a state, so the case with readings needs a state of its own,
    // with the record in place before its first call.
    Harness h2;
    h2.readings = r;
    auto state2 = h2.build();
    log::CaptureSink sink2;
    ASSERT_TRUE(get_system_info(*state2));
    bool found = false;
    // The line is searched for among all the records, since the order of the messages is not the
    // point here. Readings that are absent print as None, and the one present is wrapped in Some.
    for (const auto& rec : sink2.records())
        found = found ||
                rec.message ==
                    "[DIAG] kelvix sensors: pkg_temp=Some(61.5) vcore=None vsoc=None pkg_pwr=None vrm=None disks=0";
    // The disk count is part of the compared text, so an empty disk list must print as 0 and not
    // be left out.
    EXPECT_TRUE(found);
}

// ---- Network ----------------------------------------------------------------------------------

TEST(NetworkSample, SpeedsTotalsAndInterfaces) {
    Harness h;
    h.info->edit([](auto& s) {
        // The counters are totals in bytes. The loopback interface has no hardware address and no
        // traffic.
        s.interfaces = {InterfaceCounters{"eth0", {0xAA, 0xBB, 0x0C, 0x0D, 0x0E, 0xFF}, 1'000'000, 500'000},
                        InterfaceCounters{"lo", {}, 0, 0}};
    });
    auto state = h.build();
    // The last sums and their time stay in this part of the state, so each sample below depends on
    // the one before it.
    auto& net = state->network;

    // The first sample measures from the build; no time has passed: both speeds 0.
    auto zero = sample_network(net, *h.clock);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->download_speed, 0);
    EXPECT_EQ(zero->total_download, 1'000'000u);
    ASSERT_EQ(zero->interfaces.size(), 2u);
    // Bytes become megabits: 1,000,000 x 8 / 1,000,000 = 8.0, and 500,000 give 4.0. The address is
    // written in lower case with two digits for each byte.
    EXPECT_EQ(zero->interfaces[0], (InterfaceStats{"eth0", "aa:bb:0c:0d:0e:ff", 8.0, 4.0}));
    // An interface without an address gets zeros, so the field keeps its form.
    EXPECT_EQ(zero->interfaces[1].mac, "00:00:00:00:00:00");

    h.info->edit([](auto& s) { s.interfaces[0].received_bytes += 2'500'000; });
    h.clock->advance(2s);
    auto moving = sample_network(net, *h.clock);
    ASSERT_TRUE(moving);
    // 2,500,000 bytes x 8 = 20 megabits, divided by 2 s.
    EXPECT_DOUBLE_EQ(moving->download_speed, 10.0);  // 2.5 MB in 2 s
    EXPECT_DOUBLE_EQ(moving->upload_speed, 0.0);

    // An adapter goes: the sums shrink, which is no traffic; the next sample measures from there.
    h.info->edit([](auto& s) { s.interfaces.erase(s.interfaces.begin()); });
    h.clock->advance(1s);
    auto shrunk = sample_network(net, *h.clock);
    ASSERT_TRUE(shrunk);
    // The difference is negative here and is reported as 0. The total follows the current sum, so
    // it falls to 0 as well.
    EXPECT_EQ(shrunk->download_speed, 0);
    EXPECT_EQ(shrunk->total_download, 0u);
    // With the first adapter erased, index 0 is now the loopback interface. Its 125,000 bytes are
    // 1 megabit, sent in 1 s.
    h.info->edit([](auto& s) { s.interfaces[0].transmitted_bytes = 125'000; });
    h.clock->advance(1s);
    auto again = sample_network(net, *h.clock);
    ASSERT_TRUE(again);
    EXPECT_DOUBLE_EQ(again->upload_speed, 1.0);

    h.info->edit([](auto& s) { s.interfaces.clear(); });
    h.clock->advance(1s);
    auto none = sample_network(net, *h.clock);
    ASSERT_TRUE(none);
    // With no interface left the list is still written, as an empty array. Speeds print with a
    // decimal point and totals without one.
    EXPECT_EQ(network_stats_json(*none),
              R"({"download_speed":0.0,"upload_speed":0.0,"total_download":0,"total_upload":0,"interfaces":[]})");
}

// ---- Storage ----------------------------------------------------------------------------------

TEST(Storage, DriveKeys) {
    // A key is one letter and a colon in upper case, with a final backslash allowed in the input.
    // Folders, Unix paths and digits give the empty key, which stands for no drive letter.
    EXPECT_EQ(drive_key("C:\\"), "C:");
    EXPECT_EQ(drive_key("d:"), "D:");
    EXPECT_EQ(drive_key("C:\\Mount\\"), "");
    EXPECT_EQ(drive_key("/"), "");
    EXPECT_EQ(drive_key("1:\\"), "");
}

TEST(Storage, KindsSizesAndSpeeds) {
    // One row checks the kind that a single volume gets. The bus entry is stored under C:, so a
    // volume mounted elsewhere has none.
    struct Case {
        const char* what;
        VolumeSample volume;
        // The place in the list matters for the generic name: "Local Disk" at 0 keeps its kind,
        // and at 1 it is called a partition.
        std::size_t position;
        DriveBus bus;
        const char* expected;
    };
    // NVMe and USB are recognised from the bus, then the media type is used, then the bus text,
    // and last the reader's kind. The volume's name and its removable flag can still change the
    // result, as with the SSD named nvme.
    const std::vector<Case> cases{
        {"NVMe bus in any case", {"Data", "C:\\", 0, 0, false, DiskKind::hdd}, 0, {"nVMe", "HDD"}, "NVMe"},
        {"SATA with unspecified media keeps the bus text",
         {"Data", "C:\\", 0, 0, false, DiskKind::unknown},
         0,
         {"SATA", "Unspecified"},
         "SATA"},
        {"media type when the bus says nothing",
         {"Data", "C:\\", 0, 0, false, DiskKind::unknown},
         0,
         {"SATA", "ssd"},
         "SSD"},
        {"the reader's kind without a bus entry", {"Data", "C:\\", 0, 0, false, DiskKind::hdd}, 0, {}, "HDD"},
        {"unknown without either", {"Data", "/", 0, 0, false, DiskKind::unknown}, 0, {}, "Unknown"},
        {"an SSD named nvme", {"Samsung NVMe", "C:\\", 0, 0, false, DiskKind::ssd}, 0, {}, "NVMe"},
        {"removable SSD", {"Stick", "C:\\", 0, 0, true, DiskKind::ssd}, 0, {}, "USB/External"},
        {"USB bus", {"Stick", "C:\\", 0, 0, false, DiskKind::ssd}, 0, {"UsbType-C", ""}, "USB/External"},
        {"first local disk keeps its kind", {"Local Disk", "C:\\", 0, 0, false, DiskKind::ssd}, 0, {}, "SSD"},
        {"a later local disk is a partition", {"LOCAL DISK", "C:\\", 0, 0, false, DiskKind::ssd}, 1, {}, "Partition"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The places before the tested one are filled with another drive, so position 1 really has
        // a volume in front of it.
        std::vector<VolumeSample> volumes(c.position + 1, VolumeSample{"Other", "Z:\\", 0, 0, false, DiskKind::ssd});
        volumes[c.position] = c.volume;
        const auto entries = volume_entries(volumes, {{"C:", c.bus}}, {});
        EXPECT_EQ(entries.disks[c.position].disk_type, c.expected);
    }

    // Sizes are cut to whole decimal gigabytes: 999,999,999 bytes give 0 and 512,110,190,592 give
    // 512. The second volume has more free space than its total, and its used space must be 0 and
    // not wrap around. Speeds are cut to units of 1 << 20 bytes, so 3 units and 1000 bytes give 3.
    // The last rate stands under the empty key and must not reach the volume without a letter.
    const auto entries =
        volume_entries({VolumeSample{"System", "c:\\", 999'999'999, 0, false, DiskKind::ssd},
                        VolumeSample{"Data", "D:\\", 512'110'190'592, 600'000'000'000, false, DiskKind::hdd},
                        VolumeSample{"/dev/vda", "/", 50'000'000'000, 20'000'000'000, false, DiskKind::unknown}},
                       {}, {{"D:", DiskRate{5u << 20, (3u << 20) + 1000}}, {"", DiskRate{1u << 30, 1u << 30}}});
    EXPECT_EQ(entries.keys, (std::vector<std::string>{"C:", "D:", ""}));
    EXPECT_EQ(entries.disks[0].total_space, 0u);
    EXPECT_EQ(entries.disks[1],
              (DiskInfo{"drive-1", "Drive Data (D:)", "HDD", 512, 0, 0, std::nullopt, "Unknown", 5, 3}));
    EXPECT_EQ(entries.disks[2].name, "Drive /dev/vda ()");
    // 50 - 20 = 30 in gigabytes.
    EXPECT_EQ(entries.disks[2].used_space, 30u);
    EXPECT_EQ(entries.disks[2].read_speed, 0u);  // no drive letter: no speeds
}

TEST(Storage, HealthRowsAndTheMerge) {
    // The fields are letter, health name, temperature and wear. Wear 3 leaves 97 percent, and wear
    // 150 is held at 0. With wear -1 the percentage comes from the health name, 20 for a bad disk.
    // Temperatures of 0 and 120 count as no reading.
    const auto map = health_map_of({{"c:", "Warning", 0, 3},
                                    {"D:", "Healthy", 120, 150},
                                    {"E:", "Warning", 119, -1},
                                    {"F:", "Unhealthy", 1, -1},
                                    {"G:", "healthy", 40, -1},
                                    {"E:", "Unhealthy", 50, -1}});
    EXPECT_EQ(map.at("C:"), (DiskHealth{"Caution", 97, std::nullopt}));
    EXPECT_EQ(map.at("D:"), (DiskHealth{"Good", 0, std::nullopt}));
    EXPECT_EQ(map.at("E:"), (DiskHealth{"Bad", 20, 50.0f}));  // the later row wins
    EXPECT_EQ(map.at("F:"), (DiskHealth{"Bad", 20, 1.0f}));
    EXPECT_EQ(map.at("G:"), (DiskHealth{"Unknown", std::nullopt, 40.0f}));  // case counts

    // Each row merges one sidecar disk and one health entry, either of which may be absent, and
    // gives the fields the merged disk must show.
    struct Case {
        const char* what;
        std::optional<SensorDiskReading> sidecar;
        std::optional<DiskHealth> health;
        float temperature;
        std::optional<std::uint8_t> percent;
        const char* status;
        const char* name;
        const char* kind;
    };
    // The letter has blanks and is in lower case, so the match with the key C: works only if the
    // letter is normalised first.
    const auto disk = [](std::optional<float> temp, std::optional<float> pct, std::string status, std::string model) {
        return SensorDiskReading{std::move(model), {" c: "}, std::move(status), temp, pct, std::nullopt};
    };
    // For each field the sidecar is asked first and the health map fills what is missing. A
    // percentage of 150 is held at 100. The model name replaces the volume's name unless it is
    // empty or "unknown", and a model that contains NVMe also changes the kind.
    const std::vector<Case> cases{
        {"sidecar temperature wins", disk(41, std::nullopt, "", ""), DiskHealth{"Good", 90, 38}, 41, 90, "Good",
         "Drive X (C:)", "SSD"},
        {"a sidecar temperature of 0 leaves the health map's", disk(0, std::nullopt, "", ""),
         DiskHealth{"Good", 90, 38}, 38, 90, "Good", "Drive X (C:)", "SSD"},
        {"health map fills a missing percentage", disk(std::nullopt, std::nullopt, "", "unknown"),
         DiskHealth{"Good", 97, std::nullopt}, 0, 97, "Good", "Drive X (C:)", "SSD"},
        {"a sidecar status stays", disk(std::nullopt, 150.0f, "Degraded", "WD Black NVMe"), DiskHealth{"Bad", 20, 30},
         30, 100, "Degraded", "WD Black NVMe (C:)", "NVMe"},
        {"nothing known", std::nullopt, std::nullopt, 0, std::nullopt, "Unknown", "Drive X (C:)", "SSD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<SensorReadings> readings;
        if (c.sidecar) {
            readings.emplace();
            // A disk for another letter stands first. A merge by position would give its 99
            // degrees to C:.
            readings->disks.push_back(SensorDiskReading{"Other", {"D:"}, "", 99.0f, 1.0f, std::nullopt});
            readings->disks.push_back(*c.sidecar);
        }
        DiskHealthMap health;
        // The entry is made only when the case has one, so "nothing known" runs with an empty map.
        if (c.health) health["C:"] = *c.health;
        // The second volume has a mount path instead of a letter, which gives it an empty key.
        auto entries = volume_entries({VolumeSample{"X", "C:\\", 0, 0, false, DiskKind::ssd},
                                       VolumeSample{"Y", "/mnt", 0, 0, false, DiskKind::ssd}},
                                      {}, {});
        const auto out = build_storage_entries(entries.disks, entries.keys, readings, health);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_FLOAT_EQ(out[0].temperature, c.temperature);
        EXPECT_EQ(out[0].health, c.percent);
        EXPECT_EQ(out[0].health_status, c.status);
        EXPECT_EQ(out[0].name, c.name);
        EXPECT_EQ(out[0].disk_type, c.kind);
        EXPECT_EQ(out[1], entries.disks[1]);  // no drive key: untouched
    }
}

TEST(Storage, TheHealthScriptByteForByteAndItsTimeLimit) {
    std::string expected = "\n";
    // Two values in the script mean no reading: Temp 0 and Wear -1. They must stay in step with
    // health_map_of, which turns them into an absent temperature and a percentage taken from the
    // health name.
    const std::vector<std::string> lines{
        std::string(platform::storage_name_function()),
        "$out = @()",
        "foreach ($p in (Get-Partition -ErrorAction SilentlyContinue | Where-Object { $_.DriveLetter })) {",
        "$disk = Get-Disk -Number $p.DiskNumber -ErrorAction SilentlyContinue",
        "if (-not $disk) { continue }",
        "$pd = Get-PhysicalDisk -ErrorAction SilentlyContinue | Where-Object { [string]$_.DeviceId -eq "
        "[string]$disk.Number } | Select-Object -First 1",
        "if (-not $pd) { continue }",
        "$rc = $pd | Get-StorageReliabilityCounter -ErrorAction SilentlyContinue",
        "$temp = 0; if ($rc -and $rc.Temperature) { $temp = [int]$rc.Temperature }",
        "$wear = -1; if ($rc -and ($null -ne $rc.Wear)) { $wear = [int]$rc.Wear }",
        "$out += [PSCustomObject]@{ Letter = \"$($p.DriveLetter):\"; Health = [string](Get-StorageName "
        "'HealthStatus' $pd.HealthStatus); Temp = $temp; Wear = $wear }",
        "}",
        "ConvertTo-Json -InputObject @($out) -Compress",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        expected += std::string(i < 3 || i >= 11 ? 8 : 12, ' ') + lines[i] + "\n";
    }
    // The text ends with four blanks and no line break. The comparison is exact, so both count.
    expected += "    ";
    EXPECT_EQ(disk_health_script(), expected);

    platform::FakeProcessRunner runner;
    runner.on(
        platform::program_is("powershell"),
        platform::FakeAnswer::exit(0, "  [{\"Letter\":\"C:\",\"Health\":\"Healthy\",\"Temp\":0,\"Wear\":-1}]\r\n"));
    // The blanks and the line end around the JSON do not disturb the parser. A healthy disk
    // without a wear figure gets 100 percent.
    EXPECT_EQ(read_disk_health(runner, 60s).at("C:"), (DiskHealth{"Good", 100, std::nullopt}));
    const auto& request = runner.invocations().at(0).request;
    // The whole script travels as one argument after -Command, so its line breaks and quotes need
    // no further escaping here.
    EXPECT_EQ(request.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                                      "-Command", expected}));
    EXPECT_EQ(request.time_limit, std::optional<std::chrono::milliseconds>(60s));

    struct Case {
        const char* what;
        platform::FakeAnswer answer;
    };
    // All of these give an empty map and no error. The lone object holds a complete row and is
    // still refused, and a row that lacks a field is not filled with a default.
    const std::vector<Case> failures{
        {"killed after its limit", platform::FakeAnswer::failure(platform::ProcessErrorKind::timed_out, "timed out")},
        {"non-zero exit", platform::FakeAnswer::exit(1, "[]")},
        {"a lone object is not an array",
         platform::FakeAnswer::exit(0, R"({"Letter":"C:","Health":"Healthy","Temp":0,"Wear":-1})")},
        {"a row without Wear", platform::FakeAnswer::exit(0, R"([{"Letter":"C:","Health":"Healthy","Temp":0}])")},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        platform::FakeProcessRunner failing;
        failing.on(platform::program_is("powershell"), f.answer);
        EXPECT_TRUE(read_disk_health(failing, 60s).empty());
    }
}

TEST(Storage, AHungHealthScriptIsKeptAsEmptyForThirtySeconds) {
    Harness h;
    // Without a volume the storage list would be empty and there would be no disk whose status
    // could be checked.
    h.info->edit([](auto& s) { s.volumes = {VolumeSample{"System", "C:\\", 0, 0, false, DiskKind::ssd}}; });
    h.runner->on(platform::program_is("powershell"),
                 platform::FakeAnswer::failure(platform::ProcessErrorKind::timed_out, "timed out"));
    auto sources = h.sources();
    auto built = build_system_state(sources);
    ASSERT_TRUE(built);
    // The first star opens the result, the second the unique pointer inside it.
    auto& state = **built;
    auto first = get_system_info(state);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->storage.at(0).health_status, "Unknown");
    const auto runs = [&] { return count_calls(h.runner->command_texts(), "Get-StorageReliabilityCounter"); };
    // The timed-out run is counted like a successful one, so the calls that follow can show
    // whether it is repeated.
    EXPECT_EQ(runs(), 1);
    h.clock->advance(29s);
    ASSERT_TRUE(get_system_info(state));
    // An empty map is kept after a failure. Otherwise each call within these 29 s would wait for
    // the hung script again.
    EXPECT_EQ(runs(), 1);
    // 29 + 1 = 30 s: the limit itself is enough for a new run.
    h.clock->advance(1s);
    ASSERT_TRUE(get_system_info(state));
    EXPECT_EQ(runs(), 2);
}

// ---- Records ----------------------------------------------------------------------------------

TEST(StatsRecords, GoldenForms) {
    AllStats all;
    all.system.cpu.usage = 12.5f;
    all.system.cpu.frequency = 3.6;
    // JSON has no form for NaN or infinity, so both must come out as null without shifting the
    // values beside them.
    all.system.cpu.core_temps = {45.0f, std::numeric_limits<float>::quiet_NaN(), 47.5f};
    all.system.cpu.core_frequencies = {std::numeric_limits<double>::infinity()};
    all.system.cpu.parked_cores = {true, false};
    all.system.cpu.core_types = {"P", ""};
    all.system.storage.push_back(DiskInfo{"drive-0", "Drive X (C:)", "SSD", 1, 0, 0, std::nullopt, "Unknown", 0, 0});
    all.gpu.name = "Unknown";
    all.network.interfaces.push_back(InterfaceStats{"eth0", "aa:bb:cc:dd:ee:ff", 1.5, 0});
    all.timestamp = 1700000000;
    const std::string json = all_stats_json(all);
    // Whole numbers in floating-point fields keep their decimal point, as in 0.0. The fragments
    // also fix the order of the fields.
    EXPECT_NE(json.find(R"("usage":12.5,"temperature":0.0,"frequency":3.6,)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("core_temps":[45.0,null,47.5],"core_usages":[],"core_frequencies":[null],)"
                        R"("parked_cores":[true,false],)"),
              std::string::npos)
        << json;
    // An absent health percentage is written as null, so the page can tell it from 0 percent.
    EXPECT_NE(json.find(R"("temperature":0.0,"health":null,"health_status":"Unknown")"), std::string::npos) << json;
    // This fragment runs to the closing brace, so a field added after the timestamp would break
    // it.
    EXPECT_NE(
        json.find(R"("available":false,"vendor":"","error":null},"network":{"download_speed":0.0,)"
                  R"("upload_speed":0.0,"total_download":0,"total_upload":0,"interfaces":[{"name":"eth0",)"
                  R"("mac":"aa:bb:cc:dd:ee:ff","download_speed":1.5,"upload_speed":0.0}]},"timestamp":1700000000})"),
        std::string::npos)
        << json;
    EXPECT_TRUE(json.starts_with(R"({"system":{"cpu":{"usage":12.5,)")) << json;
    EXPECT_NE(json.find(R"(,"processes":[],"storage":[{"id":"drive-0",)"), std::string::npos) << json;
    // The system part is exactly what get_system_stats writes.
    EXPECT_NE(json.find(system_stats_json(all.system)), std::string::npos);
}

// ---- The commands -----------------------------------------------------------------------------

struct CommandRig {
    Harness h;
    // The function is handed over here and the state is built from it later, so a test can still
    // change the harness after making the rig.
    SystemStateSlot slot{[this] { return h.sources(); }};
    std::shared_ptr<platform::FakeRegistry> registry = std::make_shared<platform::FakeRegistry>();
    std::shared_ptr<platform::FakeFileMetadata> files = std::make_shared<platform::FakeFileMetadata>();
    // Optional because it can be made only once the command table is filled, in the constructor's
    // body.
    std::optional<commands::Dispatcher> dispatcher;
    std::optional<commands::fake::FakeShell> shell;

    CommandRig() {
        commands::CommandTable table;
        StatsServices services;
        services.slot = &slot;
        services.nvml = h.nvml;
        // The graphics get no sidecar record in this rig; the readings set on the harness reach
        // the commands through the sensors source below.
        services.gpu =
            GpuSources{[] { return std::optional<SensorReadings>(); }, std::make_shared<AdapterNameCache>(nullptr)};
        services.sensors = [this] {
            std::lock_guard lock(h.mutex);
            return h.readings;
        };
        services.registry = registry;
        services.files = files;
        // Registration comes before the table is moved into the dispatcher, which then owns the
        // commands.
        EXPECT_TRUE(register_stats_commands(table, std::move(services)));
        dispatcher.emplace(std::move(table));
        shell.emplace(dispatcher->handler());
    }
    ~CommandRig() {
        // The shell holds the dispatcher's handler, so it goes first. The shutdown then runs while
        // the slot and the harness still exist.
        shell.reset();
        dispatcher->shutdown();
    }
};

TEST(StatsCommands, CallsTogetherRunOneAfterTheOther) {
    CommandRig rig;
    // inside counts the collections at work at this moment, most keeps the highest value seen.
    std::atomic<int> inside{0}, most{0};
    rig.h.info->on_call([&](const std::string& call) {
        // One reader call marks a collection, so each collection is counted once and not for all
        // of its reads.
        if (call != "refresh_processes") return;
        const int now = ++inside;
        most = std::max(most.load(), now);
        // The pause keeps a collection open long enough for a second one to overlap, if nothing
        // held it back.
        std::this_thread::sleep_for(20ms);
        --inside;
    });
    std::vector<std::size_t> calls;
    for (const char* name : {"get_all_stats", "get_system_stats", "get_network_stats", "get_gpu_stats"}) {
        // The calls are made without waiting for replies, so all four can be pending together. The
        // numbers kept here tie each reply to its command.
        calls.push_back(*rig.shell->call(name));
    }
    ASSERT_TRUE(rig.shell->wait_for_replies(calls.size()));
    for (auto n : calls) ASSERT_TRUE(rig.shell->wait_reply(n)->has_value());
    // Exactly 1 also shows that the counter was reached; a test that no longer got there would
    // leave it at 0.
    EXPECT_EQ(most.load(), 1);
    const auto all = rig.shell->wait_reply(calls[0]);
    EXPECT_TRUE(all->value().starts_with(R"({"system":{"cpu":)"));
    EXPECT_TRUE(rig.shell->wait_reply(calls[2])->value().starts_with(R"({"download_speed":)"));
    EXPECT_TRUE(rig.shell->wait_reply(calls[3])->value().starts_with(R"({"name":)"));
}

TEST(StatsCommands, AfterAFailureInsideACollectionOnlyTheGraphicsAnswer) {
    CommandRig rig;
    // This call builds the state. The build also refreshes the processes, so without it the
    // exception below would hit the build and not a collection.
    ASSERT_TRUE(rig.shell->call_and_wait("get_system_stats").has_value());
    rig.h.info->on_call([](const std::string& call) {
        if (call == "refresh_processes") throw std::runtime_error("the reader failed");
    });
    EXPECT_FALSE(rig.shell->call_and_wait("get_all_stats").has_value());  // the failing collection itself
    // The reader works again from here on. The errors that follow therefore come from the state
    // being marked as failed, not from a new failure.
    rig.h.info->on_call(nullptr);
    for (const char* name : {"get_all_stats", "get_system_stats", "get_network_stats"}) {
        SCOPED_TRACE(name);
        // The network command is refused too, although the collection broke while reading
        // processes: the mark covers the whole state.
        EXPECT_EQ(rig.shell->call_and_wait(name), commands::Reply(std::unexpected(std::string(kPoisonedLockText))));
    }
    const auto gpu = rig.shell->call_and_wait("get_gpu_stats");
    ASSERT_TRUE(gpu.has_value());
    // The graphics command answers as it does with a slot that failed to build: a record with a
    // placeholder name.
    EXPECT_TRUE(gpu->starts_with(R"({"name":"Unknown GPU")")) << *gpu;
}

TEST(StatsCommands, ExtendedSensorDataAndPawnio) {
    CommandRig rig;
    // Without readings the record still has all its fields, as zeros and empty objects, and the
    // flag tells that these are not measured values.
    EXPECT_EQ(
        rig.shell->call_and_wait("get_extended_sensor_data"),
        commands::Reply(R"({"lhm_available":false,"fan_speeds":{},"voltages":{},"ssd_temps":{},"mobo_all_temps":{},)"
                        R"("cpu_package_power":0.0,"cpu_core_power":0.0,"cpu_soc_voltage":0.0,"chipset_temp":0.0,)"
                        R"("vrm_temp":0.0,"gpu_hotspot":0.0,"gpu_fan_rpm":0,"gpu_power":0.0})"));

    SensorReadings r;
    // This alone must make the data count as available; ring0_active is not set in this record.
    r.nvml_active = true;
    r.board_temps_c = {{"System", 45.3f}};
    // The key is the model with its letters in parentheses, or the model alone if there are none.
    // The two disks called "Same" share a key, and 35 is kept of 30 and 35. The disk without a
    // temperature is left out, not listed as 0.
    r.disks = {SensorDiskReading{"Samsung 990", {"C:", "D:"}, "", 41.0f, {}, {}},
               SensorDiskReading{"Same", {}, "", 30.0f, {}, {}}, SensorDiskReading{"Same", {}, "", 35.0f, {}, {}},
               SensorDiskReading{"Cold", {"E:"}, "", std::nullopt, {}, {}}};
    r.gpu_fan_rpm = 1500;
    const auto data = extended_sensor_data(r);
    EXPECT_TRUE(data.lhm_available);
    EXPECT_EQ(data.ssd_temps,
              (std::unordered_map<std::string, float>{{"Samsung 990 (C:, D:)", 41.0f}, {"Same", 35.0f}}));
    EXPECT_EQ(data.mobo_all_temps.at("System"), 45.3f);
    EXPECT_EQ(data.gpu_fan_rpm, 1500u);
    // The record has no package power, and the absent value becomes 0.
    EXPECT_EQ(data.cpu_package_power, 0);

    // The tail of each expected reply. It stays the same whether or not the driver is found.
    const std::string url = R"("download_url":"https://pawnio.eu/"})";
    EXPECT_EQ(rig.shell->call_and_wait("get_pawnio_status"),
              commands::Reply(R"({"installed":false,"install_location":null,)" + url));
    // A location of blanks counts as none, so the reply is the same as with no registry value.
    ASSERT_TRUE(platform::write_value(*rig.registry, platform::Hive::local_machine, kPawnioKey, "InstallLocation",
                                      platform::RegValue::sz("   ")));
    EXPECT_EQ(rig.shell->call_and_wait("get_pawnio_status"),
              commands::Reply(R"({"installed":false,"install_location":null,)" + url));
    // The folder must exist: an uninstall that left its entry behind is no installation.
    const std::string location = " C:\\Program Files\\PawnIO\\ ";
    ASSERT_TRUE(platform::write_value(*rig.registry, platform::Hive::local_machine, kPawnioKey, "InstallLocation",
                                      platform::RegValue::sz(location)));
    EXPECT_EQ(rig.shell->call_and_wait("get_pawnio_status"),
              commands::Reply(R"({"installed":false,"install_location":null,)" + url));
    // The path now exists but is not a folder, so existence alone is not enough.
    rig.files->set(location, platform::FileMetadata{0, false, false, 0, 0});  // a file of that name
    EXPECT_EQ(rig.shell->call_and_wait("get_pawnio_status"),
              commands::Reply(R"({"installed":false,"install_location":null,)" + url));
    rig.files->set(location, platform::FileMetadata{0, true, false, 0, 0});
    // The location is reported as the registry holds it, with the blanks at both ends; JSON
    // doubles the backslashes.
    EXPECT_EQ(rig.shell->call_and_wait("get_pawnio_status"),
              commands::Reply(R"({"installed":true,"install_location":" C:\\Program Files\\PawnIO\\ ",)" + url));
}

}  // namespace
}  // namespace od::hardware
