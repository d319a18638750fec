#pragma once
// Updates of installed software through the system's package manager, package by package.
//
//   software_updates_scan  {}              the SoftwareSnapshot, kept under a new scanId
//   software_updates_apply {scanId, ids}   one UpdateResult per distinct id, in the order given
//
// One embedded PowerShell script does both, reading what to do from a request file in its private
// folder and writing its answer to a result file. The script runs elevated, so the package
// manager and its PowerShell module are loaded only from machine-wide places (the App Installer
// package folder under Program Files\WindowsApps, the all-users module folder under Program
// Files), never through PATH or the user's own folders. Package ids come only from the kept
// snapshot and reach the package manager as a separate exact-id argument.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "programs/leftovers.h"

namespace od::programs {

struct SoftwarePackage {
    std::string id;
    std::string name;
    std::string installedVersion;
    std::optional<std::string> availableVersion;
    std::string source;
    bool canUpdate = false;
    friend bool operator==(const SoftwarePackage&, const SoftwarePackage&) = default;
};

struct SoftwareSnapshot {
    bool ready = false;
    std::string code;
    std::string provider;
    std::vector<SoftwarePackage> packages;
    std::uint64_t skipped = 0;
    std::optional<std::string> warning;
    std::optional<std::string> scanId;
    friend bool operator==(const SoftwareSnapshot&, const SoftwareSnapshot&) = default;
};

struct UpdateResult {
    std::string id;
    std::string name;
    std::string status;  // updated, reboot_required, unverified, changed, failed, not_attempted
    std::string beforeVersion;
    std::optional<std::string> afterVersion;
    std::string targetVersion;
    std::optional<std::int64_t> exitCode;
    std::optional<std::string> detail;
    friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

std::expected<SoftwareSnapshot, std::string> read_software_snapshot(std::string_view text);
std::string software_snapshot_json(const SoftwareSnapshot& snapshot);
std::expected<UpdateResult, std::string> read_update_result(std::string_view text);
std::string update_results_json(const std::vector<UpdateResult>& results);
// {"mode":"update","package":{...}} with the package's keys in byte order.
std::string update_request_json(const SoftwarePackage& package);

inline constexpr std::string_view kUpdateListStale = "The update list is out of date; scan again";
inline constexpr std::string_view kNoLongerEligible = "A selected program is no longer eligible for an update";
inline constexpr std::chrono::minutes kSnapshotLifetime{30};

std::string_view software_updates_script();

// The latest snapshot with its scanId, for 30 minutes.
class UpdateSnapshots {
public:
    explicit UpdateSnapshots(platform::Clock& clock) : clock_(clock) {}
    // Gives the snapshot its new scanId and keeps it in place of the previous one.
    std::expected<SoftwareSnapshot, std::string> keep(SoftwareSnapshot snapshot, std::string scan_id);
    // The kept snapshot when the id is its own and it is younger than 30 minutes.
    std::expected<SoftwareSnapshot, std::string> current(std::string_view scan_id);

private:
    struct Kept {
        SoftwareSnapshot snapshot;
        platform::Clock::Monotonic at{};
    };
    platform::Clock& clock_;
    PoisonMutex<std::optional<Kept>> kept_;
};

// For each id in order, the snapshot's package with exactly that id that can be updated, an id
// given again picked once; the first id without one fails with kNoLongerEligible.
std::expected<std::vector<SoftwarePackage>, std::string> pick_eligible_update(const SoftwareSnapshot& snapshot,
                                                                              const std::vector<std::string>& ids);

// One package per Id and installed version, in the order first seen: the package manager lists a
// package found through two sources twice. Where the copies differ, the one that offers an update
// stays.
std::vector<SoftwarePackage> one_row_per_package(std::vector<SoftwarePackage> packages);

// 32 hexadecimal digits from the system's random source.
std::string new_scan_id();

std::expected<SoftwareSnapshot, std::string> software_updates_scan(const ProgramsContext& context,
                                                                   UpdateSnapshots& snapshots);
std::expected<std::vector<UpdateResult>, std::string> software_updates_apply(const ProgramsContext& context,
                                                                             UpdateSnapshots& snapshots,
                                                                             std::string_view scan_id,
                                                                             const std::vector<std::string>& ids);
// One package's update through the script; a run that cannot start is "not_attempted".
UpdateResult update_one(const ProgramsContext& context, const SoftwarePackage& package);

}  // namespace od::programs
