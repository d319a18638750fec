#include "protection/protection_commands.h"

#include <optional>
#include <string>

#include "commands/reply.h"
#include "commands/table.h"
#include "platform/files.h"
#include "protection/local_backups.h"
#include "protection/restore_storage.h"
#include "protection/security.h"

namespace od::protection {
namespace {

using commands::RawJson;
using Json = std::expected<RawJson, std::string>;

template <class T>
Json as_json(std::expected<T, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return RawJson{to_json(*result)};
}

}  // namespace

ProtectionContext system_protection_context() {
    ProtectionContext c;
    c.wmi = [] { return std::shared_ptr<platform::wmi::Client>(platform::wmi::default_client()); };
    c.processes = platform::make_system_tool_runner();
    c.environment = platform::default_environment();
    c.volume_storage = platform::default_volume_storage();
    c.recycle_bin = platform::default_recycle_bin();
    c.files = system_protection_files();
    c.backup_root = []() -> std::expected<std::string, std::string> {
        auto root = platform::local_backup_root(*platform::default_folders());
        if (!root) return std::unexpected(root.error().text());
        return files_path_text(*root);
    };
    return c;
}

commands::Added register_protection_commands(commands::CommandTable& table) {
    return register_protection_commands(table, std::make_shared<const ProtectionContext>(system_protection_context()));
}

commands::Added register_protection_commands(commands::CommandTable& table,
                                             std::shared_ptr<const ProtectionContext> context) {
    using Void = std::expected<void, std::string>;
    auto added = table.job("get_restore_points", [context]() -> Json {
        auto inventory = query_restore_inventory(*context, false);
        if (!inventory) return std::unexpected(inventory.error());
        return RawJson{to_json(inventory->points)};
    });
    if (!added) return added;
    added = table.job("get_other_snapshots", [context]() -> Json {
        auto inventory = query_restore_inventory(*context, true);
        if (!inventory) return std::unexpected(inventory.error());
        return RawJson{to_json(inventory->other)};
    });
    if (!added) return added;
    static constexpr const char* kCreateKeys[] = {"description", "sizeGb"};
    added = table.job("create_restore_point", kCreateKeys,
                      [context](std::string description, std::optional<std::uint32_t> size_gb) -> Void {
                          return create_restore_point(*context, description, size_gb);
                      });
    if (!added) return added;
    static constexpr const char* kSequenceKeys[] = {"sequenceNumber"};
    added = table.job("restore_system", kSequenceKeys,
                      [context](std::uint32_t n) -> Void { return restore_system(*context, n); });
    if (!added) return added;
    added = table.job("delete_restore_point", kSequenceKeys,
                      [context](std::uint32_t n) -> Void { return remove_restore_point(*context, n); });
    if (!added) return added;
    added =
        table.job("delete_oldest_restore_point", [context]() -> Void { return delete_oldest_restore_point(*context); });
    if (!added) return added;
    static constexpr const char* kShadowKeys[] = {"shadowId"};
    added = table.job("delete_other_snapshot", kShadowKeys,
                      [context](std::string id) -> Void { return delete_other_snapshot(*context, id); });
    if (!added) return added;
    added = table.job("open_system_protection", [context]() -> Void { return open_system_protection(*context); });
    if (!added) return added;

    added = table.job("get_restore_storage", [context]() -> Json { return as_json(query_vss_storage(*context)); });
    if (!added) return added;
    added = table.job("get_restore_max_storage_gb", [context]() -> std::expected<std::uint32_t, std::string> {
        return get_restore_max_storage_gb(*context);
    });
    if (!added) return added;
    static constexpr const char* kGbKeys[] = {"gb"};
    added = table.job("set_restore_max_storage", kGbKeys,
                      [context](std::uint32_t gb) -> Void { return set_restore_max_storage(*context, gb); });
    if (!added) return added;

    added = table.job("get_backups", [context]() -> Json { return as_json(list_windows_backups(*context)); });
    if (!added) return added;
    static constexpr const char* kVersionKeys[] = {"version"};
    added = table.job("delete_backup", kVersionKeys,
                      [context](std::string version) -> Void { return delete_backup(*context, version); });
    if (!added) return added;
    added = table.job("start_backup", [context]() -> Void { return open_backup_panel(*context); });
    if (!added) return added;
    added = table.sync("open_backup_panel", [context]() -> Void { return open_backup_panel(*context); });
    if (!added) return added;

    added = table.job("get_local_backups", [context]() -> Json { return as_json(get_local_backups(*context)); });
    if (!added) return added;
    static constexpr const char* kIdKeys[] = {"id"};
    added = table.job("delete_local_backup", kIdKeys,
                      [context](std::string id) -> Void { return delete_local_backup(*context, id); });
    if (!added) return added;
    return table.job("restore_local_backup", kIdKeys,
                     [context](std::string id) -> std::expected<std::vector<std::string>, std::string> {
                         return restore_local_backup(*context, id);
                     });
}

}  // namespace od::protection
