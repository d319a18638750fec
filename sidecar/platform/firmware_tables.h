#pragma once
// The operating system's firmware-table query (GetSystemFirmwareTable on Windows).

#include <cstdint>
#include <memory>
#include <span>

namespace od::kelvix::platform {

// Provider signatures are four ASCII letters read as a big-endian number.
inline constexpr std::uint32_t kProviderRsmb = 0x52534D42;  // 'RSMB': raw SMBIOS
inline constexpr std::uint32_t kProviderAcpi = 0x41435049;  // 'ACPI'

class FirmwareTables {
public:
    virtual ~FirmwareTables() = default;
    // Same contract as GetSystemFirmwareTable: returns the size of the table (0 when there is
    // none) and copies it into `buffer` only when it fits. For 'RSMB' the table comes behind an
    // 8-byte header: calling method, major version, minor version, DMI revision, u32 length.
    virtual std::uint32_t read(std::uint32_t provider, std::uint32_t table_id, std::span<std::uint8_t> buffer) = 0;
};

std::unique_ptr<FirmwareTables> open_firmware_tables();

}  // namespace od::kelvix::platform
