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

// Real and effective user ids from the "Uid:" line of /proc/<pid>/status.
bool runs_as_this_user(std::uint32_t pid) {
    const auto text = read_proc_file(pid, "status");
    if (!text) return false;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream ids(line.substr(4));
        ::uid_t real = 0, effective = 0;
        if (!(ids >> real >> effective)) return false;
        return real == ::getuid() && effective == ::geteuid();
    }
    return false;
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

class LinuxProcessList final : public ProcessList {
public:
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
        auto pids = all_pids();
        if (!pids) return std::unexpected(pids.error());

        std::vector<std::uint32_t> ended;
        for (const std::uint32_t pid : *pids) {
            Fd pidfd(pidfd_open(pid));
            // Without pidfds (kernels before 5.3) there is nothing to hold the process by.
            if (pidfd.get() < 0 && errno != ENOSYS) continue;
            struct stat seen{};
            if (::stat(exe_link(pid).c_str(), &seen) != 0) continue;
            if (seen.st_dev != want.st_dev || seen.st_ino != want.st_ino) continue;
            if (!runs_as_this_user(pid)) continue;
            const auto fields = read_stat(pid);
            if (!fields || !parent_has_ended(*fields)) continue;
            if (pidfd.get() >= 0) {
                if (pidfd_kill(pidfd.get()) != 0) continue;
                pollfd gone{pidfd.get(), POLLIN, 0};
                (void)::poll(&gone, 1, kGoneWaitMs);
            } else if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
                continue;
            }
            ended.push_back(pid);
        }
        return ended;
    }
};

}  // namespace

std::unique_ptr<ProcessList> default_process_list() { return std::make_unique<LinuxProcessList>(); }

}  // namespace od::platform
