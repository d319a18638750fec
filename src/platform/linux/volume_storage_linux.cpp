#include "platform/volume_storage.h"

namespace od::platform {
namespace {

// This host keeps no shadow-copy storage: the folder is missing, as on a volume without it.
class HostVolumeStorage final : public VolumeStorage {
public:
    std::expected<std::unique_ptr<DirectoryListing>, std::string> open_system_volume_information(
        std::string_view) override {
        return std::unexpected(std::string("System Volume Information unavailable (3)"));
    }
};

}  // namespace

std::unique_ptr<VolumeStorage> default_volume_storage() { return std::make_unique<HostVolumeStorage>(); }

}  // namespace od::platform
