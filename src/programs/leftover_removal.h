#pragma once
// What an uninstalled program left behind: the scan (registry keys and values, scheduled tasks
// and services through the script orvane_leftover_scan, files and folders through the walk of
// leftover_walk.h), the selection memory that lets a deletion take only what a recent scan
// found, the backed-up deletion, and the forced removal of a program whose uninstaller is broken.
//
//   scan_leftovers     {request}                  LeftoverScanResult
//   delete_leftovers   {items, installLocation}   LeftoverDeleteResult
//   get_folder_size    {path}                     bytes, 0 for anything refused
//   force_remove_program {request}                ForceRemoveResult
//
// Every removal can be undone: before anything goes, a new backup folder under the local backup
// root receives manifest.json (created, request, items); each registry key (for a value, its
// key) and each service key is exported and each task saved as XML before it is deleted, and
// files and folders go to the Recycle Bin. Nothing protected (leftover_walk.h) is ever removed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "platform/files.h"
#include "platform/process_list.h"
#include "programs/leftover_walk.h"
#include "programs/leftovers.h"
#include "programs/managed_uninstaller.h"

namespace od::programs {

struct LeftoverScanResult {
    std::vector<LeftoverItem> items;
    std::uint64_t scanMs = 0;
    std::vector<std::string> warnings;
    bool partial = false;
};

struct LeftoverDeleteResult {
    std::vector<std::string> deleted;
    std::vector<std::string> failed;
    std::string backupDir;
};

struct ForceRemoveResult {
    std::uint32_t killedProcesses = 0;
    std::vector<std::string> deleted;
    std::vector<std::string> failed;
    std::string backupDir;
    std::vector<LeftoverItem> remaining;
};

inline constexpr std::string_view kScanWhileUninstalling =
    "An uninstaller is still running; wait for completion before analyzing leftovers";
inline constexpr std::string_view kDeleteWhileUninstalling =
    "An uninstaller is still running; no leftovers were deleted";
inline constexpr std::string_view kNameRequired = "app name is required";
inline constexpr std::string_view kScriptStopped =
    "Registry and task scan stopped, timed out, or could not complete; no complete result is available";
inline constexpr std::string_view kScriptFailed = "Registry and task scan could not complete";
inline constexpr std::string_view kPendingRemoval =
    "Windows has not finished removing this program; restart, then scan again";
inline constexpr std::string_view kStillRegistered = "This program is still registered; uninstall it first";
inline constexpr std::string_view kForceRegistrationChanged = "Program registration changed; refresh before removing";
inline constexpr std::string_view kScanStateUnavailable = "Scan state unavailable";
inline constexpr std::string_view kSelectionExpired = "Leftover selection expired or changed; scan again";
inline constexpr std::string_view kSelectionMixed = "Selections belong to different programs; scan one program again";
inline constexpr std::string_view kManifestFailed = "Backup manifest could not be written: ";

// "2026-12-17T19:00:00Z": when a backup was made, as its manifest says.
std::string utc_timestamp(std::chrono::system_clock::time_point now);

// JSON forms (the descriptions live in leftover_removal.cpp).
std::string leftover_scan_result_json(const LeftoverScanResult& result);
std::string leftover_delete_result_json(const LeftoverDeleteResult& result);
std::string force_remove_result_json(const ForceRemoveResult& result);
// The script's results file: {"items": [...]}.
std::expected<std::vector<LeftoverItem>, std::string> read_registry_scan_payload(std::string_view text);
// The manifest written into a leftover backup folder, pretty, items as value trees.
std::string leftover_manifest_json(std::string_view created, std::string_view install_location,
                                   std::string_view program_key, const std::vector<LeftoverItem>& items);

// ---- Selection memory ------------------------------------------------------------------------

inline constexpr std::chrono::seconds kSelectionLifetime{1800};
inline constexpr std::size_t kSelectionLimit = 20'000;

class LeftoverSelection {
public:
    explicit LeftoverSelection(const platform::Clock& clock) : clock_(clock) {}

    struct Picked {
        std::vector<LeftoverItem> items;
        std::string programKey;
    };

    // Enters a successful scan's items under the request's install location.
    std::expected<void, std::string> remember(const LeftoverScanRequest& request,
                                              const std::vector<LeftoverItem>& items);
    // The remembered copies of the requested items, all from one program's scans.
    std::expected<Picked, std::string> pick(const std::vector<LeftoverItem>& requested,
                                            std::string_view install_location);
    std::size_t size();

private:
    struct Entry {
        LeftoverItem item;
        std::string programKey;
        platform::Clock::Monotonic entered{};
    };
    const platform::Clock& clock_;
    PoisonMutex<std::map<std::string, Entry>> entries_;
};

// "<install location>|<kind>|<path>|<value>", everything but the kind in full Unicode lower case,
// so that two spellings of one registry path or file are one item.
std::string selection_identity(std::string_view install_location, const LeftoverItem& item);

// ---- Scan, deletion, forced removal ----------------------------------------------------------

struct LeftoverTiming {
    std::chrono::milliseconds script{std::chrono::seconds(45)};
    std::chrono::milliseconds deep_script{std::chrono::seconds(120)};
};

// What the leftover work needs beyond program management's own facilities.
struct LeftoverContext {
    const ProgramsContext& programs;
    platform::Folders& folders;
    platform::RecycleBin& bin;
    platform::ProcessList& process_list;
    // This program's install, data and backup folders, never candidates.
    std::vector<std::string> own_folders;
    LeftoverTiming timing{};
};

// The script's least form: registry keys and values, tasks and services named like the program
// (weak) or whose data names the install folder or a GUID (strong).
std::string_view leftover_scan_script();

std::expected<LeftoverScanResult, std::string> scan_leftovers(const LeftoverContext& context, UninstallState& state,
                                                              const LeftoverScanRequest& request);

struct DeleteScope {
    std::string install_location;
    // The program whose scans the items came from; a deletion refuses while it is registered.
    // None for the forced removal.
    std::optional<std::string> registered_key;
    // The program itself, whose folders are not "another program's".
    std::string own_key;
};

std::expected<LeftoverDeleteResult, std::string> delete_leftovers(const LeftoverContext& context, UninstallState& state,
                                                                  const std::vector<LeftoverItem>& items,
                                                                  const DeleteScope& scope);

std::expected<ForceRemoveResult, std::string> kill_processes_in_folder(const LeftoverContext& context,
                                                                       UninstallState& state,
                                                                       const LeftoverScanRequest& request);

// ---- Commands --------------------------------------------------------------------------------

struct LeftoverServices {
    std::shared_ptr<ProgramsServices> programs;
    std::unique_ptr<platform::Folders> folders;
    std::unique_ptr<platform::RecycleBin> bin;
    std::unique_ptr<platform::ProcessList> process_list;
    std::vector<std::string> own_folders;
    LeftoverTiming timing{};
    std::shared_ptr<LeftoverSelection> selection;
};

// This program's own folders: where it runs from, its data folders and the backup root.
std::vector<std::string> own_program_folders(const platform::Folders& folders);

}  // namespace od::programs
