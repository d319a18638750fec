#pragma once
// The start-up CPU collector: a per-user scheduled task that runs collector.ps1 at each sign-in
// and records how much processor time each watched start-up executable used in the first 120
// seconds. This module writes the collector's folder (settings, watch list, script, status),
// runs the setup script that registers or removes the task, and reports the collector's state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "maintenance/collector_task.h"
#include "maintenance/autoruns.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "records/record.h"

namespace od::maintenance {

inline constexpr std::string_view kCollectorMutexPrefix = "Local\\OrvaneStartupCpu-";
inline constexpr std::string_view kCollectorFolderName = "startup-cpu";

struct CollectorStatus {
    bool enabled = false;
    bool ready = false;
    std::optional<std::string> error;
    friend bool operator==(const CollectorStatus&, const CollectorStatus&) = default;
};

constexpr auto describe(od::json::tag<CollectorStatus>) {
    using od::json::field;
    return od::json::record<CollectorStatus>("Status", field("enabled", &CollectorStatus::enabled),
                                             field("ready", &CollectorStatus::ready),
                                             field("error", &CollectorStatus::error));
}

struct CollectorSettings {
    bool enabled = true;
    std::string host_executable;
};

constexpr auto describe(od::json::tag<CollectorSettings>) {
    using od::json::field;
    return od::json::record<CollectorSettings>("CollectorSettings", field("enabled", &CollectorSettings::enabled),
                                               field("hostExecutable", &CollectorSettings::host_executable));
}

struct CollectorEntry {
    std::string identity;
    std::string path;
    std::string write_ticks;
    friend bool operator==(const CollectorEntry&, const CollectorEntry&) = default;
};

constexpr auto describe(od::json::tag<CollectorEntry>) {
    using od::json::field;
    return od::json::record<CollectorEntry>("CollectorEntry", field("identity", &CollectorEntry::identity),
                                            field("path", &CollectorEntry::path),
                                            field("writeTicks", &CollectorEntry::write_ticks));
}

struct CollectorContext {
    platform::ProcessRunner& runner;
    const platform::Environment& environment;
    const platform::FileMetadataSource& files;
    PrivateDirMaker private_dir;
    // The running program's file (platform::current_exe_path).
    std::function<std::expected<std::filesystem::path, platform::OsError>()> exe_path;
};

// The collector lock: held for the whole of a set call, whoever calls.
using CollectorLock = PoisonMutex<>;

// <LOCALAPPDATA>\OrvaneZuzud\startup-cpu, or "Local application data is unavailable" when the
// variable is unset, empty or not an absolute path.
std::expected<std::filesystem::path, std::string> collector_root(const platform::Environment& environment);

// Leaves the file alone when it already holds exactly these bytes; otherwise replaces them, once
// neither the file nor a folder up to `below` (the local app data folder) is a link. The error is
// the write's display text.
std::expected<void, std::string> write_if_changed(const std::filesystem::path& path, std::string_view bytes,
                                                  const std::filesystem::path& below);

// A last write time as a Windows file time in decimal (100 ns since 1601-01-01 UTC); "" before 1970.
std::string windows_file_time_text(std::int64_t seconds, std::uint32_t nanoseconds);

// The watch list: the first 512 entries that exist, are "enabled" and name an executable.
std::vector<CollectorEntry> collector_entry_items(const platform::FileMetadataSource& files,
                                                  const std::vector<AutorunEntry>& entries);

// The built-in scripts (ASCII, LF line ends, a final LF).
std::string_view collector_script();
std::string_view collector_setup_script();

// Writes the collector's files and runs the setup script under the lock. `entries` given: the
// watch list is rewritten; `enabled` absent: the stored flag is kept (on when there is none).
std::expected<CollectorStatus, std::string> set_startup_collection_enabled(
    CollectorLock& lock, const CollectorContext& context, const std::optional<std::vector<AutorunEntry>>& entries,
    std::optional<bool> enabled);

// The state from status.json and collector-error.txt; never fails.
CollectorStatus get_startup_collection_status(const platform::Environment& environment);

}  // namespace od::maintenance
