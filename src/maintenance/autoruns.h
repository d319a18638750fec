#pragma once
// Start-up entries (autoruns): the Run-type registry values of both hives and views, the values
// this program parked when the user switched them off, and the files of the two Startup folders.
// The scan lists them with their executable, publisher and start-up cost; the actions park and
// restore them, or delete them after a registry export (files go to the Recycle Bin).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "maintenance/measurement.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "records/record.h"

namespace od::maintenance {

inline constexpr std::string_view kAutorunsLogTarget = "orvanesuite::autoruns";
// Appended to a start-up folder file's name to switch it off.
inline constexpr std::string_view kDisabledSuffix = ".orvane-disabled";

struct AutorunEntry {
    std::string id;
    std::string origin;
    std::string kind;
    std::string origin_path;
    std::string hive;
    std::string name;
    std::string command;
    std::string exe_path;
    std::string publisher;
    bool exists = false;
    std::optional<std::uint64_t> startup_duration_ms;
    std::optional<std::uint64_t> startup_delay_ms;
    std::optional<std::string> startup_measured_at;
    std::optional<std::uint64_t> startup_cpu_ms;
    std::optional<std::uint64_t> startup_cpu_window_ms;
    std::optional<std::string> startup_cpu_measured_at;
    std::optional<std::uint64_t> startup_disk_bytes;
    std::optional<Measurement> startup_measurement;
    std::optional<std::string> startup_measurement_error;
    std::string status;
    friend bool operator==(const AutorunEntry&, const AutorunEntry&) = default;
};

constexpr auto describe(od::json::tag<AutorunEntry>) {
    using od::json::field;
    using E = AutorunEntry;
    return od::json::record<E>(
        "AutorunEntry", field("id", &E::id), field("origin", &E::origin), field("kind", &E::kind),
        field("originPath", &E::origin_path), field("hive", &E::hive), field("name", &E::name),
        field("command", &E::command), field("exePath", &E::exe_path), field("publisher", &E::publisher).with_default(),
        field("exists", &E::exists), field("startupDurationMs", &E::startup_duration_ms).with_default(),
        field("startupDelayMs", &E::startup_delay_ms).with_default(),
        field("startupMeasuredAt", &E::startup_measured_at).with_default(),
        field("startupCpuMs", &E::startup_cpu_ms).with_default(),
        field("startupCpuWindowMs", &E::startup_cpu_window_ms).with_default(),
        field("startupCpuMeasuredAt", &E::startup_cpu_measured_at).with_default(),
        field("startupDiskBytes", &E::startup_disk_bytes).with_default(),
        field("startupMeasurement", &E::startup_measurement).with_default(),
        field("startupMeasurementError", &E::startup_measurement_error).with_default(), field("status", &E::status));
}

// The answer of one action script run.
struct AutorunActionResult {
    bool ok = false;
    std::string error;
    friend bool operator==(const AutorunActionResult&, const AutorunActionResult&) = default;
};

constexpr auto describe(od::json::tag<AutorunActionResult>) {
    using od::json::field;
    return od::json::record<AutorunActionResult>("AutorunActionResult", field("ok", &AutorunActionResult::ok),
                                                 field("error", &AutorunActionResult::error).with_default());
}

// The request file of one action script run: a registry move, or a folder rename.
struct RegistryAction {
    bool enable = false;
    std::string hive;
    std::string name;
    std::string origin_path;
    std::string store_path;
};
struct FolderAction {
    bool enable = false;
    std::string path;
};
struct AutorunAction {
    std::variant<RegistryAction, FolderAction> action;
};
// Compact JSON with the keys in byte order.
std::string autorun_action_json(const AutorunAction& action);

// ---- Origins ----------------------------------------------------------------------------------

struct AutorunOrigin {
    std::string_view label;  // "HKCU\Run"
    std::string_view hive;   // "HKLM", "HKCU"; empty for the Startup folders
    std::string_view key;    // the live key below the hive; empty for the Startup folders
};

// The twelve registry origins in scan order, then the two Startup folders.
const std::vector<AutorunOrigin>& autorun_origins();

// The label with every backslash and blank turned into "_": "HKCU\Run" gives HKCU_Run.
std::string autorun_origin_id(std::string_view label);

// "<hive>\SOFTWARE\Orvane\Autoruns\<origin id>": where a value of that origin is parked.
std::string autorun_store_path(std::string_view hive, std::string_view origin);

// ---- Context ----------------------------------------------------------------------------------

// Makes the fresh private folder of one script run (platform::PrivateDir::create): the script,
// its request and its result live there and go with it.
using PrivateDirMaker = std::function<std::expected<platform::PrivateDir, platform::OsError>(std::string_view stem)>;

struct AutorunsContext {
    platform::ProcessRunner& runner;
    const platform::Environment& environment;
    const platform::Folders& folders;
    platform::RecycleBin& recycle_bin;
    const platform::FileMetadataSource& files;
    PrivateDirMaker private_dir;
    std::function<std::chrono::system_clock::time_point()> now;
    // The collector refresh after a scan; empty: none.
    std::function<std::expected<void, std::string>(const std::vector<AutorunEntry>&)> refresh_collector;
};

// ---- The scan ---------------------------------------------------------------------------------

// The enumeration script with the diagnostics functions joined in at their marker line.
std::string autoruns_scan_script();
// The marker line of the enumeration script.
inline constexpr std::string_view kDiagnosticsMarker = "__ORVANE_STARTUP_DIAGNOSTICS__";

// Runs the enumeration script and reads its list; "autorun scan failed to run: <why>" (it could
// not be started, or "the script exited with code <n>: <its error output>") or "could not parse
// autorun list: <reason>". After a good read the collector is refreshed.
std::expected<std::vector<AutorunEntry>, std::string> scan_autoruns(const AutorunsContext& context);

// The list from the scan's results text (only white space after the array).
std::expected<std::vector<AutorunEntry>, std::string> parse_autorun_entries(std::string_view text);

// ---- The actions --------------------------------------------------------------------------------

inline constexpr std::string_view kUnknownLocationText = "This start-up entry is not in a known start-up location";

// The action script that moves a value or renames a file.
std::string_view autorun_action_script();

// Runs one action through the action script.
std::expected<void, std::string> run_autorun_action(const AutorunsContext& context, const AutorunAction& action);

// Whether the entry names a place that the scan lists: a registry entry one of the twelve
// origins with its own hive and live key; a folder entry a file directly in one of the two
// Startup folders with an extension the scan takes.
bool entry_location_known(const AutorunsContext& context, const AutorunEntry& entry);

// Parks (enable false) or restores (enable true) the entry.
std::expected<void, std::string> set_autorun_state(const AutorunsContext& context, const AutorunEntry& entry,
                                                   bool enable);

using DeleteResult = std::pair<std::vector<std::string>, std::vector<std::string>>;

// Deletes the entries: registry values after an export into a new backup folder, files through
// the Recycle Bin. [deleted, failed]; never fails as a whole.
DeleteResult delete_autoruns(const AutorunsContext& context, const std::vector<AutorunEntry>& entries);

}  // namespace od::maintenance
