#pragma once
// The installed-program records, the outcome of one uninstaller run, and the pending-uninstall
// ledger: the outcomes that wait for a restart or left the registration behind, kept per install
// folder until the machine restarts, so that the leftover scan does not take files that Windows
// will still remove or that the program still uses.
//
// The ledger lives under HKCU\Software\OrvaneZuzud\ManagedUninstallState: Version (REG_DWORD 1),
// BootTime (REG_SZ, the system's last boot time as WMI gives it) and Records (REG_SZ, a JSON list
// of Pending). A ledger written during an earlier boot reads as empty.
//
// The descriptions live in managed_uninstall_outcome.cpp.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace od::programs {

// One registered program. In error texts "struct InstalledProgram".
struct InstalledProgram {
    std::string key;  // "HKLM\SOFTWARE\...\Uninstall\<subkey>"
    std::string displayName;
    std::string publisher;
    std::string installLocation;
    std::string uninstallString;
    std::string quietUninstallString;
    std::string displayIcon;
    std::string installDate;
    std::string displayVersion;
    std::uint64_t estimatedSizeKb = 0;
    bool isOrphaned = false;
    bool noUninstaller = false;
    friend bool operator==(const InstalledProgram&, const InstalledProgram&) = default;
};

struct ManagedUninstallOutcome {
    std::int32_t exitCode = 0;
    bool rebootRequired = false;
    bool restartInitiated = false;
    bool registrationRemoved = false;
    bool canScanLeftovers = false;
    friend bool operator==(const ManagedUninstallOutcome&, const ManagedUninstallOutcome&) = default;
};

// One ledger record (snake-case keys; the nested outcome keeps its own).
struct Pending {
    std::string install_location;
    ManagedUninstallOutcome outcome;
    friend bool operator==(const Pending&, const Pending&) = default;
};

std::expected<std::vector<InstalledProgram>, std::string> read_installed_programs(std::string_view text);
std::string installed_programs_json(const std::vector<InstalledProgram>& programs);
std::string outcome_json(const ManagedUninstallOutcome& outcome);
std::string pending_list_json(const std::vector<Pending>& records);
std::expected<std::vector<Pending>, std::string> read_pending_list(std::string_view text);

// Exit codes 0, 1641 and 3010 are successes; 3010 and 1641 ask for a restart, and with 1641 the
// uninstaller has started it.
bool is_success_exit(std::int32_t code);
ManagedUninstallOutcome outcome_of(std::int32_t exit_code, bool registration_removed);

// ---- The pending-uninstall ledger ----------------------------------------------------------

inline constexpr std::string_view kLedgerKey = "Software\\OrvaneZuzud\\ManagedUninstallState";
inline constexpr std::uint32_t kLedgerVersion = 1;
inline constexpr std::size_t kLedgerCap = 64 * 1024;  // bytes of Records

inline constexpr std::string_view kLedgerUnavailable = "Pending uninstall state unavailable";
inline constexpr std::string_view kLedgerTooLarge = "Pending uninstall state is too large";
inline constexpr std::string_view kLedgerSaveFailed = "Cannot save pending uninstall state: ";

// Whether an outcome goes into the ledger: a restart is needed or the registration stayed.
bool needs_ledger(const ManagedUninstallOutcome& outcome);

// The records of this boot; an empty list when there is no ledger or it is from another boot.
// A Records text that does not read fails with kLedgerUnavailable.
std::expected<std::vector<Pending>, std::string> load_ledger(platform::Registry& registry, std::string_view boot_time);

// Adds the record, replacing one for the same install folder (compared as Windows compares
// paths); records of an earlier boot are dropped first.
std::expected<void, std::string> record_pending(platform::Registry& registry, std::string_view boot_time,
                                                Pending record);

}  // namespace od::programs
