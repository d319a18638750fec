#pragma once
// Drive health from the NVMe SMART / health log, ATA SMART data and thresholds, or the storage
// stack's temperature property, in that order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sidecar/platform/storage.h"
#include "sidecar/src/record.h"

namespace od::kelvix {

struct DriveHealth {
    std::optional<double> temperature_c;
    std::optional<double> health_percent;
    std::string health_status;
    std::optional<double> wear_percent;
    std::optional<std::uint64_t> power_on_hours;
    std::string smart_source;
    std::vector<std::string> smart_notes;
};

inline constexpr std::size_t kNvmeRequestSize = 560;
inline constexpr std::size_t kNvmeLogOffset = 48;
inline constexpr std::size_t kSmartBlockSize = 528;
inline constexpr std::size_t kSmartDataOffset = 16;
inline constexpr std::uint8_t kSmartReadData = 0xD0;
inline constexpr std::uint8_t kSmartReadThresholds = 0xD1;

// The protocol-specific query for the SMART / health log page (0x02).
std::vector<std::uint8_t> nvme_health_request();
// The SMART_RCV_DRIVE_DATA block for `feature`; nullopt for anything but the two reads.
std::optional<std::vector<std::uint8_t>> smart_request(std::uint32_t drive_number, std::uint8_t feature);

// The NVMe rules on a whole answer (log at byte 48); nullopt when the answer does not count.
std::optional<DriveHealth> evaluate_nvme_log(std::span<const std::uint8_t> answer);
// The ATA rules on the 512 data bytes and (possibly empty) threshold bytes.
DriveHealth evaluate_ata_smart(std::span<const std::uint8_t> data, std::span<const std::uint8_t> thresholds,
                               bool& temperature_counted);
// The first temperature entry of the property answer, when plausible.
std::optional<double> temperature_property(std::span<const std::uint8_t> answer);

// All three sources for one drive; `device` is the drive's open handle.
DriveHealth evaluate_drive_health(platform::StorageDevice& device, platform::Storage& storage, std::uint32_t index,
                                  const std::string& kind, const std::string& bus);

void apply_health(DriveHealth health, TDisk& disk);

}  // namespace od::kelvix
