// The Linux system-information reader against fixture trees of procfs and sysfs, and once on the
// host itself.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/system_info_linux.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;

// A temporary folder that plays the file system root. Tests write procfs and sysfs files under it
// and hand root() to make_linux_system_info; rewriting a file between two refreshes plays the
// passing of time. The folder goes away with the object, so a Tree must outlive the reader's last
// read.
class Tree {
public:
    Tree() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/od_sysinfo_XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    ~Tree() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec; a filesystem_error leaving
        // a destructor would end the program.
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    // Opening the stream truncates, so a second call for the same path replaces the text. The
    // temporary stream closes at the end of its statement, which flushes the text before the
    // reader looks.
    void file(const std::string& relative, const std::string& text) const {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // The target is stored as given and resolved from the link's own folder: ../../block/sdb in
    // sys/dev/block leads to sys/block/sdb.
    void link(const std::string& relative, const std::string& target) const {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        fs::create_directory_symlink(target, p);
    }
    void remove(const std::string& relative) const { fs::remove_all(root_ / relative); }

private:
    fs::path root_;
};

// Busy time goes wholly into the user column and the columns other than idle stay zero, so use is
// simply busy / (busy + idle).
std::string stat_line(unsigned cpu, std::uint64_t busy, std::uint64_t idle) {
    // user nice system idle iowait irq softirq steal
    return "cpu" + std::to_string(cpu) + " " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
}

// The first line holds the sums over both processors, so its ticks advance by the elapsed time of
// the two together.
std::string proc_stat(std::uint64_t busy0, std::uint64_t idle0, std::uint64_t busy1, std::uint64_t idle1) {
    return "cpu  " + std::to_string(busy0 + busy1) + " 0 0 " + std::to_string(idle0 + idle1) + " 0 0 0 0 0 0\n" +
           stat_line(0, busy0, idle0) + stat_line(1, busy1, idle1) + "intr 0\nctxt 0\nbtime 1700000000\n";
}

// utime and stime land in fields 14 and 15, with the pid as field 1. comm goes in unescaped, as in
// procfs, so it may hold blanks and parentheses that mislead a plain split on blanks.
std::string pid_stat(std::uint32_t pid, const std::string& comm, std::uint64_t utime, std::uint64_t stime) {
    return std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
           std::to_string(stime) + " 0 0 20 0 1 0 100 1000 50\n";
}

// Two logical processors, of which cpu0 has a cpufreq file and cpu1 has none, so both clock
// sources are covered. proc/stat is left to the tests because it changes between refreshes.
void processor_tree(const Tree& t) {
    t.file("proc/cpuinfo",
           "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 3.00GHz\ncpu MHz\t\t: 2999.998\n\n"
           "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 3.00GHz\ncpu MHz\t\t: 1200.000\n\n");
    t.file("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "3600000\n");
    // Both processors list the same siblings, 0-1, so they count as one physical core.
    t.file("sys/devices/system/cpu/cpu0/topology/core_cpus_list", "0-1\n");
    t.file("sys/devices/system/cpu/cpu1/topology/core_cpus_list", "0-1\n");
    // The free and available figures differ on purpose of the check: the test expects
    // MemAvailable, times 1024, and would notice MemFree in its place.
    t.file("proc/meminfo", "MemTotal:       16384000 kB\nMemFree:         1000000 kB\nMemAvailable:    8192000 kB\n");
    t.file("proc/uptime", "12345.67 50000.00\n");
}

TEST(LinuxSystemInfo, ProcessorsUseBetweenRefreshesAndClocksFromCpufreqOrCpuinfo) {
    Tree t;
    processor_tree(t);
    t.file("proc/stat", proc_stat(100, 100, 100, 100));
    auto reader = make_linux_system_info(t.root());
    auto first = reader->refresh_processors();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].usage_percent, 0.0f);  // nothing to measure from yet
    EXPECT_EQ(first[0].mhz, 3600u);           // cpufreq, kHz
    EXPECT_EQ(first[1].mhz, 1200u);           // no cpufreq folder: cpuinfo
    EXPECT_EQ(first[0].brand, "Test CPU @ 3.00GHz");
    EXPECT_EQ(first[1].vendor, "GenuineIntel");

    // Use comes from the differences to the first refresh: cpu0 goes from 100 to 175 busy and from
    // 100 to 125 idle, so 75 / (75 + 25) is 75 %. Taken over the totals it would be 175 / 300,
    // about 58 %.
    t.file("proc/stat", proc_stat(175, 125, 100, 200));  // cpu0 75 of 100 busy, cpu1 idle
    auto second = reader->refresh_processors();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_FLOAT_EQ(second[0].usage_percent, 75.0f);
    EXPECT_FLOAT_EQ(second[1].usage_percent, 0.0f);
    EXPECT_EQ(reader->physical_core_count(), 1u);
    EXPECT_EQ(reader->memory(), (MemoryFigures{16384000ull * 1024, 8192000ull * 1024}));
    EXPECT_EQ(reader->uptime_ms(), 12345670u);
}

TEST(LinuxSystemInfo, ProcessesWithUseOfOneProcessorAndOneVanishingBetweenReads) {
    Tree t;
    processor_tree(t);
    t.file("proc/stat", proc_stat(100, 100, 100, 100));
    t.file("proc/10/stat", pid_stat(10, "busy worker", 100, 0));
    t.file("proc/10/statm", "5000 300 100 1 0 200 0\n");
    t.file("proc/20/stat", pid_stat(20, "idle) odd", 50, 50));
    t.file("proc/20/statm", "5000 2 1 1 0 1 0\n");
    t.file("proc/30/stat", pid_stat(30, "gone", 0, 0));  // its statm has vanished already
    t.file("proc/self/stat", "not a process folder\n");
    auto reader = make_linux_system_info(t.root());
    auto first = reader->refresh_processes();
    // Of the three numbered folders, 30 drops out for want of a statm file; self is no number and
    // is not counted either.
    ASSERT_EQ(first.size(), 2u);

    // 400 ticks pass over two processors: 200 ticks of one processor. 10 used 150 of them.
    t.file("proc/stat", proc_stat(250, 150, 100, 300));
    // User and system time both count: 200 + 50 less the earlier 100 gives 150 ticks, and 150 /
    // 200 is the 75 % expected below.
    t.file("proc/10/stat", pid_stat(10, "busy worker", 200, 50));
    t.remove("proc/20");
    auto second = reader->refresh_processes();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].pid, 10u);
    EXPECT_EQ(second[0].name, "busy worker");
    EXPECT_FLOAT_EQ(second[0].cpu_percent, 75.0f);
    // The second number in statm is the resident size in pages, here 300, so the expected bytes
    // depend on the host's page size.
    EXPECT_EQ(second[0].resident_bytes, 300u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    for (const auto& p : first) {
        if (p.pid == 20) {
            EXPECT_EQ(p.name, "idle) odd");  // the name ends at the last parenthesis
        }
    }
}

TEST(LinuxSystemInfo, HwmonLabelsInterfacesAndVolumes) {
    Tree t;
    t.file("sys/class/hwmon/hwmon0/name", "coretemp\n");
    t.file("sys/class/hwmon/hwmon0/temp1_input", "65000\n");
    t.file("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
    t.file("sys/class/hwmon/hwmon0/temp2_input", "61500\n");
    t.file("sys/class/hwmon/hwmon0/temp2_label", "Core 0\n");
    t.file("sys/class/hwmon/hwmon1/name", "nvme\n");
    t.file("sys/class/hwmon/hwmon1/temp1_input", "-2000\n");  // no label: the chip's name
    auto reader = make_linux_system_info(t.root());
    // Inputs are in thousandths of a degree, so 61500 reads as 61.5, and the sign must survive.
    // Comparing whole vectors also fixes the order: by chip, then by sensor.
    EXPECT_EQ(reader->components(),
              (std::vector<ComponentTemperature>{
                  {"coretemp Package id 0", 65.0f}, {"coretemp Core 0", 61.5f}, {"nvme", -2.0f}}));

    t.file("proc/net/dev",
           "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
           "carrier compressed\n"
           "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0 "
           "      0          0\n"
           "  eth0: 5000000    4000    0    0    0     0          0         0   250000     300    0    0    0     0 "
           "      0          0\n");
    t.file("sys/class/net/eth0/address", "02:42:AC:11:00:02\n");
    const auto nets = reader->network_interfaces();
    ASSERT_EQ(nets.size(), 2u);
    // The first number after the colon is bytes received and the ninth is bytes sent. lo has no
    // address file in the tree, so its hardware address stays empty.
    EXPECT_EQ(nets[0], (InterfaceCounters{"lo", {}, 1000, 1000}));
    EXPECT_EQ(nets[1], (InterfaceCounters{"eth0", {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}, 5000000, 250000}));

    // The root disk (a partition of a solid-state disk), a removable rotating disk mounted at a
    // folder whose name has a blank, a bind mount of a folder and a pseudo file system.
    t.file("sys/block/sda/queue/rotational", "0\n");
    t.file("sys/block/sda/removable", "0\n");
    // sda1 has no queue folder or removable file of its own; those stand one folder up, at the
    // disk that holds the partition.
    t.file("sys/block/sda/sda1/partition", "1\n");
    t.link("sys/dev/block/8:1", "../../block/sda/sda1");
    t.file("sys/block/sdb/queue/rotational", "1\n");
    t.file("sys/block/sdb/removable", "1\n");
    t.link("sys/dev/block/8:16", "../../block/sdb");
    fs::create_directories(t.root() / "media/usb stick");
    // The third field, major:minor, matches the link names in sys/dev/block. The fourth is the
    // mounted folder within its file system: /var/lib/x marks the bind mount, which is left out
    // along with proc, so two volumes remain. Blanks separate fields, so one inside a path is
    // written as octal 040, which is 32.
    t.file("proc/self/mountinfo",
           "28 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
           "29 28 0:21 / /proc rw,relatime - proc proc rw\n"
           "30 28 8:16 / /media/usb\\040stick rw,relatime shared:5 - vfat /dev/sdb rw\n"
           "31 28 8:1 /var/lib/x /etc/hosts rw,relatime - ext4 /dev/sda1 rw\n");
    const auto volumes = reader->volumes();
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].name, "/dev/sda1");
    EXPECT_EQ(volumes[0].mount_point, "/");
    EXPECT_EQ(volumes[0].kind, DiskKind::ssd);
    EXPECT_FALSE(volumes[0].removable);
    EXPECT_GT(volumes[0].total_bytes, 0u);
    EXPECT_EQ(volumes[1].mount_point, "/media/usb stick");
    EXPECT_EQ(volumes[1].kind, DiskKind::hdd);
    EXPECT_TRUE(volumes[1].removable);
}

TEST(LinuxSystemInfo, MissingTreeGivesEmptyFigures) {
    Tree t;
    // Not even the root folder exists here, so the reader has to answer with empty or zero figures
    // and not throw.
    auto reader = make_linux_system_info(t.root() / "nothing");
    EXPECT_TRUE(reader->refresh_processors().empty());
    EXPECT_TRUE(reader->refresh_processes().empty());
    EXPECT_TRUE(reader->volumes().empty());
    EXPECT_TRUE(reader->network_interfaces().empty());
    EXPECT_EQ(reader->memory(), MemoryFigures{});
    EXPECT_EQ(reader->uptime_ms(), 0u);
}

TEST(LinuxSystemInfo, HostSmoke) {
    auto reader = default_system_info();
    reader->refresh_processors();
    // The second refresh has an earlier one to measure from, though only the number of processors
    // is checked, since load on a real host varies.
    const auto processors = reader->refresh_processors();
    EXPECT_EQ(processors.size(), static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GT(reader->memory().total_bytes, 0u);
    const auto processes = reader->refresh_processes();
    // The test's own process is certain to be running, which makes it the one entry that can be
    // looked for on any host.
    bool found_self = false;
    for (const auto& p : processes) found_self = found_self || p.pid == static_cast<std::uint32_t>(::getpid());
    EXPECT_TRUE(found_self);
    EXPECT_GT(reader->uptime_ms(), 0u);
    EXPECT_FALSE(reader->network_interfaces().empty());
}

}  // namespace
}  // namespace od::platform
