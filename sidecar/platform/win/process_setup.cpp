#include "sidecar/platform/process_setup.h"

#include <windows.h>

namespace od::kelvix::platform {

void prepare_process() {
    // kelvix runs elevated: a library planted in the current folder or on PATH must never load.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
}

}  // namespace od::kelvix::platform
