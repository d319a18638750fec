#pragma once
// Win32 details of the registry that tests check directly.

#include <windows.h>

#include "platform/registry.h"

namespace od::platform {

// The REGSAM handed to RegOpenKeyExW / RegCreateKeyExW: the access rights plus the view's
// KEY_WOW64_64KEY or KEY_WOW64_32KEY.
REGSAM registry_sam(RegistryAccess access, RegistryView view);

HKEY hive_handle(Hive hive);

}  // namespace od::platform
