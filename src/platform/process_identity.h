#pragma once
// Processes by id, held open so that an answer describes one run of a program even when the
// system gives its id to another process later: the run's creation and exit times, the
// executable's full image path and whether it runs as this program's user. The network monitor
// files traffic under these answers, and applies the user's stored rules only to the user's own
// processes.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/error.h"

namespace od::platform {

// FILETIME values: 100-nanosecond intervals since 1 January 1601 (UTC).
struct ProcessTimes {
    std::uint64_t created = 0;
    std::uint64_t exited = 0;  // 0 while the process runs
    friend bool operator==(const ProcessTimes&, const ProcessTimes&) = default;
};

// One process kept open; closed when the object goes.
class IdentityHandle {
public:
    virtual ~IdentityHandle() = default;
    virtual std::expected<ProcessTimes, OsError> times() = 0;
    // The full image path in the Win32 form, as UTF-8 (invalid UTF-16 becomes U+FFFD).
    virtual std::expected<std::string, OsError> image_path() = 0;
    // Whether the process runs as the account this program runs as, the signed-in user's
    // (Windows: its token's user SID; Linux: its real and effective user ids, read when it was
    // opened). An error when the owner cannot be read, as for a protected process.
    virtual std::expected<bool, OsError> runs_as_this_user() = 0;
};

class ProcessIdentitySource {
public:
    virtual ~ProcessIdentitySource() = default;
    // Opens the process for limited query (Windows: PROCESS_QUERY_LIMITED_INFORMATION).
    virtual std::expected<std::unique_ptr<IdentityHandle>, OsError> open(std::uint32_t pid) = 0;
};

// Windows: OpenProcess, GetProcessTimes, QueryFullProcessImageNameW, the process token's user.
// Linux: a pidfd as the handle, the executable link, start time and user ids from procfs.
std::shared_ptr<ProcessIdentitySource> default_process_identity_source();

// Seconds between 1 January 1601 and 1 January 1970.
inline constexpr std::uint64_t kFiletimeUnixOffsetSeconds = 11'644'473'600ULL;

}  // namespace od::platform
