#pragma once
// The host's volumes and disks as procfs and sysfs describe them, under an injectable root so
// that tests run on fixture trees; and the two read-only health commands a drive is ever sent.

#include <linux/nvme_ioctl.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace od::kelvix::platform::linux_host {

struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;         // the mounted folder of the file system ("/" for its root)
    std::string mount_point;  // octal escapes undone
    std::string fs_type;
    std::string source;
};

// The lines of a mountinfo file; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whole disks of <root>/sys/block that have a device link (loop, ram, zram, dm and md left
// out), in name order, at most 32: the index of a disk is its place here.
std::vector<std::string> whole_disks(const std::filesystem::path& root);
// The same, deciding each listed name once (`known`: name -> is a whole disk).
std::vector<std::string> whole_disks(const std::filesystem::path& root, std::map<std::string, bool>& known);

// The whole disk behind a block device number: a partition's parent, a dm or md device's first
// underlying disk; nullopt when the number is no block device.
std::optional<std::string> disk_of_device(const std::filesystem::path& root, unsigned major, unsigned minor);

// The storage bus code (as the storage descriptor numbers them) read from a disk's device path.
std::uint32_t bus_type_of(const std::filesystem::path& root, const std::string& disk);

// Sectors read and written from a disk's stat line.
struct SectorCounts {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};
std::optional<SectorCounts> parse_block_stat(std::string_view text);

// A label file name of /dev/disk/by-label with its \xHH escapes undone.
std::string unescape_label(std::string_view name);

// The one NVMe admin command this program sends: Get Log Page for the SMART / health log
// (0x02) of every namespace, into `log` (512 bytes).
nvme_admin_cmd nvme_health_log_command(std::array<std::uint8_t, 512>& log);

// The ATA PASS-THROUGH (16) block for SMART READ DATA (0xD0) or READ THRESHOLDS (0xD1), a PIO
// data-in command of one sector; nullopt for every other feature.
std::optional<std::array<std::uint8_t, 16>> ata_smart_read_cdb(std::uint8_t feature);
// Whether an exchange of that block delivered its sector: no host or driver trouble and SCSI
// status GOOD. The block leaves CK_COND clear, so a command that worked answers GOOD; CHECK
// CONDITION (2) means the drive or its bridge refused the pass-through, and the buffer holds
// nothing of the drive's.
bool pass_through_delivered(std::uint8_t status, std::uint16_t host_status, std::uint16_t driver_status);

// The first temperature file of a disk's hwmon (NVMe controller or drivetemp); nullopt when the
// disk has no hwmon.
std::optional<std::filesystem::path> hwmon_temperature_file(const std::filesystem::path& root, const std::string& disk);
// A temperature file's reading in °C.
std::optional<double> read_millidegrees(const std::filesystem::path& file);

}  // namespace od::kelvix::platform::linux_host

#include <memory>

#include "sidecar/platform/storage.h"

namespace od::kelvix::platform::linux_host {
// The storage stand-in over the tree at `root` ("/" for the host).
std::unique_ptr<Storage> open_storage_at(std::filesystem::path root);
}  // namespace od::kelvix::platform::linux_host
