#pragma once
// The storage calls of the drive and volume pass: per drive letter what the volume functions
// answer, and per physical drive the storage control codes, each answering the raw bytes that
// the system put into the output buffer. Decoding is the sampler's (sidecar/src/storage.h), so
// every rule runs on byte fixtures.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace od::kelvix::platform {

using Bytes = std::vector<std::uint8_t>;

// One drive letter (GetLogicalDrives order). Every member that the system refused is empty.
struct VolumeAnswer {
    std::string letter;                        // "C:"; on Linux the mount point (it has no letters)
    std::uint32_t drive_type = 0;              // GetDriveTypeW
    std::optional<std::uint64_t> total_bytes;  // GetDiskFreeSpaceExW, both or neither
    std::optional<std::uint64_t> free_bytes;   // every free byte, not the caller's quota
    std::optional<std::u16string> label;       // GetVolumeInformationW's buffers, as filled
    std::optional<std::u16string> fs;
    std::optional<Bytes> extents;  // IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS output, as returned
};

// An open \\.\PhysicalDriveN. Each call answers the bytes returned, nullopt when it failed.
class StorageDevice {
public:
    virtual ~StorageDevice() = default;
    // IOCTL_STORAGE_QUERY_PROPERTY with `input` as the query block (the 12-byte standard query,
    // or the whole protocol-specific request, which is input and output at once).
    virtual std::optional<Bytes> query_property(std::span<const std::uint8_t> input, std::size_t output_size) = 0;
    virtual std::optional<Bytes> length_info() = 0;                               // IOCTL_DISK_GET_LENGTH_INFO
    virtual std::optional<Bytes> drive_geometry_ex(std::size_t output_size) = 0;  // ..._GET_DRIVE_GEOMETRY_EX
    virtual std::optional<Bytes> disk_performance(std::size_t output_size) = 0;   // IOCTL_DISK_PERFORMANCE
    // SMART_RCV_DRIVE_DATA with the 528-byte command block; only on a handle from open_for_smart.
    virtual std::optional<Bytes> smart_receive(std::span<const std::uint8_t> input, std::size_t output_size) = 0;
};

class Storage {
public:
    virtual ~Storage() = default;
    // Every drive letter, in letter order. On Windows the volume calls run with critical-error
    // dialogs off for the calling thread (an empty card reader must not ask for a disk).
    virtual std::vector<VolumeAnswer> volumes() = 0;
    // Drive `index` opened for reading, else with no access rights; nullptr when neither opens.
    virtual std::unique_ptr<StorageDevice> open_drive(std::uint32_t index) = 0;
    // The same drive opened for reading and writing (SMART pass-through needs it on Windows;
    // the Linux stand-in opens read-only); nullptr when refused.
    virtual std::unique_ptr<StorageDevice> open_for_smart(std::uint32_t index) = 0;
};

std::unique_ptr<Storage> open_storage();

}  // namespace od::kelvix::platform
