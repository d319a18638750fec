#pragma once
// Where kelvix finds NVML. It runs elevated, so the library comes only from places an ordinary
// user cannot write: Windows: nvml.dll from the system folder, else the driver's NVSMI folder
// under Program Files by full path once that folder passes the check of platform/admin_folder.h
// (the main program's binding, default_nvml_loader); Linux: libnvidia-ml.so.1 by absolute path
// from the system library folders. Never PATH, the current folder or kelvix's own folder.

#include <memory>

#include "platform/nvml.h"

namespace od::kelvix::platform {

std::unique_ptr<od::platform::NvmlLoader> open_nvml_loader();

}  // namespace od::kelvix::platform
