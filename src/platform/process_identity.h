#pragma once
// Processes by id, held open so that an answer describes one run of a program even when the
// system gives its id to another process later: the run's creation and exit times and the
// executable's full image path. The network monitor files traffic under these answers.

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
};

class ProcessIdentitySource {
public:
    virtual ~ProcessIdentitySource() = default;
    // Opens the process for limited query (Windows: PROCESS_QUERY_LIMITED_INFORMATION).
    virtual std::expected<std::unique_ptr<IdentityHandle>, OsError> open(std::uint32_t pid) = 0;
};

// Windows: OpenProcess, GetProcessTimes, QueryFullProcessImageNameW. Linux: a pidfd as the
// handle, the executable link and start time from procfs.
std::shared_ptr<ProcessIdentitySource> default_process_identity_source();

// Seconds between 1 January 1601 and 1 January 1970.
inline constexpr std::uint64_t kFiletimeUnixOffsetSeconds = 11'644'473'600ULL;

}  // namespace od::platform
