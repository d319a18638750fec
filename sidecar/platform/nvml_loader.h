#pragma once
// Where kelvix finds NVML. It runs elevated, so the library comes only from places an ordinary
// user cannot write: Windows: nvml.dll from the system folder or kelvix's own folder, else the
// driver's NVSMI folder under Program Files by full path (as the main program's binding does);
// Linux: libnvidia-ml.so.1 by absolute path from the system library folders. Never PATH or the
// current folder.

#include <memory>

#include "platform/nvml.h"

namespace od::kelvix::platform {

std::unique_ptr<od::platform::NvmlLoader> open_nvml_loader();

}  // namespace od::kelvix::platform
