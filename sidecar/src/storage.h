#pragma once
// The volume and drive pass of every sample: drive letters first, then physical drives 0 to 31,
// decoded from the bytes the storage calls return.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sidecar/platform/storage.h"
#include "sidecar/src/record.h"

namespace od::kelvix {

// A drive's counters at the previous sample.
struct DiskCounters {
    std::int64_t read_bytes = 0;
    std::int64_t written_bytes = 0;
    std::chrono::nanoseconds at{0};
};
using DiskCounterMap = std::map<std::uint32_t, DiskCounters>;

inline constexpr std::size_t kDescriptorSize = 1024;
inline constexpr std::uint32_t kMaxDrives = 32;

// The text at `offset` of a storage descriptor: up to its NUL or the buffer's end, invalid UTF-8
// replaced, trimmed; empty for offset 0 or past the buffer.
std::string descriptor_string(std::span<const std::uint8_t> descriptor, std::uint32_t offset);
// The UTF-16 text up to the first zero unit (or the whole buffer), trimmed.
std::string wide_buffer_text(std::u16string_view buffer);

std::string bus_type_name(std::uint32_t bus_type);
std::string drive_type_name(std::uint32_t drive_type);

// The 12-byte standard property query.
std::vector<std::uint8_t> property_query(std::uint32_t property_id);

// "USB", "NVMe", else by the seek-penalty answer (nullopt: the query failed), else by bus.
std::string drive_kind(std::uint32_t bus_type, std::optional<bool> seek_penalty);

// Drive size from the length answer, else from the geometry answer; 0 when neither serves.
std::uint64_t drive_size(const std::optional<platform::Bytes>& length, const std::optional<platform::Bytes>& geometry);

// Rates and totals of one drive from its performance answer; updates `counters`.
void apply_disk_performance(const std::optional<platform::Bytes>& performance, std::uint32_t index,
                            std::chrono::nanoseconds now, DiskCounterMap& counters, TDisk& disk);

// A bytes-per-second figure: truncated, 0 below zero, saturated above the largest.
std::uint64_t rate_to_u64(double bytes_per_second);

TVolume decode_volume(const platform::VolumeAnswer& answer);
std::vector<TVolume> collect_volumes(platform::Storage& storage);
// `now` gives the monotonic instant of each drive's counter reading.
std::vector<TDisk> collect_disks(platform::Storage& storage, const std::vector<TVolume>& volumes,
                                 const std::function<std::chrono::nanoseconds()>& now, DiskCounterMap& counters);

}  // namespace od::kelvix
