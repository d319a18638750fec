#pragma once
// The records that the protection commands answer with, the one reply they read (the VSS
// storage script's), and the small tests the actions share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace od::protection {

struct RestorePoint {
    std::uint32_t sequence_number = 0;
    std::string name;
    std::string date;
    std::string restore_type;
    std::optional<std::uint32_t> restore_point_type;
    std::optional<std::uint32_t> event_type;
    std::string size = "Unknown";  // the measured size travels in size_bytes
    std::optional<std::uint64_t> size_bytes;
    friend bool operator==(const RestorePoint&, const RestorePoint&) = default;
};

struct ShadowCopy {
    std::int64_t created_at_ms = 0;
    std::uint64_t size_bytes = 0;
    std::optional<std::string> shadow_id;
    friend bool operator==(const ShadowCopy&, const ShadowCopy&) = default;
};

struct WindowsBackupVersion {
    std::string version;
    std::string date;
    std::string size = "Unknown";
    std::string location = "Unknown";
    std::vector<std::string> items;
    friend bool operator==(const WindowsBackupVersion&, const WindowsBackupVersion&) = default;
};

struct LocalBackup {
    std::string id;
    std::string created;
    std::uint64_t size_bytes = 0;
    std::uint64_t registry_files = 0;
    friend bool operator==(const LocalBackup&, const LocalBackup&) = default;
};

struct StorageVolume {
    std::string volume;
    std::string storage_volume;
    std::optional<std::string> drive_letter;
    std::optional<std::string> storage_drive_letter;
    std::uint64_t used_bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::optional<std::uint64_t> maximum_bytes;  // absent exactly when unlimited
    bool unlimited = false;
    friend bool operator==(const StorageVolume&, const StorageVolume&) = default;
};

struct StorageSnapshot {
    std::string id;
    std::string volume;
    std::optional<std::string> created_at;
    std::optional<std::uint32_t> state;
    friend bool operator==(const StorageSnapshot&, const StorageSnapshot&) = default;
};

struct RestoreStorage {
    std::uint64_t used_bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::optional<std::int64_t> system_maximum_bytes;  // -1: no fixed limit
    std::vector<StorageVolume> volumes;
    std::string source;  // "wmi" or "vss_com"
    std::optional<std::string> wmi_storage_error;
    std::optional<std::string> volume_metadata_error;
    std::vector<StorageSnapshot> snapshots;
    std::optional<std::string> snapshot_error;
    friend bool operator==(const RestoreStorage&, const RestoreStorage&) = default;
};

// One storage area in the VSS script's reply.
struct ComArea {
    std::string volume;
    std::string storage_volume;
    std::uint64_t used_bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::int64_t maximum_bytes = 0;  // -1: no fixed limit
    friend bool operator==(const ComArea&, const ComArea&) = default;
};

struct ComResponse {
    std::vector<ComArea> volumes;
    std::optional<std::int64_t> system_maximum_bytes;
};

// Compact JSON of each record and list.
std::string to_json(const std::vector<RestorePoint>& points);
std::string to_json(const std::vector<ShadowCopy>& copies);
std::string to_json(const std::vector<WindowsBackupVersion>& versions);
std::string to_json(const std::vector<LocalBackup>& backups);
std::string to_json(const RestoreStorage& storage);

// Reading: the reader's own message on failure.
std::optional<std::string> read_com_area(std::string_view text, ComArea& out);
std::optional<std::string> read_com_response(std::string_view text, ComResponse& out);

// The accent folding of the Windows Backup labels: lower-case à á ä, è é ë, ì í ï, ò ó ö, ù ú ü
// to their plain vowels, combining marks U+0300..U+036F dropped, everything else kept.
std::string map_backup_name_chars(std::string_view text);

// The sequence numbers of the points, in list order.
std::vector<std::uint32_t> collect_restore_sequence_numbers(const std::vector<RestorePoint>& points);
// Whether some point's number is not among the known ones (a new point appeared).
bool any_sequence_in(const std::vector<RestorePoint>& points, const std::vector<std::uint32_t>& known);
// Whether the last component of one path is exactly "manifest.json".
bool has_manifest_file(const std::vector<std::string>& paths);
// Whether one id equals the text, ASCII letters compared without regard to case.
bool any_shadow_id_matches(const std::vector<std::string>& ids, std::string_view id);
bool equal_ascii_ci(std::string_view a, std::string_view b);

}  // namespace od::protection
