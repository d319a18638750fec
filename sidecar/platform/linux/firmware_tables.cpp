#include "sidecar/platform/firmware_tables.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sidecar/platform/linux/proc_files.h"

namespace od::kelvix::platform {
namespace {

// The kernel exports the raw SMBIOS structure table and its entry point (readable by root
// only). The firmware-table answer is rebuilt from them: the 8-byte header Windows puts in
// front, then the structures.
class SysfsFirmwareTables final : public FirmwareTables {
public:
    std::uint32_t read(std::uint32_t provider, std::uint32_t table_id, std::span<std::uint8_t> buffer) override {
        if (provider != kProviderRsmb || table_id != 0) return 0;
        const auto table = linux_host::read_text_file("/sys/firmware/dmi/tables/DMI");
        if (!table || table->empty() || table->size() > 0xFFFFFFF0u) return 0;
        std::uint8_t header[8] = {};
        if (const auto entry = linux_host::read_text_file("/sys/firmware/dmi/tables/smbios_entry_point")) {
            if (entry->size() >= 10 && entry->starts_with("_SM3_")) {
                header[1] = static_cast<std::uint8_t>((*entry)[7]);
                header[2] = static_cast<std::uint8_t>((*entry)[8]);
                header[3] = static_cast<std::uint8_t>((*entry)[9]);
            } else if (entry->size() >= 8 && entry->starts_with("_SM_")) {
                header[1] = static_cast<std::uint8_t>((*entry)[6]);
                header[2] = static_cast<std::uint8_t>((*entry)[7]);
            }
        }
        const auto length = static_cast<std::uint32_t>(table->size());
        for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        const std::uint32_t total = length + 8;
        if (buffer.size() < total) return total;
        std::memcpy(buffer.data(), header, 8);
        std::memcpy(buffer.data() + 8, table->data(), length);
        return total;
    }
};

}  // namespace

std::unique_ptr<FirmwareTables> open_firmware_tables() { return std::make_unique<SysfsFirmwareTables>(); }

}  // namespace od::kelvix::platform
