/*
 * Lists, restores and deletes the backup folders that lie directly under the backup root. Each
 * operation first turns a folder name into a checked list of files with resolve_local_backup.
 * Restoring then imports the registry exports through reg.exe, and deleting moves the whole folder
 * to the Recycle Bin; both must pass require_admin_owned before they change anything. Nothing is
 * remembered between calls, so each one reads the disk again.
 */
#include "protection/local_backups.h"

#include <algorithm>
#include <limits>

#include "platform/admin_folder.h"
#include "platform/console.h"
#include "backups/backup_services.h"
#include "records/json_value.h"

namespace od::protection {
namespace {

// 16 times 1,048,576, or 16,777,216 bytes: the limit given when a manifest is read for the
// listing.
constexpr std::size_t kManifestCap = 16u << 20;

std::expected<std::string, std::string> root_of(const ProtectionContext& context) { return context.backup_root(); }

// Refuses a backup whose folder or registry exports another account could have written.
std::expected<void, std::string> require_admin_owned(const ProtectionContext& context, const ResolvedBackup& backup,
                                                     std::string_view refusal) {
    // The folder is tested first, then each export, since those are the files a restore hands to
    // reg.exe.
    std::vector<std::string> paths{backup.folder};
    for (const auto& file : backup.files) {
        if (is_registry_export(file.name)) paths.push_back(file.path);
    }
    for (const auto& path : paths) {
        auto native = context.files->native_path(path);
        if (!native) return std::unexpected(std::string(refusal));
        auto owned = platform::is_admin_owned(*native);
        // An ownership query that fails counts the same as the answer no. The caller supplies the
        // message, so it can say which action was not carried out.
        if (!owned || !*owned) return std::unexpected(std::string(refusal));
    }
    return {};
}

}  // namespace

// The id is joined to the backup root as a folder name, so separators, dots and drive letters must
// not get through: "12-34" passes, while "..\12" and an empty id do not.
bool is_valid_backup_id(std::string_view id) {
    return !id.empty() && id.size() <= 100 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// Only the last extension counts, and case matters: "a.reg" is an export, "a.reg.bak" and "a.REG"
// are not. A bare ".reg" has no name before the dot and is refused too.
bool is_registry_export(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "reg";
}

// Succeeds only if the whole folder has the expected form: plain files, no subfolders and a
// manifest. One entry out of place refuses the backup, so callers can take the file list as the
// full content.
std::expected<ResolvedBackup, std::string> resolve_local_backup(const ProtectionContext& context, std::string_view id) {
    if (!is_valid_backup_id(id)) return std::unexpected(std::string("Invalid local backup ID"));
    auto root = root_of(context);
    if (!root) return std::unexpected(root.error());
    ResolvedBackup backup;
    backup.folder = platform::winpath::join(*root, id);
    std::optional<std::string> current = backup.folder;
    // Checks the folder and every parent above it, for example C:\A\B\1, then C:\A\B, then C:\A
    // and on up. A junction at any level would make the path lead to another place. A backup that
    // does not exist already fails here.
    while (current) {
        auto info = context.files->info(*current);
        if (!info) return std::unexpected(info.error().text());
        if (info->is_reparse_point()) return std::unexpected(std::string("Backup reparse points are not allowed"));
        current = platform::winpath::parent(*current);
    }
    auto entries = context.files->list(backup.folder);
    if (!entries) return std::unexpected(entries.error().text());
    for (auto& entry : *entries) {
        if (!entry.info) return std::unexpected(entry.info.error().text());
        // The count is tested before the entry is added, so a folder with exactly
        // kMaxBackupEntries files passes and one more refuses it.
        if (entry.info->is_directory() || entry.info->is_reparse_point() || backup.files.size() >= kMaxBackupEntries) {
            return std::unexpected(std::string("Unexpected content in local backup"));
        }
        backup.files.push_back(BackupFile{entry.name, entry.path, entry.info->size});
    }
    const bool manifest = std::any_of(backup.files.begin(), backup.files.end(),
                                      [](const BackupFile& f) { return f.name == "manifest.json"; });
    if (!manifest) return std::unexpected(std::string("Local backup manifest is missing"));
    return backup;
}

std::expected<std::vector<LocalBackup>, std::string> get_local_backups(const ProtectionContext& context) {
    auto root = root_of(context);
    if (!root) return std::unexpected(root.error());
    // A root that cannot be queried, such as one not created so far, gives an empty list and not
    // an error.
    if (!context.files->info(*root)) return std::vector<LocalBackup>{};
    auto entries = context.files->list(*root);
    if (!entries) return std::unexpected(entries.error().text());
    std::vector<LocalBackup> backups;
    for (const auto& entry : *entries) {
        if (!entry.info) return std::unexpected(entry.info.error().text());
        // Loose files, links and folders without a manifest are passed over. A folder with a
        // manifest counts as a backup, so a problem in it ends the listing: one named "old" fails
        // on its id.
        if (!entry.info->is_directory() || entry.info->is_name_surrogate()) continue;
        const std::string manifest_path = platform::winpath::join(entry.path, "manifest.json");
        auto manifest_info = context.files->info(manifest_path);
        if (!manifest_info || manifest_info->is_directory() || !context.files->exists(manifest_path)) continue;

        // One damaged backup still fails the listing, but says which folder to look at.
        auto in_folder = [&](const std::string& error) {
            return std::unexpected("Local backup " + entry.path + ": " + error);
        };
        auto backup = resolve_local_backup(context, entry.name);
        if (!backup) return in_folder(backup.error());
        auto text = context.files->read_head(manifest_path, kManifestCap);
        if (!text) return in_folder(text.error().text());
        auto manifest = json::parse(*text);
        if (!manifest) return in_folder(manifest.error());

        LocalBackup item;
        item.id = entry.name;
        for (const auto& file : backup->files) {
            // Compares with the room left, because the unsigned sum itself would wrap round
            // unnoticed. With 10 bytes of room, a file of 10 still fits and one of 11 is refused.
            if (file.size > std::numeric_limits<std::uint64_t>::max() - item.size_bytes) {
                return in_folder("Backup size overflow");
            }
            item.size_bytes += file.size;
            if (is_registry_export(file.name)) ++item.registry_files;
        }
        // The creation time is optional: a manifest without a "created" string still gives a
        // listed backup.
        if (manifest->is_object()) {
            if (const auto* created = manifest->as_object().find("created"); created && created->is_string()) {
                item.created = created->as_string();
            }
        }
        backups.push_back(std::move(item));
    }
    // Compares the times as text, which puts the newest first as long as text order is time order.
    // Equal times keep the order of the folder listing.
    std::stable_sort(backups.begin(), backups.end(),
                     [](const LocalBackup& a, const LocalBackup& b) { return a.created > b.created; });
    return backups;
}

// The returned list has one entry per export that reg.exe rejected; an empty list means that all
// were imported.
std::expected<std::vector<std::string>, std::string> restore_local_backup(const ProtectionContext& context,
                                                                          std::string_view id) {
    auto backup = resolve_local_backup(context, id);
    if (!backup) return std::unexpected(backup.error());
    // These pointers refer to elements of backup->files, which must not change while they are in
    // use.
    std::vector<const BackupFile*> exports;
    for (const auto& file : backup->files) {
        if (is_registry_export(file.name)) exports.push_back(&file);
    }
    if (exports.empty()) return std::unexpected(std::string("This backup has no registry exports"));
    if (auto owned =
            require_admin_owned(context, *backup, "This backup was not created by Orvane; it was not restored.");
        !owned) {
        return std::unexpected(owned.error());
    }
    std::vector<std::string> failures;
    for (const BackupFile* file : exports) {
        auto native = context.files->native_path(file->path);
        const std::string argument = native ? platform::path_to_utf8(*native) : file->path;
        platform::ProcessRequest request = tool_request("reg.exe", {"import", argument});
        auto run = context.processes->run(request);
        // If reg.exe cannot be run, the restore stops here, and imports already made stay in the
        // registry.
        if (!run) return std::unexpected(run.error().message);
        // A rejected export does not stop the others: if the second of three fails, the first and
        // third are still imported. reg.exe writes its messages in the console's OEM code page,
        // hence the decoding.
        if (run->exit_code != 0) {
            failures.push_back(file->path + ": " + platform::decode_output(run->err, platform::Decoding::oem));
        }
    }
    return failures;
}

std::expected<void, std::string> delete_local_backup(const ProtectionContext& context, std::string_view id) {
    auto backup = resolve_local_backup(context, id);
    if (!backup) return std::unexpected(backup.error());
    if (auto owned =
            require_admin_owned(context, *backup, "This backup was not created by Orvane; it was not deleted.");
        !owned) {
        return std::unexpected(owned.error());
    }
    auto native = context.files->native_path(backup->folder);
    const std::string path = native ? platform::path_to_utf8(*native) : backup->folder;
    const auto results = backups::recycle_paths(*context.recycle_bin, {path});
    // The test for an empty list is needed because all_of is true on no elements, which would
    // report a deletion that never took place.
    const bool moved = !results.empty() && std::all_of(results.begin(), results.end(),
                                                       [](const backups::RecycleResult& r) { return r.moved; });
    if (!moved) return std::unexpected(std::string("Could not move backup to the Recycle Bin"));
    return {};
}

}  // namespace od::protection
