#pragma once
// The sizes of restore points: the shadow-copy storage files in "System Volume Information",
// their attribution to restore points by creation time, and the WMI date-time parser.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volume_storage.h"

namespace od::protection {

struct StorageFile {
    std::int64_t created_ms = 0;  // since 1970-01-01 UTC
    std::uint64_t size_bytes = 0;
    friend bool operator==(const StorageFile&, const StorageFile&) = default;
};

struct RestorePointTime {
    std::uint32_t sequence_number = 0;
    std::int64_t time_ms = 0;
};

struct ShadowTime {
    std::string id;
    std::int64_t time_ms = 0;
    friend bool operator==(const ShadowTime&, const ShadowTime&) = default;
};

inline constexpr std::int64_t kWindowBeforePointMs = 30000;
inline constexpr std::int64_t kWindowAfterPointMs = 600000;
inline constexpr std::int64_t kShadowDistanceMs = 120000;
inline constexpr int kMaxListingCalls = 4096;

// A CIM date-time text ("20240105103000.123456+060") as milliseconds since 1970 UTC; nothing
// when the first 25 characters do not have that form or name no valid date and time.
std::optional<std::int64_t> parse_wmi_datetime(std::string_view text);

// Whether a listed name (any case) and size are a shadow-copy storage file.
bool is_storage_file(std::string_view name, std::int64_t end_of_file);

// The storage files of the drive ("C:", trailing backslashes allowed), in listing order.
std::expected<std::vector<StorageFile>, std::string> measure_restore_storage(platform::VolumeStorage& storage,
                                                                             std::string_view drive);

struct StorageMatch {
    std::map<std::uint32_t, std::uint64_t> sizes;  // sequence number -> bytes
    std::vector<StorageFile> unmatched;            // ascending creation time
};

// Each point takes the first file not yet passed that lies in its window: from 30 s before its
// time to 10 min after it, or to the next point's time when that is earlier.
StorageMatch match_storage_files(std::vector<RestorePointTime> points, std::vector<StorageFile> files);
// The unmatched files, newest first.
std::vector<StorageFile> unmatched_storage_files(const std::vector<RestorePointTime>& points,
                                                 const std::vector<StorageFile>& files);
// One shadow id or none per file, in the order of the files: the nearest unused shadow copy
// within 2 min that lies outside every restore point's window.
std::vector<std::optional<std::string>> attribute_shadow_ids(const std::vector<std::int64_t>& point_times,
                                                             const std::vector<StorageFile>& files,
                                                             const std::vector<ShadowTime>& shadows);

// "{" 8 hex "-" 4 "-" 4 "-" 4 "-" 12 "}", digits of either case.
bool is_braced_guid(std::string_view text);

}  // namespace od::protection
