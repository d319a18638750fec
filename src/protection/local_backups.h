#pragma once
// The program's local backups: the folders that removals write under the local backup root
// before they delete anything, listed, restored (their registry exports imported) and thrown
// away (to the Recycle Bin). Every command that names a backup checks the id and the folder
// first, so that nothing outside the root is read, imported or moved; a restore or delete also
// requires the folder and its registry exports to belong to Administrators or SYSTEM, so a
// backup planted by another account is never imported.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protection/protection_context.h"
#include "protection/protection_records.h"

namespace od::protection {

inline constexpr std::size_t kMaxBackupEntries = 4096;

// 1 to 100 characters, each an ASCII digit or '-'.
bool is_valid_backup_id(std::string_view id);
// The extension after the last '.' is exactly "reg" (a name whose only '.' leads has none).
bool is_registry_export(std::string_view name);

struct BackupFile {
    std::string name;
    std::string path;  // Windows path text
    std::uint64_t size = 0;
};

struct ResolvedBackup {
    std::string folder;
    std::vector<BackupFile> files;  // listing order
};

std::expected<ResolvedBackup, std::string> resolve_local_backup(const ProtectionContext& context, std::string_view id);

std::expected<std::vector<LocalBackup>, std::string> get_local_backups(const ProtectionContext& context);
// The texts of the failed imports (empty when all succeeded).
std::expected<std::vector<std::string>, std::string> restore_local_backup(const ProtectionContext& context,
                                                                          std::string_view id);
std::expected<void, std::string> delete_local_backup(const ProtectionContext& context, std::string_view id);

}  // namespace od::protection
