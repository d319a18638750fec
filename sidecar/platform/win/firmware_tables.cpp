/*
 * Reads raw firmware tables through GetSystemFirmwareTable and passes its answer on unchanged: an
 * empty buffer goes in as null with size 0, which yields the size a table needs for a second,
 * filling call.
 */
#include "sidecar/platform/firmware_tables.h"

#include <windows.h>

namespace od::kelvix::platform {
namespace {

class WinFirmwareTables final : public FirmwareTables {
public:
    std::uint32_t read(std::uint32_t provider, std::uint32_t table_id, std::span<std::uint8_t> buffer) override {
        const DWORD size = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
        return GetSystemFirmwareTable(provider, table_id, buffer.empty() ? nullptr : buffer.data(), size);
    }
};

}  // namespace

std::unique_ptr<FirmwareTables> open_firmware_tables() { return std::make_unique<WinFirmwareTables>(); }

}  // namespace od::kelvix::platform
