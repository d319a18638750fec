/*
 * Forwards to the shared platform layer's default NVML loader with a null argument.
 */
#include "sidecar/platform/nvml_loader.h"

namespace od::kelvix::platform {

std::unique_ptr<od::platform::NvmlLoader> open_nvml_loader() { return od::platform::default_nvml_loader(nullptr); }

}  // namespace od::kelvix::platform
