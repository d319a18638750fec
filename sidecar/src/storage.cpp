/*
 * Turns the raw answers of the storage calls into volume and drive records. Volumes are decoded
 * first, because the drive pass inverts their disk indexes to list the letters on each drive. For
 * each drive that opens, descriptor, size, performance and health are read in turn, and the health
 * step takes the kind and bus settled before it. The only state kept between samples is the
 * caller's counter map, keyed by drive index, from which the transfer rates are derived.
 */
#include "sidecar/src/storage.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "sidecar/src/drive_health.h"
#include "sidecar/src/le_bytes.h"

namespace od::kelvix {
namespace {

constexpr std::uint32_t kPropertyDeviceDescriptor = 0;
constexpr std::uint32_t kPropertySeekPenalty = 7;
// Covers the fixed fields read below, the last being the four-byte bus type at offset 28.
constexpr std::size_t kDescriptorMinimum = 36;
constexpr std::size_t kExtentsOutputSize = 256;
// An interval must be longer than this to give a rate; it also keeps the divisor above zero.
constexpr double kMinimumRateSeconds = 0.05;

}  // namespace

std::string descriptor_string(std::span<const std::uint8_t> descriptor, std::uint32_t offset) {
    // The search for the NUL stops here, so an unterminated string cannot run past the bytes
    // received. With a 100-byte descriptor, offset 120 gives an empty string.
    const std::size_t end_of_buffer = std::min(descriptor.size(), kDescriptorSize);
    if (offset == 0 || offset >= kDescriptorSize || offset >= end_of_buffer) return {};
    const auto begin = descriptor.begin() + offset;
    const auto end = std::find(begin, descriptor.begin() + static_cast<std::ptrdiff_t>(end_of_buffer), 0);
    const std::string raw(begin, end);
    return std::string(text::trim(text::utf8_lossy(raw)));
}

std::string wide_buffer_text(std::u16string_view buffer) {
    // Without a zero unit, find returns npos and substr then takes the whole buffer.
    const std::size_t nul = buffer.find(u'\0');
    return std::string(text::trim(text::utf16_to_utf8_lossy(buffer.substr(0, nul))));
}

std::string bus_type_name(std::uint32_t bus_type) {
    // Codes 7 and 17 are also tested as numbers in drive_kind and collect_disks, so the three
    // places must agree.
    switch (bus_type) {
        case 1: return "SCSI";
        case 2: return "ATAPI";
        case 3: return "ATA";
        case 4: return "1394";
        case 6: return "FibreChannel";
        case 7: return "USB";
        case 8: return "RAID";
        case 9: return "iSCSI";
        case 10: return "SAS";
        case 11: return "SATA";
        case 12: return "SD";
        case 13: return "MMC";
        case 17: return "NVMe";
        case 19: return "UFS";
        default: return "Unknown";
    }
}

std::string drive_type_name(std::uint32_t drive_type) {
    switch (drive_type) {
        case 2: return "Removable";
        case 3: return "Fixed";
        case 4: return "Network";
        case 5: return "CDROM";
        default: return "Other";
    }
}

std::vector<std::uint8_t> property_query(std::uint32_t property_id) {
    // The zero fill supplies the query type; only the property id in the first four bytes is
    // written.
    std::vector<std::uint8_t> query(12, 0);
    le::put<std::uint32_t>(query, 0, property_id);
    return query;  // query type 0: the standard query
}

std::string drive_kind(std::uint32_t bus_type, std::optional<bool> seek_penalty) {
    if (bus_type == 7) return "USB";
    if (bus_type == 17) return "NVMe";
    // A seek-penalty answer outranks the bus: SATA (11) with a penalty is "HDD". With no answer
    // the same bus falls through to "SSD", while RAID (8) ends as "Unknown".
    if (seek_penalty) return *seek_penalty ? "HDD" : "SSD";
    if (bus_type == 1 || bus_type == 3 || bus_type == 10 || bus_type == 11) return "SSD";
    return "Unknown";
}

std::uint64_t drive_size(const std::optional<platform::Bytes>& length, const std::optional<platform::Bytes>& geometry) {
    // A short or zero length answer falls through to the geometry, whose 64-bit size at offset 24
    // needs at least 32 bytes.
    if (length && length->size() >= 8) {
        const auto value = static_cast<std::uint64_t>(le::i64(*length, 0));
        if (value != 0) return value;
    }
    if (geometry && geometry->size() >= 32) {
        const std::int64_t size = le::i64(*geometry, 24);
        if (size >= 1) return static_cast<std::uint64_t>(size);
    }
    return 0;
}

std::uint64_t rate_to_u64(double bytes_per_second) {
    // Written as a negated comparison so that NaN also gives 0.
    if (!(bytes_per_second > 0.0)) return 0;
    // The literal rounds to 2^64 as a double, so every value that reaches the cast below fits in
    // 64 bits.
    if (bytes_per_second >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes_per_second);
}

void apply_disk_performance(const std::optional<platform::Bytes>& performance, std::uint32_t index,
                            std::chrono::nanoseconds now, DiskCounterMap& counters, TDisk& disk) {
    // Returning here leaves the stored counters alone, so the next good reading is measured over
    // the whole gap.
    if (!performance || performance->size() < 16) return;
    const std::int64_t read = le::i64(*performance, 0);
    const std::int64_t written = le::i64(*performance, 8);
    disk.total_read_bytes = read > 0 ? static_cast<std::uint64_t>(read) : 0;
    disk.total_written_bytes = written > 0 ? static_cast<std::uint64_t>(written) : 0;
    if (const auto previous = counters.find(index); previous != counters.end()) {
        // A clock that has not advanced gives zero elapsed time, which fails the threshold below
        // and leaves the rates unset.
        const auto elapsed = now > previous->second.at ? now - previous->second.at : std::chrono::nanoseconds(0);
        const double dt = std::chrono::duration<double>(elapsed).count();
        if (dt > kMinimumRateSeconds) {
            // A counter that went back (a reset) gives 0, not a huge figure.
            const auto delta = [](std::int64_t now_value, std::int64_t before) {
                return now_value > before ? static_cast<double>(now_value) - static_cast<double>(before) : 0.0;
            };
            // For example, a read counter going from 1,000,000 to 5,000,000 over 2 seconds gives
            // 2,000,000 bytes per second.
            disk.read_bytes_per_sec = rate_to_u64(delta(read, previous->second.read_bytes) / dt);
            disk.write_bytes_per_sec = rate_to_u64(delta(written, previous->second.written_bytes) / dt);
        }
    }
    // Stored after the rates are computed, since they need the old values. This happens on a
    // drive's first reading too, which has totals but no rates, and after an interval too short
    // for a rate.
    counters.insert_or_assign(index, DiskCounters{read, written, now});
}

TVolume decode_volume(const platform::VolumeAnswer& answer) {
    TVolume volume;
    volume.letter = answer.letter;
    volume.kind = drive_type_name(answer.drive_type);
    // Sizes are filled only when both figures arrived. A total of 400 with 100 free gives 300 used
    // and 75 percent; free above total counts as nothing used, avoiding unsigned wraparound.
    if (answer.total_bytes && answer.free_bytes) {
        volume.total_bytes = *answer.total_bytes;
        volume.free_bytes = *answer.free_bytes;
        volume.used_bytes = volume.free_bytes > volume.total_bytes ? 0 : volume.total_bytes - volume.free_bytes;
        if (volume.total_bytes != 0) {
            volume.used_percent = static_cast<float>(static_cast<double>(volume.used_bytes) /
                                                     static_cast<double>(volume.total_bytes) * 100.0);
        }
    }
    if (answer.label && answer.fs) {
        volume.label = wide_buffer_text(*answer.label);
        volume.fs = wide_buffer_text(*answer.fs);
    }
    // The extent count is at offset 0 and the first extent's disk number at offset 8, hence 12
    // bytes. A volume spanning several disks is tied to the first extent's disk only.
    if (answer.extents && answer.extents->size() >= 12 && le::u32(*answer.extents, 0) >= 1) {
        volume.disk_index = le::u32(*answer.extents, 8);
    }
    return volume;
}

std::vector<TVolume> collect_volumes(platform::Storage& storage) {
    std::vector<TVolume> volumes;
    for (const platform::VolumeAnswer& answer : storage.volumes()) volumes.push_back(decode_volume(answer));
    return volumes;
}

std::vector<TDisk> collect_disks(platform::Storage& storage, const std::vector<TVolume>& volumes,
                                 const std::function<std::chrono::nanoseconds()>& now, DiskCounterMap& counters) {
    std::map<std::uint32_t, std::vector<std::string>> letters;
    for (const TVolume& volume : volumes) {
        // Volumes without a disk index are left out here and appear under no drive.
        if (volume.disk_index) letters[*volume.disk_index].push_back(volume.letter);
    }
    std::vector<TDisk> disks;
    for (std::uint32_t index = 0; index < kMaxDrives; ++index) {
        const std::unique_ptr<platform::StorageDevice> device = storage.open_drive(index);
        // Indexes may have gaps, so a drive that does not open is skipped rather than ending the
        // scan.
        if (!device) continue;
        TDisk disk;
        disk.index = index;
        disk.kind = "Unknown";
        const auto descriptor = device->query_property(property_query(kPropertyDeviceDescriptor), kDescriptorSize);
        if (descriptor && descriptor->size() >= kDescriptorMinimum) {
            disk.model = descriptor_string(*descriptor, le::u32(*descriptor, 16));
            disk.serial = descriptor_string(*descriptor, le::u32(*descriptor, 24));
            const std::uint32_t bus_type = le::u32(*descriptor, 28);
            disk.bus = bus_type_name(bus_type);
            std::optional<bool> seek_penalty;
            // USB and NVMe are decided by the bus alone in drive_kind, so the extra query is
            // spared for them.
            if (bus_type != 7 && bus_type != 17) {
                const auto penalty = device->query_property(property_query(kPropertySeekPenalty), 16);
                // The flag is the byte at offset 8; a shorter answer leaves the optional empty,
                // which drive_kind treats as no answer.
                if (penalty && penalty->size() >= 9) seek_penalty = (*penalty)[8] != 0;
            }
            disk.kind = drive_kind(bus_type, seek_penalty);
        }
        const auto length = device->length_info();
        // Mirrors the test in drive_size, so the geometry is requested only when the length cannot
        // be used.
        const bool length_serves = length && length->size() >= 8 && le::i64(*length, 0) != 0;
        disk.size_bytes = drive_size(length, length_serves ? std::nullopt : device->drive_geometry_ex(64));
        const auto performance = device->disk_performance(128);
        // The clock is read for each drive right after its counters, so time spent on earlier
        // drives does not distort the interval.
        apply_disk_performance(performance, index, now(), counters, disk);
        apply_health(evaluate_drive_health(*device, storage, index, disk.kind, disk.bus), disk);
        if (auto found = letters.find(index); found != letters.end()) disk.volumes = found->second;
        disks.push_back(std::move(disk));
    }
    return disks;
}

}  // namespace od::kelvix
