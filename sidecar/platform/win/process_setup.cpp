#include "sidecar/platform/process_setup.h"

#include <windows.h>

namespace od::kelvix::platform {

void prepare_process() {
    // kelvix runs elevated: a library planted in the current folder, on PATH or in its own folder
    // (which the user may be able to change) must never load. A driver's library it loads from a
    // checked folder is named by full path.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace od::kelvix::platform
