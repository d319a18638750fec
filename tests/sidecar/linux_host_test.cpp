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
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "sidecar/platform/clock.h"
#include "sidecar/platform/console.h"
#include "sidecar/platform/firmware_tables.h"
#include "sidecar/platform/library.h"
#include "sidecar/platform/linux/proc_files.h"
#include "sidecar/platform/linux/proc_parsers.h"
#include "sidecar/platform/process_setup.h"
#include "sidecar/platform/process_token.h"
#include "sidecar/platform/system_info.h"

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

}  // namespace
}  // namespace od::kelvix::platform
