#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/proc_files.h"
#include "platform/linux/unique_fd.h"
#include "platform/process_identity.h"

namespace od::platform {
namespace {

std::uint64_t filetime_now() {
    const auto since_1970 =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return static_cast<std::uint64_t>(since_1970 / 100) + kFiletimeUnixOffsetSeconds * 10'000'000ULL;
}

std::expected<std::uint64_t, OsError> boot_time_seconds() {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("btime ", 0) == 0) return std::stoull(line.substr(6));
    }
    return std::unexpected(os_error(kErrorFileNotFound));
}

// Field 22 of <pid>/stat: the start time in clock ticks after boot. The command name (field 2)
// may hold spaces and parentheses, so counting starts after its last ")".
std::expected<std::uint64_t, OsError> start_ticks(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (!in.good() && text.empty()) return std::unexpected(os_error(kErrorInvalidParameter));
    if (close == std::string::npos) return std::unexpected(os_error(kErrorInvalidData));
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) return std::stoull(field);
    }
    return std::unexpected(os_error(kErrorInvalidData));
}

class PidfdHandle final : public IdentityHandle {
public:
    PidfdHandle(UniqueFd fd, std::uint64_t created, std::string path, bool this_user)
        : fd_(std::move(fd)), created_(created), path_(std::move(path)), this_user_(this_user) {}

    std::expected<ProcessTimes, OsError> times() override {
        if (exited_ == 0) {
            pollfd p{fd_.get(), POLLIN, 0};
            // A pidfd becomes readable once its process has ended; the moment it is first seen
            // so stands in for the exit time, which Linux keeps nowhere.
            if (::poll(&p, 1, 0) > 0) {
                exited_ = filetime_now();
                // Nothing more can change for an ended process: its descriptor goes back now,
                // so cached ended runs do not pile up against the descriptor limit.
                fd_.reset();
            }
        }
        return ProcessTimes{created_, exited_};
    }
    std::expected<std::string, OsError> image_path() override { return path_; }
    std::expected<bool, OsError> runs_as_this_user() override { return this_user_; }

private:
    UniqueFd fd_;
    std::uint64_t created_;
    std::string path_;
    bool this_user_;
    std::uint64_t exited_ = 0;
};

class PidfdIdentitySource final : public ProcessIdentitySource {
public:
    std::expected<std::unique_ptr<IdentityHandle>, OsError> open(std::uint32_t pid) override {
        const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
        if (fd < 0) return std::unexpected(os_error_from_errno(errno));
        UniqueFd handle(static_cast<int>(fd));
        // Read after the pidfd holds the process: if the id was reused in between, the pidfd
        // refers to the new process and so do these readings; the check below catches an end.
        char target[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) {
            return std::unexpected(n < 0 ? os_error_from_errno(errno) : os_error(kErrorInvalidData));
        }
        const auto ticks = start_ticks(pid);
        if (!ticks) return std::unexpected(ticks.error());
        const auto boot = boot_time_seconds();
        if (!boot) return std::unexpected(boot.error());
        const bool this_user = linux_host::runs_as_this_user(pid);
        pollfd p{handle.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) return std::unexpected(os_error(kErrorInvalidParameter));
        const long hz = ::sysconf(_SC_CLK_TCK);
        const std::uint64_t per_tick = hz > 0 ? 10'000'000ULL / static_cast<std::uint64_t>(hz) : 100'000ULL;
        const std::uint64_t created = (*boot + kFiletimeUnixOffsetSeconds) * 10'000'000ULL + *ticks * per_tick;
        return std::make_unique<PidfdHandle>(std::move(handle), created,
                                             std::string(target, static_cast<std::size_t>(n)), this_user);
    }
};

}  // namespace

std::shared_ptr<ProcessIdentitySource> default_process_identity_source() {
    return std::make_shared<PidfdIdentitySource>();
}

}  // namespace od::platform
