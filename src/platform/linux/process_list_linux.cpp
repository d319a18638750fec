// Processes from /proc. A process matches when /proc/<pid>/exe (which the kernel resolves to the
// running file, even one deleted since) is the same inode on the same device as the file asked
// for, its real and effective user ids (/proc/<pid>/status) are this process's, and its parent
// (/proc/<pid>/stat) has ended. Each candidate is held through a pidfd from before the checks
// until the signal, so a process that ends and whose id is reused meanwhile is never hit in its
// place: the checks then describe the newcomer, but the signal goes to the held process, which
// is gone.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/process_list.h"
#include "platform/files.h"
#include "platform/linux/owner_rule.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/unique_fd.h"

namespace od::platform {

namespace {

constexpr int kGoneWaitMs = 2000;

std::optional<std::uint32_t> pid_of(std::string_view name) {
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == 0) return std::nullopt;
    return pid;
}

// Every numeric entry of /proc but our own.
std::expected<std::vector<std::uint32_t>, OsError> all_pids() {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return std::unexpected(os_error_from_errno(errno));
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<std::uint32_t> pids;
    while (const dirent* entry = ::readdir(dir)) {
        if (auto pid = pid_of(entry->d_name); pid && *pid != self) pids.push_back(*pid);
    }
    ::closedir(dir);
    return pids;
}

std::string proc_path(std::uint32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

std::string exe_link(std::uint32_t pid) { return proc_path(pid, "exe"); }

std::optional<std::string> read_proc_file(std::uint32_t pid, const char* leaf) {
    std::ifstream in(proc_path(pid, leaf), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

// What /proc/<pid>/stat tells about a process's place in the tree.
struct StatFields {
    char state = '?';
    std::uint32_t parent = 0;
    std::uint64_t start_ticks = 0;  // clock ticks since boot
};

// The command name (field 2) is in parentheses and may itself hold blanks and parentheses, so
// the fields are counted from the last closing parenthesis: state, parent, ... start time (22).
std::optional<StatFields> read_stat(std::uint32_t pid) {
    const auto text = read_proc_file(pid, "stat");
    if (!text) return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text->substr(close + 1));
    StatFields fields;
    std::string skipped;
    if (!(rest >> fields.state >> fields.parent)) return std::nullopt;
    for (int field = 5; field < 22; ++field) {
        if (!(rest >> skipped)) return std::nullopt;
    }
    if (!(rest >> fields.start_ticks)) return std::nullopt;
    return fields;
}

bool parent_has_ended(const StatFields& child) {
    // A parent outside this process's view of the process tree: nothing can be told about it.
    if (child.parent == 0) return false;
    // The kernel hands an orphan to init.
    if (child.parent == 1) return true;
    const auto parent = read_stat(child.parent);
    if (!parent) return true;
    if (parent->state == 'Z' || parent->state == 'X') return true;
    // Started after the child: the parent's id has been given to another process since.
    return parent->start_ticks > child.start_ticks;
}

using Fd = UniqueFd;

// Windows file times count 100-ns intervals from 1601; Unix seconds start 11,644,473,600 s later.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
constexpr std::uint32_t kNotSupported = 50;  // ERROR_NOT_SUPPORTED

std::optional<std::uint64_t> boot_time_seconds() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("btime ")) continue;
        std::uint64_t seconds = 0;
        const auto text = std::string_view(line).substr(6);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (ec != std::errc()) return std::nullopt;
        return seconds;
    }
    return std::nullopt;
}

std::expected<std::string, OsError> read_at(int dir, const char* leaf) {
    Fd file(::openat(dir, leaf, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(os_error_from_errno(errno));
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) return std::unexpected(os_error_from_errno(errno));
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::expected<std::string, OsError> exe_at(int dir) {
    std::string target(4096, '\0');
    const auto size = ::readlinkat(dir, "exe", target.data(), target.size());
    if (size < 0) return std::unexpected(os_error_from_errno(errno));
    target.resize(static_cast<std::size_t>(size));
    return target;
}

// The fields of a stat text after the command name, so that element i is field i + 3.
std::optional<std::vector<std::string>> stat_fields_after_name(const std::string& text) {
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(std::move(field));
    return fields;
}

std::optional<long long> number_of(const std::string& text) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Our own table from nice values to the Windows classes; the real-time policies (SCHED_FIFO,
// SCHED_RR) read as the real-time class.
std::uint32_t class_of(long long nice, long long policy) {
    if (policy == 1 || policy == 2) return priority_class::realtime;
    if (nice <= -15) return priority_class::high;
    if (nice <= -5) return priority_class::above_normal;
    if (nice < 5) return priority_class::normal;
    if (nice < 15) return priority_class::below_normal;
    return priority_class::idle;
}

// A process held by its /proc folder: files read through it fail once the process is gone,
// even when its id has been given to another process since.
class LinuxOpenedProcess final : public OpenedProcess {
public:
    explicit LinuxOpenedProcess(Fd dir) : dir_(std::move(dir)) {}

    std::expected<bool, OsError> is_critical() override { return false; }

    std::expected<std::string, OsError> image_path() override { return exe_at(dir_.get()); }

    std::expected<std::uint64_t, OsError> creation_time() override {
        auto fields = stat_fields();
        if (!fields) return std::unexpected(fields.error());
        const auto ticks = number_of((*fields)[19]);  // field 22: start time in clock ticks
        const auto boot = boot_time_seconds();
        const long hz = ::sysconf(_SC_CLK_TCK);
        if (!ticks || *ticks < 0 || !boot || hz <= 0) return std::unexpected(os_error(kErrorInvalidData));
        const auto since_boot = static_cast<std::uint64_t>(*ticks) * 10'000'000ULL / static_cast<std::uint64_t>(hz);
        return kUnixEpochAsFileTime + *boot * 10'000'000ULL + since_boot;
    }

    std::expected<std::uint32_t, OsError> priority_class() override {
        auto fields = stat_fields();
        if (!fields) return std::unexpected(fields.error());
        const auto nice = number_of((*fields)[16]);    // field 19
        const auto policy = number_of((*fields)[38]);  // field 41
        if (!nice || !policy) return std::unexpected(os_error(kErrorInvalidData));
        return class_of(*nice, *policy);
    }

    std::expected<void, OsError> set_priority_class(std::uint32_t) override {
        return std::unexpected(OsError{kNotSupported, "Changing process priorities is not available on this system"});
    }

private:
    std::expected<std::vector<std::string>, OsError> stat_fields() {
        auto text = read_at(dir_.get(), "stat");
        if (!text) return std::unexpected(text.error());
        auto fields = stat_fields_after_name(*text);
        if (!fields || fields->size() < 39) return std::unexpected(os_error(kErrorInvalidData));
        return std::move(*fields);
    }

    Fd dir_;
};

// The name a snapshot row shows: the file name of the running executable, or for a process
// without one (a kernel thread) the command name of its stat line.
std::string entry_name(std::uint32_t pid) {
    std::error_code ec;
    const auto image = std::filesystem::read_symlink(exe_link(pid), ec);
    if (!ec) return image.filename().string();
    const auto text = read_proc_file(pid, "stat");
    if (!text) return {};
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    return text->substr(open + 1, close - open - 1);
}

int pidfd_open(std::uint32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_kill(int pidfd) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
#else
    (void)pidfd;
    errno = ENOSYS;
    return -1;
#endif
}

// Ends the process through its pidfd where the kernel has them (so a reused number is never hit)
// and waits a bounded time for it to be gone; by number only where pidfds do not exist.
bool end_process(std::uint32_t pid, int pidfd) {
    if (pidfd >= 0) {
        if (pidfd_kill(pidfd) != 0) return false;
        pollfd gone{pidfd, POLLIN, 0};
        (void)::poll(&gone, 1, kGoneWaitMs);
        return true;
    }
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

// Ends every process that `wanted` picks, each held by its pidfd from before the test to the end,
// so a number reused in between is never hit. Without pidfds (kernels before 5.3) there is nothing
// to hold the process by, and it goes by number.
template <class Wanted>
std::expected<std::vector<std::uint32_t>, OsError> end_matching(Wanted wanted) {
    auto pids = all_pids();
    if (!pids) return std::unexpected(pids.error());
    std::vector<std::uint32_t> ended;
    for (const std::uint32_t pid : *pids) {
        Fd pidfd(pidfd_open(pid));
        if (pidfd.get() < 0 && errno != ENOSYS) continue;
        if (wanted(pid) && end_process(pid, pidfd.get())) ended.push_back(pid);
    }
    return ended;
}

// The held folder is its descriptor: its path is read back from the descriptor at each use, so a
// folder renamed meanwhile is still the one matched.
class LinuxHeldFolder final : public HeldFolder {
public:
    LinuxHeldFolder(Fd fd, const struct stat& st) : fd_(std::move(fd)), dev_(st.st_dev), ino_(st.st_ino) {}

    std::filesystem::path final_path() const override {
        std::error_code ec;
        auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_.get()), ec);
        return ec ? std::filesystem::path() : path;
    }

    bool is(const std::filesystem::path& path) const override {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    }

    std::expected<std::vector<std::uint32_t>, OsError> end_inside(std::uint32_t) override {
        const std::string folder = final_path().string();
        if (folder.empty() || folder.front() != '/') return std::unexpected(os_error(kErrorPathNotFound));
        const std::string prefix = folder == "/" ? folder : folder + "/";
        return end_matching([&](std::uint32_t pid) {
            if (!linux_host::runs_as_this_user(pid)) return false;
            // The kernel's own path of the executable, every link in it resolved.
            std::error_code ec;
            const auto image = std::filesystem::read_symlink(exe_link(pid), ec);
            return !ec && image.string().starts_with(prefix);
        });
    }

    std::expected<std::optional<std::string>, OsError> other_writer() const override {
        struct stat st{};
        if (::fstat(fd_.get(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
        return posix_other_writer(st.st_uid, st.st_mode);
    }

private:
    Fd fd_;
    dev_t dev_;
    ino_t ino_;
};

class LinuxProcessList final : public ProcessList {
public:
    std::expected<std::vector<ProcessEntry>, OsError> snapshot(std::size_t limit) override {
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) return std::unexpected(os_error_from_errno(errno));
        std::vector<ProcessEntry> out;
        while (const dirent* entry = ::readdir(dir)) {
            if (out.size() >= limit) break;
            if (auto pid = pid_of(entry->d_name)) out.push_back(ProcessEntry{*pid, entry_name(*pid)});
        }
        ::closedir(dir);
        return out;
    }

    std::expected<std::unique_ptr<OpenedProcess>, OsError> open(std::uint32_t pid, bool) override {
        Fd dir(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Windows answers an id that names no process with "The parameter is incorrect".
        if (dir.get() < 0) {
            return std::unexpected(errno == ENOENT ? os_error(kErrorInvalidParameter) : os_error_from_errno(errno));
        }
        return std::make_unique<LinuxOpenedProcess>(std::move(dir));
    }

    std::uint32_t own_pid() const override { return static_cast<std::uint32_t>(::getpid()); }

    std::expected<std::vector<RunningProcess>, OsError> list() override {
        auto pids = all_pids();
        if (!pids) return std::unexpected(pids.error());
        std::vector<RunningProcess> out;
        for (const std::uint32_t pid : *pids) {
            std::error_code ec;
            auto image = std::filesystem::read_symlink(exe_link(pid), ec);
            if (!ec) out.push_back(RunningProcess{pid, std::move(image)});
        }
        return out;
    }

    std::expected<std::vector<std::uint32_t>, OsError> end_leftovers(const std::filesystem::path& image,
                                                                     std::uint32_t) override {
        struct stat want{};
        if (::stat(image.c_str(), &want) != 0) return std::unexpected(os_error_from_errno(errno));
        return end_matching([&](std::uint32_t pid) {
            struct stat seen{};
            if (::stat(exe_link(pid).c_str(), &seen) != 0) return false;
            if (seen.st_dev != want.st_dev || seen.st_ino != want.st_ino) return false;
            if (!linux_host::runs_as_this_user(pid)) return false;
            const auto fields = read_stat(pid);
            return fields && parent_has_ended(*fields);
        });
    }

    std::expected<std::unique_ptr<HeldFolder>, OsError> hold_folder(const std::filesystem::path& folder) override {
        // O_PATH | O_NOFOLLOW opens a link as itself, which is then refused: never what it names.
        Fd fd(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(os_error_from_errno(errno));
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
        if (S_ISLNK(st.st_mode)) return std::unexpected(linked_path_error(folder.string()));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(not_plain_file_error(folder.string()));
        return std::make_unique<LinuxHeldFolder>(std::move(fd), st);
    }
};

}  // namespace

std::unique_ptr<ProcessList> default_process_list() { return std::make_unique<LinuxProcessList>(); }

}  // namespace od::platform
