#include "sidecar/platform/library.h"

namespace od::kelvix::platform {

// The vendor and driver libraries are Windows files; on Linux none of them is ever present.
std::unique_ptr<Library> load_library(std::u16string_view) { return nullptr; }
std::unique_ptr<Library> load_system_library(std::u16string_view) { return nullptr; }

LibraryLoader default_library_loader() { return {load_library, load_system_library}; }

}  // namespace od::kelvix::platform
