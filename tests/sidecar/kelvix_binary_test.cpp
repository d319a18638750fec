// Runs the built kelvix the way the main program and a person at a console do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/record.h"
#include "sidecar/platform/linux/block_devices.h"
#include "sidecar/platform/linux/drm_devices.h"
#include "sidecar/platform/linux/proc_files.h"
#include "sidecar/platform/linux/proc_parsers.h"
#include "sidecar/src/record.h"

namespace od::kelvix {
namespace {

// The part of the record that the main program's reader keeps: every key optional, unknown keys
// skipped.
struct ReadCpu {
    std::optional<double> package_temp_c;
    std::vector<double> per_core_temp_c;
    std::vector<double> ccd_temp_c;
    std::optional<double> vcore_v, vsoc_v, package_power_w, core_power_w;
};
struct ReadMobo {
    std::optional<double> system_temp_c, chipset_temp_c, vrm_temp_c;
    std::map<std::string, std::uint32_t> fans_rpm;
    std::map<std::string, double> temps_c, voltages_v;
};
struct ReadBackends {
    std::string ring0;
    bool ring0_active = false, nvml_active = false, elevated = false;
};
struct ReadSnapshot {
    ReadCpu cpu;
    // Graphics cards and disks stay as raw JSON values, so this reader asks nothing of their inner
    // shape; the strict read into SensorSnapshot checks that.
    std::vector<json::Value> gpus, disks;
    ReadMobo motherboard;
    ReadBackends backends;
};

constexpr auto describe(json::tag<ReadCpu>) {
    using json::field;
    // The unnamed tag parameter carries no data and just selects this overload for ReadCpu. Each
    // field has a default, so a missing key leaves the member as it was initialised: an empty
    // optional or an empty vector.
    return json::record<ReadCpu>("TCpu", field("package_temp_c", &ReadCpu::package_temp_c).with_default(),
                                 field("per_core_temp_c", &ReadCpu::per_core_temp_c).with_default(),
                                 field("ccd_temp_c", &ReadCpu::ccd_temp_c).with_default(),
                                 field("vcore_v", &ReadCpu::vcore_v).with_default(),
                                 field("vsoc_v", &ReadCpu::vsoc_v).with_default(),
                                 field("package_power_w", &ReadCpu::package_power_w).with_default(),
                                 field("core_power_w", &ReadCpu::core_power_w).with_default());
}
constexpr auto describe(json::tag<ReadMobo>) {
    using json::field;
    return json::record<ReadMobo>("TMobo", field("system_temp_c", &ReadMobo::system_temp_c).with_default(),
                                  field("chipset_temp_c", &ReadMobo::chipset_temp_c).with_default(),
                                  field("vrm_temp_c", &ReadMobo::vrm_temp_c).with_default(),
                                  field("fans_rpm", &ReadMobo::fans_rpm).with_default(),
                                  field("temps_c", &ReadMobo::temps_c).with_default(),
                                  field("voltages_v", &ReadMobo::voltages_v).with_default());
}
constexpr auto describe(json::tag<ReadBackends>) {
    using json::field;
    return json::record<ReadBackends>("TBackends", field("ring0", &ReadBackends::ring0).with_default(),
                                      field("ring0_active", &ReadBackends::ring0_active).with_default(),
                                      field("nvml_active", &ReadBackends::nvml_active).with_default(),
                                      field("elevated", &ReadBackends::elevated).with_default());
}
constexpr auto describe(json::tag<ReadSnapshot>) {
    using json::field;
    // The cpu, motherboard and backends members are records described by the overloads above, so
    // leniency holds one level down as well: a present "cpu" object may itself lack keys.
    return json::record<ReadSnapshot>("SensorSnapshot", field("cpu", &ReadSnapshot::cpu).with_default(),
                                      field("gpus", &ReadSnapshot::gpus).with_default(),
                                      field("disks", &ReadSnapshot::disks).with_default(),
                                      field("motherboard", &ReadSnapshot::motherboard).with_default(),
                                      field("backends", &ReadSnapshot::backends).with_default());
}

// A running kelvix with its standard output (and error) piped to the test.
class Child {
public:
    // Starts the program with both output streams on pipes. If a pipe or the fork fails, pid_
    // stays or becomes -1 and started() is false, so tests assert started() before anything else.
    explicit Child(const std::vector<std::string>& args) {
        int out[2], err[2];
        // O_CLOEXEC drops the original pipe descriptors at exec, while the dup2 copies on 1 and 2
        // survive. Otherwise the child would hold a read end of its own output pipe, and closing
        // the test's end would not make its writes fail.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            // execv takes pointers to non-const char but does not write through them. They point
            // into args, which the forked child has its own copy of.
            std::vector<char*> argv{const_cast<char*>(KELVIX_BINARY)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            // execv needs the null terminator. It returns only on failure, and _exit(127) then
            // ends the child without running the test program's exit handlers or flushing its
            // copied stdio buffers.
            argv.push_back(nullptr);
            ::execv(KELVIX_BINARY, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent has let go of both write ends by now. While it held one, the pipe would not
        // report end of output after the child had gone.
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        // Once status_ is set the child has been reaped and its number may belong to another
        // process, so it must not be signalled. Otherwise SIGKILL makes the blocking waitpid short
        // and no zombie is left.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_out();
        if (err_ >= 0) ::close(err_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of standard output with its line feed; nullopt at end of output or when
    // nothing arrives within the guard time.
    std::optional<std::string> read_line() {
        // One read may bring several lines or part of one, so the buffer is searched before more
        // is read. With "a\nb" buffered, this call returns "a\n" and keeps "b" for the next.
        for (;;) {
            if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
                std::string line = buffered_.substr(0, nl + 1);
                buffered_.erase(0, nl + 1);
                return line;
            }
            // A last piece without a line feed is not returned here; it stays in buffered_ for
            // read_rest.
            if (!fill()) return std::nullopt;
        }
    }

    // Everything up to the end of standard output.
    std::string read_rest() {
        // End of output, a read error and 20 seconds of silence all end this loop alike, so
        // callers check the ending of the text or the exit status as well.
        while (fill()) {}
        return std::exchange(buffered_, {});
    }

    // Blocks with no guard time until the last write end of the error pipe is closed, so call it
    // after wait() has shown that the child ended.
    std::string read_err() {
        std::string all;
        char chunk[4096];
        for (ssize_t n; (n = ::read(err_, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
        return all;
    }

    void close_out() {
        if (out_ >= 0) ::close(out_);
        // The -1 makes a second call harmless. The destructor calls this again after a test has
        // done so, and by then the old number could name another open descriptor.
        out_ = -1;
    }

    // The wait status, or nullopt if the child is still running after the guard time.
    std::optional<int> wait(std::chrono::seconds guard = std::chrono::seconds(20)) {
        // The steady clock keeps the deadline right if the wall clock is set while the test waits.
        const auto deadline = std::chrono::steady_clock::now() + guard;
        while (!status_) {
            int status = 0;
            // WNOHANG returns at once with 0 while the child runs, which lets the loop check its
            // deadline every 5 ms instead of blocking. A status found once is kept, so later calls
            // return it without asking the kernel again.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = status;
            } else if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return status_;
    }

    bool running() {
        if (status_) return false;
        int status = 0;
        // A child can be reaped only once, so the status found here is stored for wait() and for
        // the destructor.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return !status_;
    }

private:
    bool fill() {
        pollfd p{out_, POLLIN, 0};
        // The 20000 ms are the guard time. A hang-up wakes poll too, and the read then returns 0.
        // After close_out() the descriptor is -1, which poll ignores, so a read then lasts the
        // whole guard time before it fails.
        if (::poll(&p, 1, 20000) <= 0) return false;
        char chunk[8192];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffered_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    // Bytes taken from the pipe but not yet handed out by read_line or read_rest.
    std::string buffered_;
    // Set once, when the child is reaped; from then on pid_ must not be signalled or waited for.
    std::optional<int> status_;
};

// An empty status, meaning the wait timed out, and a death by signal both count as false, whatever
// code is asked for.
bool exited_with(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

TEST(KelvixBinary, JsonOnceReadsBack) {
    Child kelvix({"--json", "--once", "--interval", "100"});
    ASSERT_TRUE(kelvix.started());
    // Output is drained before waiting: a record larger than the pipe's capacity would block the
    // child in its write, and wait() would run into its guard time.
    const std::string out = kelvix.read_rest();
    EXPECT_TRUE(exited_with(kelvix.wait(), 0));
    EXPECT_TRUE(kelvix.read_err().empty());

    // A single record is printed indented over several lines, with the time first; the loop test
    // below expects the compact form with no space after the colon.
    ASSERT_TRUE(out.starts_with("{\n  \"ts_unix_ms\": ")) << out;
    ASSERT_TRUE(out.ends_with("\n}\n")) << out;

    // Every key is there with its type: the full record reads back strictly...
    const auto record = json::from_text<SensorSnapshot>(out);
    ASSERT_TRUE(record.has_value()) << record.error();
    // ...and through the main program's lenient reader.
    const auto read = json::from_text<ReadSnapshot>(out);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->backends.ring0, "no ring0 driver available (install PawnIO for CPU/board sensors)");
    EXPECT_FALSE(read->backends.ring0_active);
    EXPECT_FALSE(read->backends.nvml_active);
    // The child inherits the test's effective user across fork and exec, so the test can compare
    // with its own.
    EXPECT_EQ(read->backends.elevated, ::geteuid() == 0);

    // This machine's own figures.
    const SensorSnapshot& s = *record;
    const auto stat = platform::linux_host::read_text_file("/proc/stat");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(s.cpu.logical_cores, platform::linux_host::parse_proc_stat(*stat).size());
    EXPECT_EQ(s.cpu.per_core_usage.size(), s.cpu.logical_cores);
    EXPECT_EQ(s.cpu.per_core_mhz.size(), s.cpu.logical_cores);
    EXPECT_GE(s.cpu.physical_cores, 1u);
    EXPECT_FALSE(s.cpu.name.empty());
    EXPECT_GT(s.ram.total_bytes, 0u);
    // The sum is exact only when the used figure is worked out from the same total and available
    // figures that are printed.
    EXPECT_EQ(s.ram.used_bytes + s.ram.available_bytes, s.ram.total_bytes);
    // The bound is in milliseconds; a time given in seconds would be a thousand times smaller and
    // fall below it.
    EXPECT_GT(s.ts_unix_ms, 1700000000000ULL);
    // Back ends that are not there yet read as absent.
    EXPECT_EQ(s.cpu.temp_source, "n/a");
    EXPECT_FALSE(s.cpu.package_temp_c.has_value());
    EXPECT_EQ(s.motherboard.superio_chip, "none");
    // The host's own disks, mounts and graphics cards.
    EXPECT_EQ(s.gpus.size(), platform::linux_host::drm_cards("/").size());
    EXPECT_EQ(s.disks.size(), platform::linux_host::whole_disks("/").size());
    for (const TVolume& v : s.volumes) {
        EXPECT_TRUE(v.letter.starts_with("/")) << v.letter;  // mount points stand for letters
        if (v.disk_index) {
            // The index is a position in the disks array of the same record, so it must stay below
            // that array's size.
            EXPECT_LT(*v.disk_index, s.disks.size());
        }
    }
}

// Ctrl+C, and the terminal closing (SIGHUP), both end the loop in order.
TEST(KelvixBinary, JsonLoopEndsCleanlyOnInterruptOrHangUp) {
    for (const int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        Child kelvix({"--json", "--interval", "50"});
        ASSERT_TRUE(kelvix.started());
        // Three records show that the program repeats, and that it is inside its loop before the
        // signal is sent.
        for (int i = 0; i < 3; ++i) {
            const auto line = kelvix.read_line();
            ASSERT_TRUE(line.has_value()) << i;
            EXPECT_TRUE(line->starts_with("{\"ts_unix_ms\":")) << *line;
            EXPECT_EQ(line->find('\n'), line->size() - 1);
            const auto record = json::from_text<SensorSnapshot>(*line);
            EXPECT_TRUE(record.has_value()) << record.error();
        }
        ASSERT_EQ(::kill(kelvix.pid(), sig), 0);
        // Samples written before the signal took effect may still be in the pipe, so only the
        // ending is checked: the escape sequence that resets the terminal's colours.
        const std::string rest = kelvix.read_rest();
        EXPECT_TRUE(exited_with(kelvix.wait(), 0));
        EXPECT_TRUE(rest.ends_with("\033[0m")) << rest;
        EXPECT_TRUE(kelvix.read_err().empty());
    }
}

TEST(KelvixBinary, JsonLoopEndsWhenThePipeCloses) {
    Child kelvix({"--json", "--interval", "50"});
    ASSERT_TRUE(kelvix.started());
    // The first line proves that the child has reached its loop, so the closed pipe meets a
    // running sampler and not one still starting.
    ASSERT_TRUE(kelvix.read_line().has_value());
    // This closes the last read end. With SIGPIPE ignored the child's next write fails with an
    // error, which in this mode is a normal end with code 0.
    kelvix.close_out();
    EXPECT_TRUE(exited_with(kelvix.wait(), 0));
    EXPECT_TRUE(kelvix.read_err().empty());
}

TEST(KelvixBinary, DashboardKeepsRunningWhenThePipeCloses) {
    Child kelvix({"--interval", "50"});
    ASSERT_TRUE(kelvix.started());
    ASSERT_TRUE(kelvix.read_line().has_value());
    kelvix.close_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several samples into nowhere
    // In contrast to the JSON loop, failed writes of single samples must not end the dashboard.
    EXPECT_TRUE(kelvix.running());
    ASSERT_EQ(::kill(kelvix.pid(), SIGTERM), 0);
    const auto status = kelvix.wait();
    // The closing reset cannot be written either, which ends the program abnormally.
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_EQ(kelvix.read_err(), "failed printing to stdout: Broken pipe (os error 32)\n");
}

TEST(KelvixBinary, DashboardOnce) {
    Child kelvix({"--once", "--interval", "50"});
    ASSERT_TRUE(kelvix.started());
    const std::string out = kelvix.read_rest();
    EXPECT_TRUE(exited_with(kelvix.wait(), 0));
    // The output opens by clearing the screen and moving the cursor home, then prints the title in
    // bold cyan.
    EXPECT_TRUE(out.starts_with("\033[2J\033[H\033[1m\033[36m== KELVIX ==\033[0m")) << out;
    EXPECT_TRUE(out.ends_with("\033[90mCtrl+C to quit\033[0m\n")) << out;
}

}  // namespace
}  // namespace od::kelvix
