#pragma once
// System protection: the restore-point inventory and its actions, the other shadow copies, and
// the Windows Backup catalogue with the two Windows panels.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wmi/wmi_queries.h"
#include "protection/protection_context.h"
#include "protection/protection_records.h"
#include "protection/restore_point_size.h"

namespace od::protection {

// ---- Inventory ---------------------------------------------------------------------------------

// "YYYY-MM-DD hh:mm:ss" from the first 14 digits of a CIM date-time, or the text unchanged.
std::string display_date(std::string_view creation_time);
// The row as a point without size.
RestorePoint to_restore_point(const wmi_queries::RawRestorePoint& row);
// (ID, time) of a Win32_ShadowCopy row whose InstallDate parses; nothing otherwise.
std::optional<ShadowTime> parse_shadow_copy_row(const wmi_queries::RawShadowTime& row);

struct RestoreInventory {
    std::vector<RestorePoint> points;  // ascending sequence number
    std::vector<ShadowCopy> other;     // newest first
};

// The thread bodies.
std::expected<RestoreInventory, std::string> read_restore_points(const ProtectionContext& context, bool strict);
std::expected<std::vector<ShadowTime>, std::string> read_shadow_copies(const ProtectionContext& context);
// The same on a thread of their own: "SystemRestore query failed" / "VSS snapshot query failed"
// when that thread fails.
std::expected<RestoreInventory, std::string> query_restore_inventory(const ProtectionContext& context, bool strict);
std::expected<std::vector<ShadowTime>, std::string> query_shadow_copies(const ProtectionContext& context);

// ---- Actions -----------------------------------------------------------------------------------

// Letters and digits (any script), blanks, '-', '.', '_'; at most 128; "Orvane Restore Point"
// when nothing is left.
std::string clean_description(std::string_view description);
// The PowerShell that creates the point with the creation frequency set to 0 around it.
std::string creation_script(std::string_view cleaned_description);
std::string removal_script(std::uint32_t sequence_number);

// Creations run one after another.
std::mutex& restore_point_creation_lock();

std::expected<void, std::string> create_restore_point(const ProtectionContext& context, std::string_view description,
                                                      std::optional<std::uint32_t> size_gb);
std::expected<void, std::string> ensure_restore_point_listed(const ProtectionContext& context, std::uint32_t n);
std::expected<void, std::string> restore_system(const ProtectionContext& context, std::uint32_t n);
std::expected<void, std::string> remove_restore_point(const ProtectionContext& context, std::uint32_t n);
std::expected<void, std::string> delete_oldest_restore_point(const ProtectionContext& context);
std::expected<void, std::string> delete_other_snapshot(const ProtectionContext& context, std::string_view shadow_id);

// ---- Windows Backup ----------------------------------------------------------------------------

// Trimmed, leading byte-order marks removed, lower-cased, accents folded, blanks collapsed.
std::string normalize_backup_label(std::string_view text);
// The recoverable-items value split at commas, trimmed, empty parts dropped.
std::vector<std::string> split_recoverable_items(std::string_view value);
// The wbadmin listing read from its decoded outputs and exit code.
std::expected<std::vector<WindowsBackupVersion>, std::string> parse_wbadmin_versions(std::string_view out,
                                                                                     std::string_view err,
                                                                                     int exit_code);

std::expected<std::vector<WindowsBackupVersion>, std::string> list_windows_backups(const ProtectionContext& context);
std::expected<void, std::string> delete_backup(const ProtectionContext& context, std::string_view version);
std::expected<void, std::string> open_backup_panel(const ProtectionContext& context);
std::expected<void, std::string> open_system_protection(const ProtectionContext& context);

}  // namespace od::protection
