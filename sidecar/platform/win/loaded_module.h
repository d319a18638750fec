#pragma once
// The Library over a module already loaded, for the Win32 loaders that choose their own search
// places.

#include <windows.h>

#include <memory>

#include "sidecar/platform/library.h"

namespace od::kelvix::platform {

// Owns the module from here on (freed with the Library); nullptr for a null module.
std::unique_ptr<Library> adopt_module(HMODULE module);

}  // namespace od::kelvix::platform
