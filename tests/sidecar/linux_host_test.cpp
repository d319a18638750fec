// The Linux stand-ins read this host's own figures; these tests hold them to what the host says
// through other means.
#include <gtest/gtest.h>

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "sidecar/platform/clock.h"
#include "sidecar/platform/console.h"
#include "sidecar/platform/firmware_tables.h"
#include "sidecar/platform/library.h"
#include "sidecar/platform/linux/hwmon_access.h"
#include "sidecar/platform/linux/proc_files.h"
#include "sidecar/platform/linux/proc_parsers.h"
#include "sidecar/platform/process_setup.h"
#include "sidecar/platform/process_token.h"
#include "sidecar/platform/system_info.h"
#include "sidecar/ring0/ring0.h"

namespace od::kelvix::platform {
namespace {

using namespace linux_host;

TEST(ProcStat, PerProcessorLines) {
    const auto cpus = parse_proc_stat(
        "cpu  100 0 100 800 0 0 0 0 0 0\n"
        "cpu0 10 1 20 300 5 1 2 3 7 0\n"
        "cpu3 1 2 3 4\n"
        "cpu7 1 2\n"  // too short to be a processor line
        "cpufreq 1 2 3 4\n"
        "intr 1 2 3\n");
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0].cpu, 0u);
    EXPECT_EQ(cpus[0].total, 10u + 1 + 20 + 300 + 5 + 1 + 2 + 3);  // guest is already in user
    EXPECT_EQ(cpus[0].idle, 305u);
    EXPECT_EQ(cpus[1].cpu, 3u);
    EXPECT_EQ(cpus[1].total, 10u);
    EXPECT_EQ(cpus[1].idle, 4u);
}

TEST(ProcStat, LoadBetweenReadings) {
    EXPECT_FLOAT_EQ(load_between({0, 100, 50}, {0, 200, 125}), 25.0f);
    EXPECT_FLOAT_EQ(load_between({0, 100, 50}, {0, 200, 50}), 100.0f);
    EXPECT_EQ(load_between({0, 100, 50}, {0, 100, 50}), 0.0f);    // no time passed
    EXPECT_EQ(load_between({0, 500, 300}, {0, 200, 100}), 0.0f);  // counters restarted
}

TEST(ProcCpuinfo, ClocksAndIdentity) {
    const std::string text =
        "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\ncpu MHz\t\t: 2449.998\n\n"
        "processor\t: 1\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\ncpu MHz\t\t: 3100.5\n\n";
    EXPECT_EQ(parse_cpuinfo_mhz(text), (std::map<unsigned, std::uint64_t>{{0, 2449}, {1, 3100}}));
    const auto identity = parse_cpuinfo_identity(text);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->brand, "AMD EPYC 7B13");
    EXPECT_EQ(identity->vendor, "AuthenticAMD");
    EXPECT_FALSE(parse_cpuinfo_identity("flags\t: fpu\n").has_value());
}

TEST(ProcMeminfo, TotalAndAvailable) {
    const auto with_available =
        parse_meminfo("MemTotal:       24682080 kB\nMemFree:  100 kB\nMemAvailable:   24289800 kB\n");
    ASSERT_TRUE(with_available.has_value());
    EXPECT_EQ(with_available->total_bytes, 24682080ULL * 1024);
    EXPECT_EQ(with_available->available_bytes, 24289800ULL * 1024);
    const auto older_kernel = parse_meminfo("MemTotal: 2048 kB\nMemFree: 1024 kB\n");
    ASSERT_TRUE(older_kernel.has_value());
    EXPECT_EQ(older_kernel->available_bytes, 1024ULL * 1024);
    EXPECT_FALSE(parse_meminfo("Buffers: 5 kB\n").has_value());
}

TEST(HostSystemInfo, ListsEveryOnlineProcessor) {
    const auto stat = read_text_file("/proc/stat");
    ASSERT_TRUE(stat.has_value());
    const std::size_t online = parse_proc_stat(*stat).size();

    auto info = open_system_info();
    EXPECT_EQ(info->refresh_processors().size(), online);
    const auto readings = info->refresh_processors();
    ASSERT_EQ(readings.size(), online);
    for (const auto& r : readings) {
        EXPECT_GE(r.load_percent, 0.0f);
        EXPECT_LE(r.load_percent, 100.0f);
    }
    const std::uint64_t cores = info->physical_core_count();
    EXPECT_GE(cores, 1u);
    EXPECT_LE(cores, online);
    const auto identity = info->first_processor();
    ASSERT_TRUE(identity.has_value());
    EXPECT_FALSE(identity->brand.empty());
}

// Busy and total ticks of each processor, read from /proc/stat by this test on its own: the
// fields after "cpuN" are user, nice, system, idle, iowait, irq, softirq and steal.
std::map<unsigned, std::pair<double, double>> ticks_by_processor() {
    std::map<unsigned, std::pair<double, double>> out;
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        if (line.size() < 4 || !line.starts_with("cpu") || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        unsigned cpu = 0;
        fields >> cpu;
        double value = 0, total = 0, idle = 0;
        for (int i = 0; i < 8 && fields >> value; ++i) {
            total += value;
            if (i == 3 || i == 4) idle += value;
        }
        out[cpu] = {total - idle, total};
    }
    return out;
}

// The load the stand-in reports over an interval is the one the kernel counted over the same
// interval, within 5 percentage points of the mean over all processors, and it shows a load that
// is known to be there: threads of this test spinning on half of the processors, whose own
// processor time is a floor for the machine's load.
TEST(HostSystemInfo, LoadAgreesWithTheKernelUnderAKnownLoad) {
    constexpr double kTolerance = 5.0;
    auto info = open_system_info();
    const auto before = ticks_by_processor();
    (void)info->refresh_processors();
    const auto started = std::chrono::steady_clock::now();

    const unsigned processors = static_cast<unsigned>(before.size());
    ASSERT_GT(processors, 0u);
    std::atomic<bool> spinning{true};
    std::vector<double> spun_seconds(std::max(1u, processors / 2), 0.0);
    std::vector<std::thread> spinners;
    for (double& spun : spun_seconds) {
        spinners.emplace_back([&spinning, &spun] {
            timespec from{}, to{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &from);
            volatile std::uint64_t work = 0;
            while (spinning.load(std::memory_order_relaxed)) work = work + 1;
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &to);
            spun = static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    spinning = false;
    for (auto& t : spinners) t.join();

    const auto readings = info->refresh_processors();
    const auto after = ticks_by_processor();
    const double interval = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    ASSERT_EQ(readings.size(), processors);
    ASSERT_EQ(after.size(), processors);
    double reported = 0, counted = 0;
    for (const auto& r : readings) {
        EXPECT_GE(r.load_percent, 0.0f);
        EXPECT_LE(r.load_percent, 100.0f);
        reported += r.load_percent;
    }
    for (const auto& [cpu, now] : after) {
        const auto& then = before.at(cpu);
        const double total = now.second - then.second;
        if (total > 0) counted += std::clamp((now.first - then.first) / total * 100.0, 0.0, 100.0);
    }
    reported /= processors;
    counted /= processors;
    EXPECT_NEAR(reported, counted, kTolerance);

    double spun = 0;
    for (double s : spun_seconds) spun += s;
    const double known = spun / (interval * processors) * 100.0;
    EXPECT_GE(reported, known - kTolerance) << "the spinning threads alone kept " << known << "% busy";
}

TEST(HostSystemInfo, MemoryAgreesWithTheKernel) {
    struct sysinfo si{};
    ASSERT_EQ(::sysinfo(&si), 0);
    const auto memory = open_system_info()->memory_status();
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->total_bytes, static_cast<std::uint64_t>(si.totalram) * si.mem_unit);
    EXPECT_LE(memory->available_bytes, memory->total_bytes);
}

TEST(HostFirmwareTables, AnswersLikeTheWindowsQuery) {
    auto tables = open_firmware_tables();
    EXPECT_EQ(tables->read(kProviderAcpi, 0x4746434D, {}), 0u);  // only 'RSMB' is offered
    const auto raw = read_text_file("/sys/firmware/dmi/tables/DMI");
    if (!raw || raw->empty()) {
        EXPECT_EQ(tables->read(kProviderRsmb, 0, {}), 0u);  // absent is not an error: just no table
        return;
    }
    const std::uint32_t size = tables->read(kProviderRsmb, 0, {});
    ASSERT_EQ(size, raw->size() + 8);
    std::vector<std::uint8_t> buffer(size);
    ASSERT_EQ(tables->read(kProviderRsmb, 0, buffer), size);
    EXPECT_EQ(buffer[4] | buffer[5] << 8 | buffer[6] << 16 | buffer[7] << 24, static_cast<int>(raw->size()));
    EXPECT_TRUE(std::equal(raw->begin(), raw->end(), buffer.begin() + 8,
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

TEST(HostProcessToken, ElevatedMeansRoot) { EXPECT_EQ(open_process_token()->is_elevated(), ::geteuid() == 0); }

TEST(HostClock, FileTimeIsTheWallClock) {
    const auto clock = open_clock();
    const std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr));
    const std::uint64_t ticks = clock->system_file_time();
    const std::uint64_t after = static_cast<std::uint64_t>(std::time(nullptr));
    const std::uint64_t seconds = (ticks - kUnixEpochFileTime) / 10000000u;
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST(HostConsole, WritingToAClosedPipeReportsIt) {
    prepare_process();  // SIGPIPE ignored, as kelvix runs
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    const auto result = open_console()->write_out("{}\n");
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[1]);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().pipe_closed);
    EXPECT_EQ(result.error().description, "Broken pipe (os error 32)");
}

TEST(HostStopSignal, InterruptAndTerminateClearTheFlag) {
    for (const int sig : {SIGINT, SIGTERM}) {
        auto running = std::make_shared<std::atomic<bool>>(true);
        open_stop_signal()->install(running);
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_FALSE(running->load()) << sig;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

TEST(HostLibrary, WindowsLibrariesAreNeverFound) {
    EXPECT_EQ(load_library(u"nvml.dll"), nullptr);
    EXPECT_EQ(load_library(u"libc.so.6"), nullptr);
}

// ---- The register-access stand-in on hwmon and MSR files ------------------------------------

class HwmonTree : public ::testing::Test {
protected:
    std::filesystem::path root;
    void SetUp() override {
        char pattern[] = "/tmp/hwmon-tree-XXXXXX";
        root = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void file(const std::string& relative, const std::string& text) {
        const auto path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    }
    void hwmon(int n, const std::string& name, const std::map<std::string, std::string>& files) {
        const std::string dir = "sys/class/hwmon/hwmon" + std::to_string(n) + "/";
        file(dir + "name", name);
        for (const auto& [key, value] : files) file(dir + key, value);
    }
    // A sparse file holding each value at its register's offset, as the msr device reads.
    void msr(int cpu, const std::map<std::uint32_t, std::uint64_t>& registers) {
        const auto path = root / "dev/cpu" / std::to_string(cpu) / "msr";
        std::filesystem::create_directories(path.parent_path());
        std::fstream out(path, std::ios::out | std::ios::binary);
        for (const auto& [index, value] : registers) {
            out.seekp(index);
            out.write(reinterpret_cast<const char*>(&value), sizeof value);
        }
    }
    void vendor(const std::string& id) { file("proc/cpuinfo", "processor\t: 0\nvendor_id\t: " + id + "\n"); }
};

std::vector<std::pair<std::string, double>> listed(const std::vector<SuperIoReading>& readings) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& r : readings) out.emplace_back(r.name, r.value);
    return out;
}

TEST_F(HwmonTree, AmdProcessorAndAnIteBoard) {
    vendor("AuthenticAMD");
    hwmon(0, "k10temp",
          {{"temp1_label", "Tctl"},
           {"temp1_input", "76625"},
           {"temp3_label", "Tccd1"},
           {"temp3_input", "20000"},
           {"temp4_label", "Tccd2"},
           {"temp4_input", "-10000"},
           {"temp5_label", "Tccd3"},
           {"temp5_input", "41250"},
           {"in0_label", "Vcore"},
           {"in0_input", "1350"},
           {"curr1_label", "Icore"},
           {"curr1_input", "30000"},
           {"in1_label", "Vsoc"},
           {"in1_input", "1800"},
           {"curr2_label", "Isoc"},
           {"curr2_input", "5000"}});
    hwmon(1, "it8686",
          {{"temp1_input", "40000"},
           {"temp2_input", "125000"},
           {"temp3_input", "60000"},
           {"fan1_input", "1000"},
           {"fan2_input", "0"},
           {"fan6_input", "60001"},
           {"in0_input", "1200"},
           {"in2_input", "2040"},
           {"in9_input", "1600"},
           {"in7_input", "3000"}});
    auto access = kelvix::linux_host::make_hwmon_register_access(root);
    ASSERT_TRUE(access->init());
    EXPECT_EQ(access->status(), "hwmon [k10temp, SIO ITE IT8686]");
    EXPECT_EQ(access->superio_chip_name(), "ITE IT8686");
    EXPECT_EQ(access->read_package_temp(), 76.625);
    EXPECT_EQ(access->read_core_temps(8), (std::vector<double>{20.0, 41.25}));
    EXPECT_EQ(access->read_core_temps(1), (std::vector<double>{20.0}));
    const Svi2Reading svi2 = access->read_amd_svi2();
    EXPECT_EQ(svi2.core_voltage, 1.35);
    EXPECT_NEAR(*svi2.core_power, 30 * 1.35, 1e-9);
    EXPECT_FALSE(svi2.soc_voltage.has_value());  // 1.8 V is outside the window
    EXPECT_FALSE(svi2.soc_power.has_value());
    const auto readings = listed(access->read_superio_sensors(64));
    const std::vector<std::pair<std::string, double>> expected = {
        {"System1", 40}, {"CPU Socket", 60}, {"CPU_FAN", 1000}, {"VCore", 1.2}, {"+12V", 2.04 * 6}, {"AVCC3", 3.2}};
    ASSERT_EQ(readings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(readings[i].first, expected[i].first);
        EXPECT_NEAR(readings[i].second, expected[i].second, 1e-9);
    }
    EXPECT_EQ(access->read_superio_sensors(2).size(), 2u);
}

TEST_F(HwmonTree, IntelModelSpecificRegistersBeforeCoretemp) {
    vendor("GenuineIntel");
    hwmon(0, "coretemp", {{"temp1_label", "Package id 0"}, {"temp1_input", "99000"}});
    msr(0, {{0x19C, 0x80000000u | 50u << 16}, {0x1B1, 35u << 16}, {0x1A2, 95u << 16}});
    msr(1, {{0x19C, 0x80000000u | 48u << 16}});
    msr(2, {{0x19C, 48u << 16}});  // no valid reading
    auto access = kelvix::linux_host::make_hwmon_register_access(root);
    ASSERT_TRUE(access->init());
    EXPECT_EQ(access->status(), "hwmon [Intel-MSR, SIO none]");
    EXPECT_EQ(access->read_package_temp(), 60.0);
    EXPECT_EQ(access->read_core_temps(8), (std::vector<double>{45.0, 47.0}));
    EXPECT_FALSE(access->read_amd_svi2().core_voltage.has_value());
    EXPECT_TRUE(access->read_superio_sensors(8).empty());
}

TEST_F(HwmonTree, CoretempAndANuvotonBoard) {
    vendor("GenuineIntel");
    hwmon(0, "nct6798",
          {{"temp1_label", "SYSTIN"},
           {"temp1_input", "30000"},
           {"temp2_label", "CPUTIN"},
           {"temp2_input", "-56000"},
           {"temp7_label", "PECI Agent 0"},
           {"temp7_input", "40500"},
           {"fan1_input", "164"},
           {"fan2_input", "1000"},
           {"fan7_input", "165"},
           {"in0_input", "1992"}});
    hwmon(1, "coretemp",
          {{"temp1_label", "Package id 0"},
           {"temp1_input", "55000"},
           {"temp2_label", "Core 0"},
           {"temp2_input", "50000"},
           {"temp3_label", "Core 1"},
           {"temp3_input", "52000"}});
    auto access = kelvix::linux_host::make_hwmon_register_access(root);
    ASSERT_TRUE(access->init());
    EXPECT_EQ(access->status(), "hwmon [coretemp, SIO Nuvoton NCT6798]");
    EXPECT_EQ(access->read_package_temp(), 55.0);
    EXPECT_EQ(access->read_core_temps(8), (std::vector<double>{50.0, 52.0}));
    const auto readings = listed(access->read_superio_sensors(64));
    const std::vector<std::pair<std::string, double>> expected = {
        {"CPU (PECI)", 40.5}, {"System", 30}, {"SYS_FAN1", 1000}, {"SYS_FAN6", 165}, {"VCore", 1.992}};
    EXPECT_EQ(readings, expected);

    file("sys/class/hwmon/hwmon0/in0_input", "2000");  // 2 V is outside the window
    EXPECT_EQ(access->read_superio_sensors(64).size(), 4u);
}

TEST_F(HwmonTree, FintekBoardWithoutAProcessorSource) {
    vendor("AuthenticAMD");
    hwmon(3, "f71882fg",
          {{"temp1_input", "126000"},
           {"temp2_input", "127000"},
           {"fan1_input", "367"},
           {"fan2_input", "366"},
           {"in0_input", "1000"}});
    auto access = kelvix::linux_host::make_hwmon_register_access(root);
    ASSERT_TRUE(access->init());
    EXPECT_EQ(access->status(), "hwmon [no-cpu, SIO Fintek F71882FG]");
    EXPECT_EQ(listed(access->read_superio_sensors(64)),
              (std::vector<std::pair<std::string, double>>{{"Temp1", 126}, {"FAN1", 367}}));
    EXPECT_FALSE(access->read_package_temp().has_value());
    EXPECT_TRUE(access->read_core_temps(8).empty());
}

TEST_F(HwmonTree, NothingToReadIsNoDriver) {
    vendor("GenuineIntel");
    hwmon(0, "acpitz", {{"temp1_input", "40000"}});
    msr(0, {});  // an empty file: nothing at the register offsets
    auto access = kelvix::linux_host::make_hwmon_register_access(root);
    EXPECT_FALSE(access->init());
    EXPECT_EQ(access->status(), "no ring0 driver available (install PawnIO for CPU/board sensors)");
    EXPECT_EQ(access->superio_chip_name(), "none");
}

TEST(HostRegisterAccess, ReportsWhatThisHostHas) {
    auto access = open_register_access();
    const bool opened = access->init();
    bool known = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hwmon", error)) {
        std::ifstream in(entry.path() / "name");
        std::string name;
        std::getline(in, name);
        known = known || name == "k10temp" || name == "coretemp" || name.starts_with("it8") ||
                name.starts_with("nct") || name.starts_with("f71");
        if (name == "k10temp" && opened) {
            // The same Tctl the kernel shows, within what a moment's change allows.
            for (int i = 1; i < 16; ++i) {
                std::ifstream label(entry.path() / ("temp" + std::to_string(i) + "_label"));
                std::string text;
                if (!std::getline(label, text) || text != "Tctl") continue;
                std::ifstream value(entry.path() / ("temp" + std::to_string(i) + "_input"));
                double milli = 0;
                value >> milli;
                const auto package = access->read_package_temp();
                ASSERT_TRUE(package.has_value());
                EXPECT_NEAR(*package, milli / 1000.0, 5.0);
            }
        }
    }
    if (!known && !std::filesystem::exists("/dev/cpu/0/msr")) {
        EXPECT_FALSE(opened);
        EXPECT_EQ(access->status(), ring0::kNoDriverStatus);
    } else if (opened) {
        EXPECT_TRUE(access->status().starts_with("hwmon ["));
    }
}

}  // namespace
}  // namespace od::kelvix::platform
