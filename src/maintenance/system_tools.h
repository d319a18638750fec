#pragma once
// Maintenance tools: the cleanup estimate and the smart cleanup, the drive analysis and
// optimisation, the repair tools with live output, the registry cleaner and the scheduled-task
// switches. Everything runs through the system's own tools (PowerShell, defrag, DISM, sfc,
// schtasks, perfmon), started by the process runner that is handed in.
//
//   get_cleanup_sizes {}                                   job; {category: size text}
//   run_smart_cleanup {options}                            job; a one-line text
//   get_drive_fragmentation {driveLetter}                  job; a float (3.0)
//   optimize_drive {driveLetter, isSsd}                    job; a text
//   run_maintenance {tool}                                 job; a text, events while it runs
//   run_registry_cleaner {}                                job; finding lines
//   fix_registry_issues {entries}                          job; how many were fixed (lines of the
//                                                          last scan only)
//   get_scheduled_tasks {}                                 job; [name, path, state] rows
//   set_scheduled_task_status {taskName, taskPath, enabled} job; null
//
// Every body is one blocking job: a repair run or an optimisation can take an hour, and the
// fixed task pool must stay free for the pages' other calls meanwhile.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/cleanup_backend.h"
#include "platform/process.h"
#include "records/record.h"

namespace od::maintenance {

inline constexpr std::string_view kSystemToolsLog = "orvanesuite::system_tools";

// How long the disk check's scheduling script may run: it only edits one registry value, but
// PowerShell's start on a busy machine can take minutes. DISM and sfc are not bounded: a repair
// can rightly run for an hour, and its lines show the user that it is alive.
inline constexpr std::chrono::milliseconds kDiskCheckScheduleTimeLimit{300'000};

// ---- Cleanup -----------------------------------------------------------------------------------

// The option ids in the order the page lists them.
std::span<const CleanupOption> cleanup_options();
const CleanupOption* find_cleanup_option(std::string_view id);

// The steps of the chosen options in the order given: unknown ids skipped, repeated ids repeated.
std::vector<const CleanupStep*> cleanup_steps_for(std::span<const std::string> options);
// The steps' scripts joined with "; ".
std::string join_cleanup_script(std::span<const CleanupStep* const> steps);

// The script that measures every category and prints one JSON object.
extern const std::string_view kCleanupSizesScript;

// The size report's output as the page's map: string members only, nothing for a value that is
// not an object; output that is not one JSON value is "JSON parse error: <message> | raw: <the
// output's first 200 bytes, whole characters only>".
std::expected<std::map<std::string, std::string>, std::string> read_cleanup_sizes(std::string_view output);

std::expected<std::map<std::string, std::string>, std::string> get_cleanup_sizes(CleanupBackend& backend);
std::expected<std::string, std::string> run_smart_cleanup(CleanupBackend& backend,
                                                          std::span<const std::string> options);

// ---- Drives ------------------------------------------------------------------------------------

inline constexpr std::string_view kDriveLetterRefusal = "Enter a drive letter such as C";

// The letter of "C", "c:" and the like; nothing for anything else.
std::optional<char> drive_letter_of(std::string_view text);

// The analysis script for a drive-letter text (quoted, colons stripped inside the script).
std::string defrag_analysis_script(std::string_view drive_letter);
// The whole-number percentage that the script printed; 0 when it does not read as a number.
double read_fragmentation(std::string_view output);
// The blocking body of get_drive_fragmentation.
std::expected<double, std::string> analyze_drive_fragmentation(platform::ProcessRunner& runner,
                                                               std::string_view drive_letter);

std::string optimize_drive_command(std::string_view drive_letter, bool is_ssd);
std::expected<std::string, std::string> optimize_drive(platform::ProcessRunner& runner, std::string_view drive_letter,
                                                       bool is_ssd);

// ---- Repair tools ------------------------------------------------------------------------------

extern const std::string_view kDismScript;
extern const std::string_view kSfcScript;
extern const std::string_view kChkdskScript;

// The percentage in a tool's output line, when it holds one between 0 and 100.
std::optional<double> parse_progress_percent(std::string_view line);

// Receives each event: its name and its JSON payload. Errors of the emission are the sink's own.
using EventSink = std::function<void(std::string_view event, const std::string& payload_json)>;

std::expected<std::string, std::string> run_maintenance(platform::ProcessRunner& runner, std::string_view tool,
                                                        const EventSink& emit);

// ---- Registry cleaner --------------------------------------------------------------------------

// One finding of the scan as the script writes it: one JSON object a line, so that no name a
// program of the user can write (a Run value, an Uninstall subkey) can make another field or
// another finding. `place` is the scanned key; `name` is the subkey or, with `value`, the value
// of it that is broken, exactly as the registry holds it.
struct RegistryFinding {
    std::string category;
    std::string hive;  // "HKCU" or "HKLM"
    std::string place;
    std::string name;
    bool value = false;
    // False when the name holds a NUL or an unpaired surrogate: it cannot reach the page and come
    // back as itself, so the fix would look up some other name.
    bool exact = true;
    friend bool operator==(const RegistryFinding&, const RegistryFinding&) = default;
};
constexpr auto describe(od::json::tag<RegistryFinding>) {
    using od::json::field;
    return od::json::record<RegistryFinding>(
        "RegistryFinding", field("category", &RegistryFinding::category), field("hive", &RegistryFinding::hive),
        field("place", &RegistryFinding::place), field("name", &RegistryFinding::name),
        field("value", &RegistryFinding::value), field("exact", &RegistryFinding::exact).with_default());
}

// The tests of the scanned places, which the scan and the fix both begin with.
extern const std::string_view kRegistryChecks;
extern const std::string_view kRegistryScanScript;

// The scan's findings: a leading byte-order mark dropped, one object a line; a line that is not
// a finding of one of the scanned places, in that place's category, is left out.
std::vector<RegistryFinding> read_registry_findings(std::string_view output);
// The page's line of a finding: "category|hive|place\name" or "category|hive|place::name". The
// page shows it and sends it back; the fix only compares it, whole, with the last scan's lines.
std::string finding_line(const RegistryFinding& finding);

inline constexpr std::string_view kNotFromLastScan = "This entry is not one the last registry scan found; scan again";
inline constexpr std::string_view kNameNotExact =
    "This entry's name holds a character that cannot be passed on exactly (a NUL or an unpaired surrogate), "
    "so it was not changed; remove it with the Registry Editor if it must go";

// The findings of the last scan of this process, the only entries a fix acts on.
class RegistryScanMemory {
public:
    void remember(std::vector<RegistryFinding> findings);
    // The finding whose line is exactly `line`; none when the last scan had none (or two).
    std::optional<RegistryFinding> find(std::string_view line) const;

private:
    mutable std::mutex mutex_;
    std::vector<RegistryFinding> findings_;
};

std::expected<std::vector<std::string>, std::string> run_registry_cleaner(platform::ProcessRunner& runner,
                                                                          RegistryScanMemory& memory);

// The fix of one finding: the place's test is run again on the entry, which is deleted only
// while still broken; prints "OK" after a deletion, "SKIP" when the entry is gone, "HEALTHY"
// when it no longer points to a missing file.
std::string registry_fix_script(const RegistryFinding& finding);

// Refused as a whole, before anything runs, when an entry is not a line of the last scan or its
// name is not exact.
std::expected<std::uint32_t, std::string> fix_registry_issues(platform::ProcessRunner& runner,
                                                              const RegistryScanMemory& memory,
                                                              std::span<const std::string> entries);

// ---- Scheduled tasks ---------------------------------------------------------------------------

struct Task {
    std::string name;
    std::string path;
    std::string state;
    friend bool operator==(const Task&, const Task&) = default;
};
constexpr auto describe(od::json::tag<Task>) {
    using od::json::field;
    return od::json::record<Task>("Task", field("name", &Task::name), field("path", &Task::path),
                                  field("state", &Task::state));
}

extern const std::string_view kTaskListScript;

std::expected<std::vector<Task>, std::string> read_task_list(std::string_view output);
std::expected<std::vector<Task>, std::string> list_scheduled_tasks(platform::ProcessRunner& runner);
// The reply rows [name, path, state].
std::expected<std::vector<std::vector<std::string>>, std::string> get_scheduled_tasks(platform::ProcessRunner& runner);

// "\Folder\" + "Name" -> "\Folder\Name"; the root and an empty path give "\Name".
std::string full_task_name(std::string_view task_path, std::string_view task_name);
// The refusal of a switch before anything runs, if any.
std::optional<std::string> task_switch_refusal(std::string_view task_name, std::string_view task_path);
std::expected<void, std::string> set_scheduled_task_status(platform::ProcessRunner& runner, std::string_view task_name,
                                                           std::string_view task_path, bool enabled);

// ---- Services ----------------------------------------------------------------------------------

struct SystemToolsServices {
    std::shared_ptr<platform::ProcessRunner> processes;
    std::shared_ptr<CleanupBackend> cleanup;
    std::shared_ptr<RegistryScanMemory> registry_scans = std::make_shared<RegistryScanMemory>();
};

// The runner of the system's tools and this system's cleanup (the PowerShell one on Windows, the
// stand-in tree on Linux).
SystemToolsServices system_tools_services();

}  // namespace od::maintenance
