/*
 * Scripts fake system, register and clock back ends, samples them with collect_sample and checks
 * the snapshot field by field. The sampling tests build a Fixture, write readings into its
 * journals or firmware data into its state, and only then sample. Register readings show up only
 * once activate_ring0 has been called. The file time conversion and the filing of Super I/O
 * readings are also tested by direct calls.
 */
#include "sidecar/src/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sidecar/platform/fake/fakes.h"

namespace od::kelvix {
namespace {

using platform::ProcessorReading;

// The state owns both fakes, and the shared journals are the test's way to reach them after the
// move. The state is declared last, so it is destroyed before the clock it points to.
struct Fixture {
    fake::Clock clock;
    std::shared_ptr<fake::SystemInfo::Journal> system;
    std::shared_ptr<fake::RegisterAccess::Journal> ring0;
    MonitorState state;

    Fixture() {
        auto system_info = std::make_unique<fake::SystemInfo>();
        auto register_access = std::make_unique<fake::RegisterAccess>();
        system = system_info->journal;
        ring0 = register_access->journal;
        state.system = std::move(system_info);
        state.ring0 = std::move(register_access);
        // This points into the fixture itself, so a Fixture has to stay where it was built; a
        // moved one would keep the address of the old clock.
        state.clock = &clock;
        state.cpu_name = "Intel(R) Core(TM) i7-12700K";
        state.cpu_vendor = "GenuineIntel";
        state.physical_cores = 12;
    }

    // Turns register access on by setting the flag, without probing for a driver. Readings may be
    // scripted after this call if they are in place before collect_sample. The status text is
    // passed on word for word, so it names Intel-MSR even under an AMD vendor.
    void activate_ring0(std::string vendor) {
        state.ring0_active = true;
        state.cpu_vendor = std::move(vendor);
        ring0->status_text = "PawnIO [Intel-MSR, SIO Nuvoton NCT6798]";
        ring0->chip = "Nuvoton NCT6798";
    }
};

TEST(Sampler, WithoutRegisterAccessEveryRegisterReadingIsEmpty) {
    Fixture f;
    f.ring0->package_temp = 60.0;  // would be there, but nothing may ask for it
    f.ring0->superio = {{0, 40.0, "CPU"}};
    const SensorSnapshot s = collect_sample(f.state);
    EXPECT_EQ(s.motherboard.superio_chip, "none");
    EXPECT_TRUE(s.motherboard.fans_rpm.empty());
    EXPECT_TRUE(s.motherboard.temps_c.empty());
    EXPECT_TRUE(s.motherboard.voltages_v.empty());
    EXPECT_FALSE(s.cpu.package_temp_c.has_value());
    EXPECT_EQ(s.cpu.temp_source, "n/a");
    EXPECT_TRUE(s.cpu.per_core_temp_c.empty());
    EXPECT_TRUE(s.cpu.ccd_temp_c.empty());
    EXPECT_FALSE(s.cpu.vcore_v || s.cpu.vsoc_v || s.cpu.package_power_w || s.cpu.core_power_w);
    EXPECT_EQ(s.backends.ring0, "no ring0 driver available (install PawnIO for CPU/board sensors)");
    EXPECT_FALSE(s.backends.ring0_active);
    EXPECT_FALSE(s.backends.nvml_active);
    EXPECT_TRUE(s.gpus.empty());
    EXPECT_TRUE(s.disks.empty());
    EXPECT_TRUE(s.volumes.empty());
}

TEST(Sampler, ProcessorLoadsAndClocks) {
    Fixture f;
    f.system->refreshes = {{{10.0f, 3600}, {20.0f, 4900}, {0.5f, 800}}};
    const SensorSnapshot s = collect_sample(f.state);
    EXPECT_EQ(s.cpu.per_core_usage, (std::vector<float>{10.0f, 20.0f, 0.5f}));
    EXPECT_EQ(s.cpu.per_core_mhz, (std::vector<std::uint64_t>{3600, 4900, 800}));
    EXPECT_EQ(s.cpu.usage_percent, (10.0f + 20.0f + 0.5f) / 3.0f);
    // The overall clock is the fastest core's, 4900, not the mean of 3100.
    EXPECT_EQ(s.cpu.frequency_mhz, 4900u);
    EXPECT_EQ(s.cpu.logical_cores, 3u);
    // Comes from the state, so it need not agree with the three processors in the refresh.
    EXPECT_EQ(s.cpu.physical_cores, 12u);
    EXPECT_EQ(s.cpu.name, "Intel(R) Core(TM) i7-12700K");
    EXPECT_EQ(s.cpu.vendor, "GenuineIntel");
}

// With no refresh scripted, a plain mean would be 0 / 0. That is NaN, which never equals 0.0f, so
// the first check fails if the empty list is not handled apart.
TEST(Sampler, NoProcessorsGiveZeros) {
    Fixture f;
    const SensorSnapshot s = collect_sample(f.state);
    EXPECT_EQ(s.cpu.usage_percent, 0.0f);
    EXPECT_EQ(s.cpu.frequency_mhz, 0u);
    EXPECT_EQ(s.cpu.logical_cores, 0u);
    EXPECT_TRUE(s.cpu.per_core_usage.empty());
    EXPECT_TRUE(s.cpu.per_core_mhz.empty());
}

TEST(Sampler, TimeStamp) {
    // File times count 100 ns ticks, 10000 to the millisecond, and the division rounds down: 9999
    // ticks past the epoch give 0 and 10000 give 1. Earlier times give 0 instead of wrapping, and
    // the largest 64-bit input must not overflow.
    const std::map<std::uint64_t, std::uint64_t> cases{
        {0, 0},
        {platform::kUnixEpochFileTime - 1, 0},  // before 1970
        {platform::kUnixEpochFileTime, 0},
        {platform::kUnixEpochFileTime + 9999, 0},
        {platform::kUnixEpochFileTime + 10000, 1},
        {platform::kUnixEpochFileTime + 17180000001239999ULL, 1718000000123ULL},
        {18446744073709551615ULL, (18446744073709551615ULL - platform::kUnixEpochFileTime) / 10000}};
    for (const auto& [file_time, ms] : cases) EXPECT_EQ(unix_ms_from_file_time(file_time), ms) << file_time;

    Fixture f;
    f.clock.file_time = platform::kUnixEpochFileTime + 17180000001239999ULL;
    EXPECT_EQ(collect_sample(f.state).ts_unix_ms, 1718000000123ULL);
}

TEST(Sampler, Memory) {
    Fixture f;
    // Total first, then available: 32 GiB less 8 GiB leaves 24 GiB in use, and 24 / 32 is 75%.
    // Speed, type and modules come from the firmware data instead.
    f.system->memory = platform::MemoryStatus{34359738368ULL, 8589934592ULL};
    f.state.smbios.memory_speed_mhz = 3200;
    f.state.smbios.memory_type = "DDR4";
    f.state.smbios.modules = {{"A1", 17179869184ULL, 3200, "M", "P", "Dual", "DDR4"}};
    const TRam ram = collect_sample(f.state).ram;
    EXPECT_EQ(ram.total_bytes, 34359738368ULL);
    EXPECT_EQ(ram.available_bytes, 8589934592ULL);
    EXPECT_EQ(ram.used_bytes, 25769803776ULL);
    EXPECT_EQ(ram.used_percent, 75.0f);
    EXPECT_EQ(ram.frequency_mhz, 3200u);
    EXPECT_EQ(ram.mem_type, "DDR4");
    EXPECT_EQ(ram.modules, f.state.smbios.modules);
}

// Only firmware data is set here. The sizes fall to 0 while the speed and the module list still
// arrive, so one source must not blank the other.
TEST(Sampler, MemoryStatusFailureKeepsFirmwareData) {
    Fixture f;
    f.state.smbios.memory_speed_mhz = 4800;
    f.state.smbios.modules = {{"A1", 1, 4800, "", "", "", "Unknown"}};
    const TRam ram = collect_sample(f.state).ram;
    EXPECT_EQ(ram.total_bytes, 0u);
    EXPECT_EQ(ram.used_bytes, 0u);
    EXPECT_EQ(ram.available_bytes, 0u);
    EXPECT_EQ(ram.used_percent, 0.0f);
    EXPECT_EQ(ram.frequency_mhz, 4800u);
    EXPECT_EQ(ram.mem_type, "Unknown");  // the firmware gave no type
    EXPECT_EQ(ram.modules.size(), 1u);
}

TEST(Sampler, MemoryWithZeroTotalOrMoreAvailableThanTotal) {
    Fixture f;
    f.system->memory = platform::MemoryStatus{0, 0};
    EXPECT_EQ(collect_sample(f.state).ram.used_percent, 0.0f);
    // An unsigned 100 - 200 would wrap to nearly 2^64, so used bytes stop at 0.
    f.system->memory = platform::MemoryStatus{100, 200};
    EXPECT_EQ(collect_sample(f.state).ram.used_bytes, 0u);
}

TEST(Sampler, BoardIdentityComesFromTheTemplate) {
    Fixture f;
    f.state.motherboard.manufacturer = "MSI";
    f.state.motherboard.product = "MAG B550";
    f.state.motherboard.bios_version = "A.80";
    f.state.motherboard.bios_date = "01/02/2023";
    const TMobo board = collect_sample(f.state).motherboard;
    EXPECT_EQ(board.manufacturer, "MSI");
    EXPECT_EQ(board.product, "MAG B550");
    EXPECT_EQ(board.bios_version, "A.80");
    EXPECT_EQ(board.bios_date, "01/02/2023");
}

TEST(Sampler, RegisterPackageTemperatureWins) {
    Fixture f;
    f.activate_ring0("AuthenticAMD");
    f.ring0->package_temp = 67.5;
    f.ring0->superio = {{0, 40.0, "CPU"}};
    const SensorSnapshot s = collect_sample(f.state);
    EXPECT_EQ(s.cpu.package_temp_c, 67.5);
    EXPECT_EQ(s.cpu.temp_source, "Tctl (SMN/ring0)");
    EXPECT_EQ(s.motherboard.superio_chip, "Nuvoton NCT6798");
    EXPECT_EQ(s.backends.ring0, "PawnIO [Intel-MSR, SIO Nuvoton NCT6798]");
    EXPECT_TRUE(s.backends.ring0_active);
}

TEST(Sampler, BoardCpuSensorStandsInForThePackage) {
    Fixture f;
    f.activate_ring0("GenuineIntel");
    // The match goes by sorted name, not by arrival: CPUTIN comes first in the list, yet 52.0 is
    // used. AUXTIN sorts ahead of both and is passed over, having no CPU in its name.
    f.ring0->superio = {{0, 55.0, "CPUTIN"}, {0, 52.0, "CPU (PECI)"}, {0, 30.0, "AUXTIN"}};
    const SensorSnapshot s = collect_sample(f.state);
    EXPECT_EQ(s.cpu.package_temp_c, 52.0);  // "CPU (PECI)" sorts before "CPUTIN"
    EXPECT_EQ(s.cpu.temp_source, "Super I/O (CPU socket)");
}

TEST(Sampler, CoreTemperaturesGoByVendor) {
    Fixture intel;
    intel.activate_ring0("GenuineIntel");
    // Ten readings are offered and eight come through, so the Intel list is capped. Under an AMD
    // vendor the same journal field fills the CCD list instead.
    intel.ring0->core_temps = {50, 51, 52, 53, 54, 55, 56, 57, 58, 59};
    SensorSnapshot s = collect_sample(intel.state);
    EXPECT_EQ(s.cpu.per_core_temp_c.size(), 8u);
    EXPECT_TRUE(s.cpu.ccd_temp_c.empty());

    Fixture amd;
    amd.activate_ring0("AuthenticAMD");
    amd.ring0->core_temps = {61.25, 58.0};
    s = collect_sample(amd.state);
    EXPECT_EQ(s.cpu.ccd_temp_c, (std::vector<double>{61.25, 58.0}));
    EXPECT_TRUE(s.cpu.per_core_temp_c.empty());
}

struct PowerCase {
    Svi2Reading svi2;
    std::optional<double> package;
    std::optional<double> core;
};

class SamplerPower : public ::testing::TestWithParam<PowerCase> {};

// The package figure needs the SoC reading. A missing core reading counts as 0, so 10 W of SoC
// alone gives 10, but 40 W of core alone gives no package figure, only core power.
TEST_P(SamplerPower, PackageIsCorePlusSoc) {
    Fixture f;
    f.activate_ring0("AuthenticAMD");
    f.ring0->svi2 = GetParam().svi2;
    const SensorSnapshot s = collect_sample(f.state);
    EXPECT_EQ(s.cpu.package_power_w, GetParam().package);
    EXPECT_EQ(s.cpu.core_power_w, GetParam().core);
}

// An Svi2Reading lists core voltage, SoC voltage, core power and SoC power in that order; with
// 40.0 and 10.0 in the last two the package is 50.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SamplerPower,
    ::testing::Values(PowerCase{{std::nullopt, std::nullopt, std::nullopt, 10.0}, 10.0, std::nullopt},
                      PowerCase{{std::nullopt, std::nullopt, 40.0, 10.0}, 50.0, 40.0},
                      PowerCase{{std::nullopt, std::nullopt, 40.0, std::nullopt}, std::nullopt, 40.0},
                      PowerCase{{}, std::nullopt, std::nullopt}));

TEST(Sampler, VoltagesFallBackToBoardRails) {
    struct Case {
        std::vector<SuperIoReading> rails;
        Svi2Reading svi2;
        std::optional<double> vcore;
        std::optional<double> vsoc;
    };
    // A reading from svi2 wins over a board rail: in the third row 1.3 and 1.1 replace 1.25 and
    // 0.9. The core rail must match by its whole name, in whatever case, so Vcore1 gives nothing,
    // while a SoC rail may carry other text, as in VCore SOC.
    const std::vector<Case> cases{
        {{{2, 1.25, "VCORE"}, {2, 1.05, "VCore SOC"}}, {}, 1.25, 1.05},
        {{{2, 1.25, "Vcore1"}}, {}, std::nullopt, std::nullopt},
        {{{2, 1.25, "vcore"}, {2, 0.9, "CPU VDDCR_SOC"}}, {1.3, 1.1, std::nullopt, std::nullopt}, 1.3, 1.1},
        {{{2, 0.95, "SoC"}, {2, 0.9, "VSOC"}}, {}, std::nullopt, 0.95},  // "SoC" sorts before "VSOC"
    };
    for (const Case& c : cases) {
        Fixture f;
        f.activate_ring0("AuthenticAMD");
        f.ring0->superio = c.rails;
        f.ring0->svi2 = c.svi2;
        const SensorSnapshot s = collect_sample(f.state);
        EXPECT_EQ(s.cpu.vcore_v, c.vcore);
        EXPECT_EQ(s.cpu.vsoc_v, c.vsoc);
    }
}

TEST(Sampler, SuperIoReadingsAreFiledByKindAndName) {
    TMobo board;
    // Kinds are 0 for temperatures, 1 for fans and 2 for voltages; 7 is dropped. Fan speeds must
    // fit 32 unsigned bits: 1234.9 loses its fraction, -5.0 becomes 0 and 5e9 stops at 4294967295,
    // since C++ leaves an out-of-range cast undefined.
    file_superio_readings({{1, 1234.9, "CPU Fan"},
                           {1, -5.0, "Pump"},
                           {1, 5e9, "Broken"},
                           {2, 12.1, "+12V"},
                           {0, 45.0, "Chipset"},
                           {0, 46.0, "PCH Core"},
                           {0, 38.0, "System1"},
                           {0, 39.0, "Motherboard"},
                           {0, 41.0, "VRM MOS"},
                           {0, 42.0, "VReg"},
                           {0, 30.0, "CPUTIN"},
                           {7, 99.0, "Other"},
                           {2, 12.2, "+12V"},
                           {0, 20.0, std::string("Bad\xFF")}},
                          board);
    EXPECT_EQ(board.fans_rpm,
              (std::map<std::string, std::uint32_t>{{"CPU Fan", 1234}, {"Pump", 0}, {"Broken", 4294967295u}}));
    EXPECT_EQ(board.voltages_v, (std::map<std::string, double>{{"+12V", 12.2}}));
    EXPECT_EQ(board.chipset_temp_c, 46.0);  // a later match replaces an earlier one
    EXPECT_EQ(board.vrm_temp_c, 42.0);
    EXPECT_EQ(board.system_temp_c, 38.0);  // the first match stays
    EXPECT_EQ(board.temps_c.size(), 8u);
    EXPECT_EQ(board.temps_c.at("VRM MOS"), 41.0);
    // 0xFF is not valid UTF-8 and turns into U+FFFD, the bytes EF BF BD, so the key differs from
    // the name that was passed in.
    EXPECT_EQ(board.temps_c.at("Bad\xEF\xBF\xBD"), 20.0);
}

TEST(Sampler, AtMostSixtyFourSuperIoReadingsAreAskedFor) {
    Fixture f;
    f.activate_ring0("AuthenticAMD");
    // The names must differ, from Fan 100 to Fan 169, because the map would merge equal ones and
    // spoil the count.
    for (int i = 0; i < 70; ++i) f.ring0->superio.push_back({1, 1000.0 + i, "Fan " + std::to_string(100 + i)});
    EXPECT_EQ(collect_sample(f.state).motherboard.fans_rpm.size(), 64u);
}

}  // namespace
}  // namespace od::kelvix
