#pragma once
// Shadow-copy storage: the storage associations of the machine with their volumes' drive letters
// and the shadow copies, read from WMI, or from the read-only VSS script when WMI's storage query
// fails; the system volume's limit read and set.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wmi/wmi_queries.h"
#include "protection/protection_context.h"
#include "protection/protection_records.h"

namespace od::protection {

// The device id inside a WMI object reference (the quoted value after ".deviceid=", escapes
// undone), or the text unchanged.
std::string parse_volume_device_id(std::string_view text);
// The comparison key of a volume reference: its device id without trailing backslashes, ASCII
// letters lowered.
std::string volume_key(std::string_view text);

// One Win32_ShadowStorage row as a volume entry (drive letters absent).
StorageVolume shadow_storage_row_to_volume(const wmi_queries::RawShadowStorage& row);

// Checks, merges duplicates, sorts and sums the entries.
std::expected<RestoreStorage, std::string> build_restore_storage(std::vector<StorageVolume> volumes,
                                                                 std::string source);

// Fills the drive letters and, for the entries on the system drive, the system maximum.
void assign_drive_letters(RestoreStorage& storage, const std::vector<wmi_queries::RawVolume>& rows,
                          std::string_view system_drive);

// The read-only VSS management script, carried as it stands.
std::string_view vss_storage_script();

struct ComStorage {
    std::vector<StorageVolume> volumes;
    std::optional<std::int64_t> system_maximum_bytes;
};
// The script's reply as volume entries (drive letters absent) and the system maximum.
std::expected<ComStorage, std::string> parse_com_storage(std::string_view output);

// The inventory on the calling thread (COM belongs to it).
std::expected<RestoreStorage, std::string> read_shadow_storage(const ProtectionContext& context);
// read_shadow_storage on a thread of its own; "VSS inventory query failed" when it fails.
std::expected<RestoreStorage, std::string> query_vss_storage(const ProtectionContext& context);

std::expected<std::uint32_t, std::string> get_restore_max_storage_gb(const ProtectionContext& context);
std::expected<void, std::string> set_restore_max_storage(const ProtectionContext& context, std::uint32_t gb);

}  // namespace od::protection
