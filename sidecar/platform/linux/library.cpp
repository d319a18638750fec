#include "sidecar/platform/library.h"
#include "sidecar/platform/linux/drm_devices.h"

namespace od::kelvix::platform {

// The vendor and driver libraries are Windows files; on Linux none of them is ever present.
std::unique_ptr<Library> load_system_library(std::u16string_view) { return nullptr; }

LibraryLoader default_library_loader() { return linux_host::vendor_library_standins("/"); }

}  // namespace od::kelvix::platform
