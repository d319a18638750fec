#include "sidecar/platform/nvml_loader.h"

#include "platform/files.h"

namespace od::kelvix::platform {

std::unique_ptr<od::platform::NvmlLoader> open_nvml_loader() {
    // The system folder, then the driver's own folder by full path; never kelvix's folder, which
    // may be one the user can change.
    return od::platform::default_nvml_loader(
        std::shared_ptr<const od::platform::Folders>(od::platform::default_folders()));
}

}  // namespace od::kelvix::platform
