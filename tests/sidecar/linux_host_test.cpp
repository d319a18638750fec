// The Linux stand-ins read this host's own figures; these tests hold them to what the host says
// through other means.
#include <gtest/gtest.h>

#include <sys/sysinfo.h>
#include <time.h>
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
#include "sidecar/platform/linux/block_devices.h"
#include "sidecar/platform/linux/drm_devices.h"
#include "sidecar/src/gpu.h"
#include "sidecar/src/sampler.h"
#include "sidecar/src/storage.h"
#include "records/json_value.h"
#include "base/text.h"
#include "tests/sidecar/sysfs_fixture.h"
#include <fcntl.h>
#include <filesystem>

namespace od::kelvix::platform {
namespace {

using namespace linux_host;

TEST(ProcStat, PerProcessorLines) {
    // The first line sums up all processors and has no number after "cpu", and "cpufreq" merely
    // shares the prefix; neither may be taken for a processor.
    const auto cpus = parse_proc_stat(
        "cpu  100 0 100 800 0 0 0 0 0 0\n"
        "cpu0 10 1 20 300 5 1 2 3 7 0\n"
        "cpu3 1 2 3 4\n"
        "cpu7 1 2\n"  // too short to be a processor line
        "cpufreq 1 2 3 4\n"
        "intr 1 2 3\n");
    // Processor numbers can have gaps, here 0 and then 3, so the cpu member identifies a processor
    // and its position in the list does not.
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0].cpu, 0u);
    EXPECT_EQ(cpus[0].total, 10u + 1 + 20 + 300 + 5 + 1 + 2 + 3);  // guest is already in user
    // Waiting for input or output counts as idle: 300 idle plus 5 iowait ticks.
    EXPECT_EQ(cpus[0].idle, 305u);
    EXPECT_EQ(cpus[1].cpu, 3u);
    // Four fields are enough for a processor line, and the missing ones add nothing: 1 + 2 + 3 + 4
    // = 10, of which the fourth is idle.
    EXPECT_EQ(cpus[1].total, 10u);
    EXPECT_EQ(cpus[1].idle, 4u);
}

TEST(ProcStat, LoadBetweenReadings) {
    // The members are processor, total and idle. The total grows by 100 and idle by 75, so 25 of
    // 100 ticks were busy.
    EXPECT_FLOAT_EQ(load_between({0, 100, 50}, {0, 200, 125}), 25.0f);
    EXPECT_FLOAT_EQ(load_between({0, 100, 50}, {0, 200, 50}), 100.0f);
    EXPECT_EQ(load_between({0, 100, 50}, {0, 100, 50}), 0.0f);    // no time passed
    // The total falls from 500 to 200. An unsigned difference would wrap to a huge number, so a
    // falling counter yields 0 instead.
    EXPECT_EQ(load_between({0, 500, 300}, {0, 200, 100}), 0.0f);  // counters restarted
}

TEST(ProcCpuinfo, ClocksAndIdentity) {
    const std::string text =
        "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\ncpu MHz\t\t: 2449.998\n\n"
        "processor\t: 1\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\ncpu MHz\t\t: 3100.5\n\n";
    // The fraction is cut off and not rounded: 2449.998 becomes 2449.
    EXPECT_EQ(parse_cpuinfo_mhz(text), (std::map<unsigned, std::uint64_t>{{0, 2449}, {1, 3100}}));
    const auto identity = parse_cpuinfo_identity(text);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->brand, "AMD EPYC 7B13");
    EXPECT_EQ(identity->vendor, "AuthenticAMD");
    // Text with neither a vendor nor a model line gives no identity, not one with empty names.
    EXPECT_FALSE(parse_cpuinfo_identity("flags\t: fpu\n").has_value());
}

TEST(ProcMeminfo, TotalAndAvailable) {
    const auto with_available =
        parse_meminfo("MemTotal:       24682080 kB\nMemFree:  100 kB\nMemAvailable:   24289800 kB\n");
    ASSERT_TRUE(with_available.has_value());
    // The kernel's "kB" here means 1024 bytes.
    EXPECT_EQ(with_available->total_bytes, 24682080ULL * 1024);
    EXPECT_EQ(with_available->available_bytes, 24289800ULL * 1024);
    // Without a MemAvailable line, MemFree stands in for it: 1024 kB gives 1048576 bytes.
    const auto older_kernel = parse_meminfo("MemTotal: 2048 kB\nMemFree: 1024 kB\n");
    ASSERT_TRUE(older_kernel.has_value());
    EXPECT_EQ(older_kernel->available_bytes, 1024ULL * 1024);
    // The total has no substitute, so text without MemTotal gives no reading at all.
    EXPECT_FALSE(parse_meminfo("Buffers: 5 kB\n").has_value());
}

TEST(HostSystemInfo, ListsEveryOnlineProcessor) {
    const auto stat = read_text_file("/proc/stat");
    ASSERT_TRUE(stat.has_value());
    const std::size_t online = parse_proc_stat(*stat).size();

    auto info = open_system_info();
    EXPECT_EQ(info->refresh_processors().size(), online);
    // Load is the difference between two readings, so this second refresh has the first one as its
    // base.
    const auto readings = info->refresh_processors();
    ASSERT_EQ(readings.size(), online);
    for (const auto& r : readings) {
        EXPECT_GE(r.load_percent, 0.0f);
        EXPECT_LE(r.load_percent, 100.0f);
    }
    const std::uint64_t cores = info->physical_core_count();
    EXPECT_GE(cores, 1u);
    // Several logical processors may share one core, so the core count may be lower than the
    // processor count but not higher.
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
        // The summary line has a space as its fourth character and is skipped here with all the
        // other lines. The size is tested first so that line[3] exists.
        if (line.size() < 4 || !line.starts_with("cpu") || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        unsigned cpu = 0;
        fields >> cpu;
        double value = 0, total = 0, idle = 0;
        // Stops after eight fields because guest time, which follows, is already contained in user
        // and nice time; adding it would count it twice.
        for (int i = 0; i < 8 && fields >> value; ++i) {
            total += value;
            if (i == 3 || i == 4) idle += value;
        }
        // The pair is busy ticks first and total ticks second; the load test below relies on that
        // order.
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
    // At least one thread spins, even on a single processor. The vector has its full size before
    // any thread starts, because each thread keeps a reference to its element and growth would
    // move the elements.
    std::vector<double> spun_seconds(std::max(1u, processors / 2), 0.0);
    std::vector<std::thread> spinners;
    for (double& spun : spun_seconds) {
        spinners.emplace_back([&spinning, &spun] {
            // The thread's own processor time is measured, not the wall clock, so time in which it
            // was not scheduled does not raise the floor.
            timespec from{}, to{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &from);
            // Volatile keeps the compiler from removing the otherwise pointless additions.
            volatile std::uint64_t work = 0;
            while (spinning.load(std::memory_order_relaxed)) work = work + 1;
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &to);
            spun = static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
        });
    }
    // The kernel counts in ticks of usually 10 ms, so this gives about 70 per processor and one
    // tick more or less stays well inside the tolerance.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    spinning = false;
    // Joining comes before any read of spun_seconds: each thread writes its element last, and the
    // join makes that write visible here.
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
        // at() throws for a processor that was not there before; the number of processors is
        // expected to stay the same during the test.
        const auto& then = before.at(cpu);
        const double total = now.second - then.second;
        // A processor without new ticks adds 0 and avoids a division by zero. The clamp absorbs
        // small backward steps, since the kernel's iowait count may decrease.
        if (total > 0) counted += std::clamp((now.first - then.first) / total * 100.0, 0.0, 100.0);
    }
    // Both sums become means over all processors, so tick rounding on single processors largely
    // evens out.
    reported /= processors;
    counted /= processors;
    EXPECT_NEAR(reported, counted, kTolerance);

    double spun = 0;
    for (double s : spun_seconds) spun += s;
    // With 8 processors and 4 threads that each ran 0.7 s of a 0.7 s interval, this is 2.8 / 5.6,
    // or 50 %.
    const double known = spun / (interval * processors) * 100.0;
    // This check has one side only: other programs can raise the load above what the spinning
    // threads caused.
    EXPECT_GE(reported, known - kTolerance) << "the spinning threads alone kept " << known << "% busy";
}

TEST(HostSystemInfo, MemoryAgreesWithTheKernel) {
    struct sysinfo si{};
    ASSERT_EQ(::sysinfo(&si), 0);
    const auto memory = open_system_info()->memory_status();
    ASSERT_TRUE(memory.has_value());
    // The kernel gives totalram in units of mem_unit bytes. It is widened before the
    // multiplication so that a 32-bit long cannot overflow.
    EXPECT_EQ(memory->total_bytes, static_cast<std::uint64_t>(si.totalram) * si.mem_unit);
    EXPECT_LE(memory->available_bytes, memory->total_bytes);
}

TEST(HostFirmwareTables, AnswersLikeTheWindowsQuery) {
    auto tables = open_firmware_tables();
    EXPECT_EQ(tables->read(kProviderAcpi, 0x4746434D, {}), 0u);  // only 'RSMB' is offered
    const auto raw = read_text_file("/sys/firmware/dmi/tables/DMI");
    // The table is often readable by root alone, so a missing or unreadable file is a normal case
    // with its own expectation.
    if (!raw || raw->empty()) {
        EXPECT_EQ(tables->read(kProviderRsmb, 0, {}), 0u);  // absent is not an error: just no table
        return;
    }
    // An empty buffer asks only for the size needed; the second call then fills a buffer of
    // exactly that size.
    const std::uint32_t size = tables->read(kProviderRsmb, 0, {});
    ASSERT_EQ(size, raw->size() + 8);
    std::vector<std::uint8_t> buffer(size);
    ASSERT_EQ(tables->read(kProviderRsmb, 0, buffer), size);
    // The table follows an 8-byte header whose last four bytes hold the table's length, lowest
    // byte first and without the header. A table of 1000 bytes gives a size of 1008 and the length
    // bytes E8 03 00 00.
    EXPECT_EQ(buffer[4] | buffer[5] << 8 | buffer[6] << 16 | buffer[7] << 24, static_cast<int>(raw->size()));
    // A plain char may be signed, so the byte FF would compare as -1 against 255 without the cast.
    EXPECT_TRUE(std::equal(raw->begin(), raw->end(), buffer.begin() + 8,
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

TEST(HostProcessToken, ElevatedMeansRoot) { EXPECT_EQ(open_process_token()->is_elevated(), ::geteuid() == 0); }

TEST(HostClock, FileTimeIsTheWallClock) {
    // The same clock the reading takes: std::time() may answer from the coarse clock, which can
    // lag it by a tick across a second's boundary.
    const auto wall_seconds = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<std::uint64_t>(now.tv_sec);
    };
    const auto clock = open_clock();
    const std::uint64_t before = wall_seconds();
    const std::uint64_t ticks = clock->system_file_time();
    const std::uint64_t after = wall_seconds();
    // A file time counts 100 ns steps, so 10000000 of them make a second once the offset to the
    // Unix epoch is taken off.
    const std::uint64_t seconds = (ticks - kUnixEpochFileTime) / 10000000u;
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST(HostConsole, WritingToAClosedPipeReportsIt) {
    // With the default action for SIGPIPE the write below would kill the test program instead of
    // returning an error.
    prepare_process();  // SIGPIPE ignored, as kelvix runs
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // Standard output belongs to the whole test program, so it is saved here and put back before
    // the first assertion; a failure message would otherwise go into the broken pipe.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    const auto result = open_console()->write_out("{}\n");
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[1]);
    ASSERT_FALSE(result.has_value());
    // The caller needs this flag beside the text, because a closed pipe may be a normal end where
    // another write error is not.
    EXPECT_TRUE(result.error().pipe_closed);
    EXPECT_EQ(result.error().description, "Broken pipe (os error 32)");
}

TEST(HostStopSignal, InterruptTerminateAndHangUpClearTheFlag) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // Each round installs a fresh flag, so the test also shows that a later install takes over
        // from the earlier one.
        auto running = std::make_shared<std::atomic<bool>>(true);
        open_stop_signal()->install(running);
        // raise returns only after the handler has run in this thread, so the flag can be checked
        // at once.
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_FALSE(running->load()) << sig;
    }
    // Restores the default actions, so that Ctrl+C can again stop the remaining tests.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
}

TEST(HostLibrary, WindowsLibrariesAreNeverFound) {
    EXPECT_EQ(load_system_library(u"nvml.dll"), nullptr);
    // This name does exist on many Linux hosts; a null result shows that the name is not passed on
    // to the system's own loader.
    EXPECT_EQ(load_system_library(u"libc.so.6"), nullptr);
}

// ---- The register-access stand-in on hwmon and MSR files ------------------------------------

class HwmonTree : public ::testing::Test {
protected:
    std::filesystem::path root;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a string literal.
        char pattern[] = "/tmp/hwmon-tree-XXXXXX";
        root = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Writes one value with a closing line feed, as sysfs does, and replaces a file that is
    // already there. Tests use that to change a reading after init().
    void file(const std::string& relative, const std::string& text) {
        const auto path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    }
    // The number only picks the folder; what identifies the chip is the text in its name file.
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
            // The register number is the byte offset and each value takes 8 bytes, so registers
            // less than 8 apart overlap. Here 0x1A2 is written over the top two bytes of 0x19C,
            // which works because the bytes are zero in both values.
            out.seekp(index);
            out.write(reinterpret_cast<const char*>(&value), sizeof value);
        }
    }
    void vendor(const std::string& id) { file("proc/cpuinfo", "processor\t: 0\nvendor_id\t: " + id + "\n"); }
};

// Keeps only name and value, in the order delivered, as pairs that can be compared with a literal
// list.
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
    // hwmon gives temperatures in thousandths of a degree: 76625 is 76.625.
    EXPECT_EQ(access->read_package_temp(), 76.625);
    // The reading of -10 degrees is dropped and the list closes up, so Tccd3 stands second.
    // Positions in this list are therefore not sensor numbers.
    EXPECT_EQ(access->read_core_temps(8), (std::vector<double>{20.0, 41.25}));
    // The argument caps the number of entries; the first ones are kept.
    EXPECT_EQ(access->read_core_temps(1), (std::vector<double>{20.0}));
    const Svi2Reading svi2 = access->read_amd_svi2();
    EXPECT_EQ(svi2.core_voltage, 1.35);
    // Power is voltage times current: 1350 mV and 30000 mA give 1.35 V × 30 A = 40.5 W.
    EXPECT_NEAR(*svi2.core_power, 30 * 1.35, 1e-9);
    EXPECT_FALSE(svi2.soc_voltage.has_value());  // 1.8 V is outside the window
    // The current of 5 A was read, but without an accepted voltage there is nothing to multiply it
    // by.
    EXPECT_FALSE(svi2.soc_power.has_value());
    const auto readings = listed(access->read_superio_sensors(64));
    // The 125 degree input, the standing fan and the fan at 60001 are left out, as is in7, which
    // is not listed. Two inputs are scaled: 2040 mV × 6 is 12.24 V, and 1600 mV × 2 is 3.2 V.
    const std::vector<std::pair<std::string, double>> expected = {
        {"System1", 40}, {"CPU Socket", 60}, {"CPU_FAN", 1000}, {"VCore", 1.2}, {"+12V", 2.04 * 6}, {"AVCC3", 3.2}};
    ASSERT_EQ(readings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(readings[i].first, expected[i].first);
        EXPECT_NEAR(readings[i].second, expected[i].second, 1e-9);
    }
    EXPECT_EQ(access->read_superio_sensors(2).size(), 2u);
}

// it87 labels the inputs it scales itself: AVCC3 then reads as the driver gives it.
TEST_F(HwmonTree, AnInputTheDriverLabelsIsNotScaledTwice) {
    vendor("AuthenticAMD");
    hwmon(1, "it8686", {{"in9_label", "AVCC3"}, {"in9_input", "3312"}});
    auto access = kelvix::linux_host::make_hwmon_register_access(root);
    ASSERT_TRUE(access->init());
    const auto readings = listed(access->read_superio_sensors(64));
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].first, "AVCC3");
    // The label makes the difference: 3312 mV stays 3.312 V, where the unlabelled input in the
    // test above was doubled.
    EXPECT_NEAR(readings[0].second, 3.312, 1e-9);
}

// Unloading and loading a driver again gives its chip another hwmon folder.
TEST_F(HwmonTree, AReloadedChipIsFoundAgainByName) {
    vendor("AuthenticAMD");
    hwmon(0, "k10temp",
          {{"temp1_label", "Tctl"}, {"temp1_input", "50000"}, {"temp3_label", "Tccd1"}, {"temp3_input", "45000"}});
    hwmon(1, "it8686", {{"temp1_input", "40000"}, {"fan1_input", "1000"}});
    auto access = kelvix::linux_host::make_hwmon_register_access(root);
    ASSERT_TRUE(access->init());
    ASSERT_EQ(access->read_superio_sensors(64).size(), 2u);
    ASSERT_EQ(access->read_package_temp(), 50.0);

    std::filesystem::remove_all(root / "sys/class/hwmon");
    // With the folders gone the readings must be empty, not the last known values.
    EXPECT_TRUE(access->read_superio_sensors(64).empty());
    EXPECT_FALSE(access->read_package_temp().has_value());
    EXPECT_TRUE(access->read_core_temps(8).empty());

    // The new numbers differ from the old ones and an unrelated chip comes first, so only a search
    // by name finds the right folders. There is no second init().
    hwmon(2, "acpitz", {{"temp1_input", "30000"}});
    hwmon(3, "it8686", {{"temp1_input", "41000"}, {"fan1_input", "1100"}});
    hwmon(4, "k10temp",
          {{"temp1_label", "Tctl"}, {"temp1_input", "52000"}, {"temp3_label", "Tccd1"}, {"temp3_input", "46000"}});
    EXPECT_EQ(listed(access->read_superio_sensors(64)),
              (std::vector<std::pair<std::string, double>>{{"System1", 41}, {"CPU_FAN", 1100}}));
    EXPECT_EQ(access->read_package_temp(), 52.0);
    EXPECT_EQ(access->read_core_temps(8), (std::vector<double>{46.0}));
}

TEST_F(HwmonTree, IntelModelSpecificRegistersBeforeCoretemp) {
    vendor("GenuineIntel");
    hwmon(0, "coretemp", {{"temp1_label", "Package id 0"}, {"temp1_input", "99000"}});
    // The fields start at bit 16, and 0x1A2 holds the limit that the others count down from: 95 -
    // 50 is 45 for the first core and 95 - 35 is 60 for the package.
    msr(0, {{0x19C, 0x80000000u | 50u << 16}, {0x1B1, 35u << 16}, {0x1A2, 95u << 16}});
    msr(1, {{0x19C, 0x80000000u | 48u << 16}});
    // This has the same distance as processor 1 but lacks the top bit, so it is left out and just
    // two core temperatures remain.
    msr(2, {{0x19C, 48u << 16}});  // no valid reading
    auto access = kelvix::linux_host::make_hwmon_register_access(root);
    ASSERT_TRUE(access->init());
    EXPECT_EQ(access->status(), "hwmon [Intel-MSR, SIO none]");
    // The coretemp folder offers 99 degrees; 60 shows that the registers are preferred when both
    // sources exist.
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
           {"fan1_input", "163"},
           {"fan2_input", "1000"},
           {"fan7_input", "164"},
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
    // Names and order follow the sensor's role and not the file number: the PECI input, temp7,
    // comes first, and fan7 is SYS_FAN6. The -56 degree input is dropped, and so is fan1 at 163,
    // while 164 is just accepted.
    const std::vector<std::pair<std::string, double>> expected = {
        {"CPU (PECI)", 40.5}, {"System", 30}, {"SYS_FAN1", 1000}, {"SYS_FAN6", 164}, {"VCore", 1.992}};
    EXPECT_EQ(readings, expected);

    // The access object reads the file anew on each call, so the change shows without another
    // init(); one of the five readings disappears.
    file("sys/class/hwmon/hwmon0/in0_input", "2000");  // 2 V is outside the window
    EXPECT_EQ(access->read_superio_sensors(64).size(), 4u);
}

TEST_F(HwmonTree, FintekBoardWithoutAProcessorSource) {
    vendor("AuthenticAMD");
    hwmon(3, "f71882fg",
          {{"temp1_input", "126000"},
           {"temp2_input", "127000"},
           {"fan1_input", "366"},
           {"fan2_input", "365"},
           {"in0_input", "1000"}});
    auto access = kelvix::linux_host::make_hwmon_register_access(root);
    // A board chip alone is enough for init() to succeed; the status then says "no-cpu" and the
    // processor readings stay empty.
    ASSERT_TRUE(access->init());
    EXPECT_EQ(access->status(), "hwmon [no-cpu, SIO Fintek F71882FG]");
    // The limits are checked at both edges: 126 degrees passes and 127 does not, 366 turns pass
    // and 365 do not. The voltage input is not reported for this chip.
    EXPECT_EQ(listed(access->read_superio_sensors(64)),
              (std::vector<std::pair<std::string, double>>{{"Temp1", 126}, {"FAN1", 366}}));
    EXPECT_FALSE(access->read_package_temp().has_value());
    EXPECT_TRUE(access->read_core_temps(8).empty());
}

TEST_F(HwmonTree, NothingToReadIsNoDriver) {
    vendor("GenuineIntel");
    hwmon(0, "acpitz", {{"temp1_input", "40000"}});
    msr(0, {});  // an empty file: nothing at the register offsets
    auto access = kelvix::linux_host::make_hwmon_register_access(root);
    // The one hwmon chip is of no known kind and the register file is too short to read from, so
    // neither source counts and init() fails.
    EXPECT_FALSE(access->init());
    EXPECT_EQ(access->status(), "no ring0 driver available (install PawnIO for CPU/board sensors)");
    EXPECT_EQ(access->superio_chip_name(), "none");
}

TEST(HostRegisterAccess, ReportsWhatThisHostHas) {
    auto access = open_register_access();
    const bool opened = access->init();
    bool known = false;
    std::error_code error;
    // The error argument turns a missing folder into an empty loop, where the other form of the
    // constructor would throw.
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
                // Inputs without a label file, and those labelled otherwise, are passed over;
                // sensor numbers may have gaps, so the loop goes on.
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
    // Failure is demanded only when the host shows neither a familiar chip name nor a register
    // file. A register file that exists may still be unreadable for this user, so in that case
    // either outcome is accepted.
    if (!known && !std::filesystem::exists("/dev/cpu/0/msr")) {
        EXPECT_FALSE(opened);
        EXPECT_EQ(access->status(), ring0::kNoDriverStatus);
    } else if (opened) {
        EXPECT_TRUE(access->status().starts_with("hwmon ["));
    }
}

// ---- Drives, volumes and graphics on a fixture tree ----------------------------------------------

TEST(FixtureMounts, MountinfoLines) {
    // The number of optional fields varies, one in the first line and none in the second, so the
    // lone "-" marks where the file system type begins. In the mount point, \040 is the octal
    // escape for a space.
    const auto entries = parse_mountinfo(
        "36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "37 35 0:5 / /proc rw - proc proc rw\n"
        "bad 1 x\n"
        "38 35 8:1 / /x rw shared:2 shared:3\n");  // no separator
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].major, 98u);
    EXPECT_EQ(entries[0].root, "/mnt1");
    EXPECT_EQ(entries[0].mount_point, "/mnt/a b");
    EXPECT_EQ(entries[0].fs_type, "ext3");
    EXPECT_EQ(entries[0].source, "/dev/root");
    // Labels use hexadecimal escapes instead: \x20 becomes a space, while the cut-off \x2 at the
    // end is kept as it stands.
    EXPECT_EQ(unescape_label("EFI\\x20SYS\\x2"), "EFI SYS\\x2");
    // The seventh field counts the sectors written, and leading spaces do not shift the count.
    EXPECT_EQ(parse_block_stat("  5 0 40 0 6 0 48 0 0 0 0")->written, 48u);
    EXPECT_FALSE(parse_block_stat("5 0 40").has_value());
}

TEST(FixtureStorage, VolumesAreBlockBackedFileSystemRoots) {
    const testing::SysfsFixture tree;
    auto storage = open_storage_at(tree.root());
    std::vector<TVolume> volumes;
    for (const auto& answer : storage->volumes()) volumes.push_back(decode_volume(answer));
    ASSERT_EQ(volumes.size(), 3u);  // no proc, bind mount, second mount, network or loop device
    EXPECT_EQ(volumes[0].letter, "/");
    // Disk indexes are positions in the sorted list of whole disks: mmcblk0 is 0, nvme0n1 is 1,
    // sda is 2 and sdb is 3.
    EXPECT_EQ(volumes[0].disk_index, 1u);  // dm-0 lies on nvme0n1, the second disk by name
    EXPECT_EQ(volumes[0].fs, "ext4");
    EXPECT_EQ(volumes[1].letter, "/boot efi");
    EXPECT_EQ(volumes[1].label, "EFI SYS");
    EXPECT_EQ(volumes[1].kind, "Fixed");
    EXPECT_EQ(volumes[1].disk_index, 2u);
    EXPECT_GT(volumes[1].total_bytes, 0u);  // the fixture folder's own file system
    EXPECT_EQ(volumes[2].letter, "/media/usb");
    EXPECT_EQ(volumes[2].kind, "Removable");
    EXPECT_EQ(volumes[2].disk_index, 3u);
}

TEST(FixtureStorage, DisksFromSysfs) {
    const testing::SysfsFixture tree;
    EXPECT_EQ(whole_disks(tree.root()), (std::vector<std::string>{"mmcblk0", "nvme0n1", "sda", "sdb"}));
    // The arguments are the major and minor device numbers. A mapped device resolves to the disk
    // below it, and the partition 8:17 in the next check to its parent sdb.
    EXPECT_EQ(disk_of_device(tree.root(), 254, 0), "nvme0n1");
    EXPECT_EQ(disk_of_device(tree.root(), 8, 17), "sdb");
    EXPECT_FALSE(disk_of_device(tree.root(), 0, 5).has_value());

    auto storage = open_storage_at(tree.root());
    std::vector<TVolume> volumes;
    for (const auto& answer : storage->volumes()) volumes.push_back(decode_volume(answer));
    DiskCounterMap counters;
    // Time comes from this variable through the callback, so the interval is exactly one second
    // and the rates can be compared exactly.
    std::chrono::nanoseconds now(0);
    (void)collect_disks(*storage, volumes, [&] { return now; }, counters);
    // The first collection stored the starting counters. Now the third field gives 4096 sectors
    // read and the seventh 10240 sectors written.
    tree.write("sys/devices/blk/sda/stat", "1000 0 4096 10 2000 0 10240 20 0 0 0\n");
    now += std::chrono::seconds(1);
    const auto disks = collect_disks(*storage, volumes, [&] { return now; }, counters);
    ASSERT_EQ(disks.size(), 4u);
    // The rows are in disk index order. Sizes are sector counts times 512, and an absent
    // temperature goes with an empty source.
    struct Expected {
        std::string bus, kind, model, serial;
        std::uint64_t size;
        std::optional<double> temperature;
        std::string source;
    } expected[] = {
        {"SD", "SSD", "", "", 62333952ULL * 512, std::nullopt, ""},
        {"NVMe", "NVMe", "Samsung SSD 980 PRO 1TB", "S5GXNX0T123456", 1000215216ULL * 512, 42.0, "Temp property"},
        {"SATA", "HDD", "ST2000DM008-2FR1", "", 1953525168ULL * 512, 36.0, "Temp property"},
        {"USB", "USB", "Ultra Fit", "", 60437492ULL * 512, std::nullopt, ""},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(disks[i].index, i);
        EXPECT_EQ(disks[i].bus, expected[i].bus);
        EXPECT_EQ(disks[i].kind, expected[i].kind);
        EXPECT_EQ(disks[i].model, expected[i].model);
        EXPECT_EQ(disks[i].serial, expected[i].serial);
        EXPECT_EQ(disks[i].size_bytes, expected[i].size);
        EXPECT_EQ(disks[i].temperature_c, expected[i].temperature);
        EXPECT_EQ(disks[i].smart_source, expected[i].source);
        EXPECT_EQ(disks[i].total_read_bytes, 4096u * 512);
    }
    EXPECT_EQ(disks[1].volumes, (std::vector<std::string>{"/"}));
    // Only the growth since the first collection counts: 2048 sectors of 512 bytes in one second,
    // or 1048576 bytes per second. The total in the next check covers all 10240 sectors.
    EXPECT_EQ(disks[2].write_bytes_per_sec, 2048u * 512);
    EXPECT_EQ(disks[2].total_written_bytes, 10240u * 512);
    EXPECT_EQ(disks[2].health_status, "Unknown");  // no device node to ask in a fixture tree
}

TEST(FixtureStorage, AMountPointThatIsNoUtf8IsShownWithReplacements) {
    const testing::SysfsFixture tree;
    // The escape \377 decodes to the byte FF, which cannot occur in UTF-8, so the name has to be
    // repaired before it can go into a JSON string.
    tree.write("proc/self/mountinfo", "26 22 8:17 / /media/\\377stick rw - exfat /dev/sdb1 rw\n");
    const auto volumes = open_storage_at(tree.root())->volumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].letter, "/media/\uFFFDstick");
}

TEST(FixtureStorage, ANewDiskUnderAnOldNameIsReadAfresh) {
    const testing::SysfsFixture tree;
    const std::string sda = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/model";
    tree.write("sys/devices/blk/sda/dev", "8:0\n");
    tree.write("sys/devices/blk/sda/diskseq", "7\n");
    auto storage = open_storage_at(tree.root());
    DiskCounterMap counters;
    std::chrono::nanoseconds now(0);
    // Moves the clock on by a second, collects with the same storage and counters, and returns the
    // model at index 2, which is sda in the sorted list.
    const auto model_of_sda = [&] {
        now += std::chrono::seconds(1);
        return collect_disks(*storage, {}, [&] { return now; }, counters).at(2).model;
    };
    EXPECT_EQ(model_of_sda(), "ST2000DM008-2FR1");
    tree.write(sda, "WDC WD40EFRX\n");
    EXPECT_EQ(model_of_sda(), "ST2000DM008-2FR1");  // the same disk: its facts are kept
    // The sequence number changes while the name and the device number stay the same; that alone
    // must discard the remembered facts.
    tree.write("sys/devices/blk/sda/diskseq", "8\n");
    EXPECT_EQ(model_of_sda(), "WDC WD40EFRX");  // another disk under the same name
    tree.write(sda, "Samsung SSD 870\n");
    // Here the sequence number stays at 8 and the device number changes, which must be enough as
    // well.
    tree.write("sys/devices/blk/sda/dev", "8:16\n");
    EXPECT_EQ(model_of_sda(), "Samsung SSD 870");
}

TEST(FixtureStorage, HealthCommandsCannotBeAnythingElse) {
    std::array<std::uint8_t, 512> log{};
    const nvme_admin_cmd cmd = nvme_health_log_command(log);
    EXPECT_EQ(cmd.opcode, 0x02);
    // The upper half is the number of 4-byte words less one: 512 / 4 - 1 = 127. The low byte
    // selects the health log.
    EXPECT_EQ(cmd.cdw10, (127u << 16) | 0x02);
    EXPECT_EQ(cmd.data_len, 512u);
    EXPECT_EQ(cmd.addr, reinterpret_cast<std::uintptr_t>(log.data()));
    // Joining the remaining words with OR gives zero only if each of them is zero.
    EXPECT_EQ(cmd.cdw11 | cmd.cdw12 | cmd.cdw13 | cmd.cdw14 | cmd.cdw15, 0u);
    // All 256 values of the feature byte are tried, so no other value can slip through; just the
    // two that read data yield a command.
    for (int feature = 0; feature < 256; ++feature) {
        const auto cdb = ata_smart_read_cdb(static_cast<std::uint8_t>(feature));
        ASSERT_EQ(cdb.has_value(), feature == 0xD0 || feature == 0xD1) << feature;
        if (!cdb) continue;
        EXPECT_EQ((*cdb)[0], 0x85);
        EXPECT_EQ((*cdb)[1], 0x08);  // PIO data-in: nothing is written to the drive
        // This bit sets the direction of the transfer, from the drive to the host.
        EXPECT_EQ((*cdb)[2] & 0x08, 0x08);
        EXPECT_EQ((*cdb)[2] & 0x20, 0);  // CK_COND clear: a check condition is always a refusal
        EXPECT_EQ((*cdb)[14], 0xB0);
        EXPECT_EQ((*cdb)[4], feature);
    }
}

TEST(FixtureStorage, OnlyAGoodStatusDeliversTheSmartSector) {
    struct Case {
        std::uint8_t status;
        std::uint16_t host, driver;
        bool delivered;
    } cases[] = {
        {0, 0, 0, true},     {2, 0, 0, false},  // CHECK CONDITION: a bridge that refuses the pass-through
        {2, 0, 0x08, false},                    // the same with sense data reported
        {0x18, 0, 0, false},                    // reservation conflict
        {0, 0x07, 0, false},                    // host error
        {0, 0, 0x08, false},
    };
    // All three fields must be zero for the sector to count as delivered. Otherwise the buffer may
    // not hold the drive's answer, and its content must not be decoded.
    for (const auto& c : cases) {
        // int{} makes the status print as a number; a std::uint8_t would go to the stream as a
        // character.
        EXPECT_EQ(pass_through_delivered(c.status, c.host, c.driver), c.delivered)
            << int{c.status} << " " << c.host << " " << c.driver;
    }
}

TEST(FixtureGraphics, PciCardsWithTheirCountersAndHwmon) {
    const testing::SysfsFixture tree;
    EXPECT_EQ(pci_address_luid("0000:03:00.0"), 0x30000u);
    // The address is packed as domain, bus, device and function: 1 << 32, 0a << 16, 1f << 8 and 7
    // together give 0x1000A1F07.
    EXPECT_EQ(pci_address_luid("0001:0a:1f.7"), 0x1000A1F07u);
    EXPECT_FALSE(pci_address_luid("simple-framebuffer.0").has_value());
    // The device 0x1 is not listed under its vendor, so the vendor's name stands alone. An unknown
    // vendor, as in the next check, gives no name.
    EXPECT_EQ(pci_ids_name("1002  AMD\n\t73bf  Navi\n8086  Intel\n", 0x8086, 0x1), "Intel");
    EXPECT_FALSE(pci_ids_name("1002  AMD\n", 0x10de, 0x1).has_value());

    MonitorState state;
    state.graphics = open_graphics_at(tree.root());
    // The counters are opened on the graphics object, so that object has to be in the state first.
    state.pdh = open_gpu_counters(*state.graphics);
    ASSERT_TRUE(state.pdh.has_value());
    const LibraryLoader libraries = vendor_library_standins(tree.root());
    state.adl = open_adl(libraries);
    state.igcl = open_igcl(libraries);
    ASSERT_TRUE(state.adl.has_value());
    ASSERT_TRUE(state.igcl.has_value());
    auto gpus = collect_gpus(state);
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].name, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
    EXPECT_EQ(gpus[0].vendor, "AMD");
    EXPECT_EQ(gpus[0].source, "ADL+PDH");
    EXPECT_EQ(gpus[0].temp_c, 52.0);
    EXPECT_EQ(gpus[0].hotspot_c, 61.0);
    EXPECT_EQ(gpus[0].usage_percent, 37.0);
    EXPECT_EQ(gpus[0].mem_used_bytes, 1073741824u);
    EXPECT_EQ(gpus[0].mem_total_bytes, 17163091968u);
    EXPECT_EQ(gpus[0].core_clock_mhz, 2100u);
    EXPECT_EQ(gpus[0].fan_rpm, 1200u);
    EXPECT_EQ(gpus[0].fan_percent, 40u);
    EXPECT_EQ(gpus[0].power_w, 45.0);
    EXPECT_EQ(gpus[1].vendor, "Intel");
    EXPECT_EQ(gpus[1].name, "Intel Corporation");
    EXPECT_EQ(gpus[1].source, "IGCL");
    EXPECT_EQ(gpus[1].core_clock_mhz, 1950u);
    EXPECT_FALSE(gpus[1].power_w.has_value());  // the first reading is only a base

    // Power is energy divided by time, so some time must pass between the two collections.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tree.write("sys/devices/pci0000:00/0000:00:02.0/hwmon/hwmon6/energy1_input", "1100000\n");  // +0.1 J
    gpus = collect_gpus(state);
    ASSERT_TRUE(gpus[1].power_w.has_value());
    EXPECT_GT(*gpus[1].power_w, 0.0);
    // 0.1 J over at least 20 ms is at most 5 W, and a longer real pause only lowers the result.
    EXPECT_LT(*gpus[1].power_w, 5.0);
    close_adl(state.adl);
    close_igcl(state.igcl);
}

// ---- The same on this host ---------------------------------------------------------------------

const od::json::Value& member(const od::json::Value& v, std::string_view key) {
    // Static, because a reference to it is returned. A missing key then reads as null and lookups
    // can be nested without a check at each level.
    static const od::json::Value null;
    const od::json::Value* found = v.find(key);
    return found != nullptr ? *found : null;
}

// Returns what the command wrote to standard output. If it cannot be started or writes nothing the
// result is empty, and callers deal with that when they parse it.
std::string run_tool(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Both arguments are optional. Rates need the counters of an earlier call, so a test that measures
// them passes the same map twice; otherwise a fresh local map is used.
std::vector<TDisk> host_disks(std::vector<TVolume>* volumes_out = nullptr, DiskCounterMap* counters = nullptr) {
    auto storage = open_storage();
    std::vector<TVolume> volumes;
    for (const auto& answer : storage->volumes()) volumes.push_back(decode_volume(answer));
    DiskCounterMap local;
    auto disks = collect_disks(
        *storage, volumes, [] { return std::chrono::steady_clock::now().time_since_epoch(); },
        counters != nullptr ? *counters : local);
    // Moved out only now, because collect_disks above still needs the volumes.
    if (volumes_out) *volumes_out = std::move(volumes);
    return disks;
}

TEST(HostStorage, DrivesAgreeWithLsblk) {
    if (::access("/usr/bin/lsblk", X_OK) != 0) GTEST_SKIP() << "lsblk is not installed";
    // The options ask for JSON, sizes in bytes and no partitions, which matches the list of whole
    // disks.
    const auto parsed = od::json::parse(run_tool("/usr/bin/lsblk -J -b -d -o NAME,SIZE,ROTA,RM,MODEL,SERIAL,TYPE"));
    ASSERT_TRUE(parsed.has_value());
    std::vector<TVolume> volumes;
    const auto disks = host_disks(&volumes);
    const auto names = whole_disks("/");
    ASSERT_EQ(disks.size(), names.size());
    std::size_t compared = 0;
    for (const auto& device : member(*parsed, "blockdevices").as_array()) {
        const std::string name = member(device, "name").as_string();
        const auto at = std::ranges::find(names, name);
        if (at == names.end()) continue;  // a loop, zram or dm device
        // The position of a name in whole_disks is also the disk's index in the collected list;
        // the size check above makes this lookup valid.
        const TDisk& disk = disks[static_cast<std::size_t>(at - names.begin())];
        SCOPED_TRACE(name);
        EXPECT_EQ(static_cast<double>(disk.size_bytes), member(device, "size").number_as_f64());
        // The rotation flag is compared only for these two kinds, as the others say how the drive
        // is attached and not whether it spins.
        if (disk.kind == "HDD" || disk.kind == "SSD") {
            EXPECT_EQ(disk.kind == "HDD", member(device, "rota").as_bool());
        }
        // lsblk gives null where a drive has no such text, while the record uses an empty string;
        // padding is trimmed so that only the text counts.
        const auto text_or_empty = [](const od::json::Value& v) {
            return v.is_null() ? std::string() : std::string(od::text::trim(v.as_string()));
        };
        EXPECT_EQ(disk.model, text_or_empty(member(device, "model")));
        if (!disk.serial.empty()) {
            EXPECT_EQ(disk.serial, text_or_empty(member(device, "serial")));
        }
        for (const TVolume& v : volumes) {
            // A volume without a disk has an empty index, which compares unequal to any number.
            if (v.disk_index == disk.index) {
                EXPECT_EQ(v.kind == "Removable", member(device, "rm").as_bool());
            }
        }
        ++compared;
    }
    // Catches a disk that lsblk does not list; the loop by itself would pass over it in silence.
    EXPECT_EQ(compared, disks.size());
}

TEST(HostStorage, VolumesAgreeWithDf) {
    std::vector<TVolume> volumes;
    (void)host_disks(&volumes);
    ASSERT_FALSE(volumes.empty());
    for (const TVolume& v : volumes) {
        const std::string out = run_tool("/usr/bin/df -B1 --output=size,used '" + v.letter + "' 2>/dev/null");
        std::istringstream lines(out);
        std::string header;
        std::uint64_t size = 0, used = 0;
        std::getline(lines, header);
        // If df cannot answer for this mount point there are no numbers after the header, and the
        // volume is left out of the comparison.
        if (!(lines >> size >> used)) continue;
        SCOPED_TRACE(v.letter);
        EXPECT_EQ(v.total_bytes, size);
        // Other writers run at the same time: the same within 1 %.
        EXPECT_NEAR(static_cast<double>(v.used_bytes), static_cast<double>(used), static_cast<double>(size) / 100);
    }
}

TEST(HostStorage, WrittenBytesShowBetweenTwoSamples) {
    const auto folder = std::filesystem::temp_directory_path();
    std::vector<TVolume> volumes;
    DiskCounterMap counters;
    const auto before = host_disks(&volumes, &counters);
    const TVolume* holder = nullptr;
    for (const TVolume& v : volumes) {
        // The longest matching mount point wins: for a folder /tmp with both "/" and "/tmp"
        // mounted, the file lands on "/tmp".
        if (folder.string().starts_with(v.letter) && (!holder || v.letter.size() > holder->letter.size())) holder = &v;
    }
    // A folder held in memory lies on no block device, so writing there would move no disk
    // counter.
    if (holder == nullptr || !holder->disk_index) GTEST_SKIP() << "the temporary folder is on no disk";
    const std::uint32_t index = *holder->disk_index;
    const auto find = [&](const std::vector<TDisk>& disks) { return *std::ranges::find(disks, index, &TDisk::index); };

    const auto path = folder / ("kelvix_write_" + std::to_string(::getpid()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(1 << 20, 'k');
    for (int i = 0; i < 64; ++i) ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // Forces the 64 MiB out to the device before the file is deleted. Without it the data could
    // stay in the page cache and be dropped with the file, leaving the counters unchanged.
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    std::filesystem::remove(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Uses the same counters map as the first sample, which gives the write rate its base.
    const auto after = host_disks(nullptr, &counters);
    // 64 << 20 is 67108864 bytes. Other programs may write as well, so this is a lower bound.
    EXPECT_GE(find(after).total_written_bytes, find(before).total_written_bytes + (64u << 20));
    EXPECT_GT(find(after).write_bytes_per_sec, 0u);
}

TEST(HostStorage, HealthAgreesWithSmartctl) {
    const auto disks = host_disks();
    const auto names = whole_disks("/");
    bool any = false;
    for (const TDisk& disk : disks) {
        if (disk.bus != "NVMe" && disk.bus != "SATA") continue;
        any = true;
        // Asked inside the loop, so a host without a suitable drive reports that reason for
        // skipping and not the missing tool.
        if (::access("/usr/sbin/smartctl", X_OK) != 0) GTEST_SKIP() << "smartctl (smartmontools) is not installed";
        const auto report = od::json::parse(run_tool("/usr/sbin/smartctl -j -a /dev/" + names[disk.index]));
        ASSERT_TRUE(report.has_value());
        SCOPED_TRACE(names[disk.index]);
        // Each figure is compared only when both sides have it; a drive that does not report one
        // is no failure.
        if (disk.temperature_c && report->find("temperature")) {
            // The two readings are taken a moment apart, so a small difference is allowed here and
            // for the hours below, while the wear figure must match exactly.
            EXPECT_NEAR(*disk.temperature_c, member(member(*report, "temperature"), "current").number_as_f64(), 2.0);
        }
        if (disk.power_on_hours && report->find("power_on_time")) {
            EXPECT_NEAR(static_cast<double>(*disk.power_on_hours),
                        member(member(*report, "power_on_time"), "hours").number_as_f64(), 1.0);
        }
        if (disk.wear_percent && report->find("nvme_smart_health_information_log")) {
            EXPECT_EQ(*disk.wear_percent,
                      member(member(*report, "nvme_smart_health_information_log"), "percentage_used").number_as_f64());
        }
    }
    if (!any) GTEST_SKIP() << "this host has no NVMe or SATA drive (its disks are virtual)";
}

}  // namespace
}  // namespace od::kelvix::platform
