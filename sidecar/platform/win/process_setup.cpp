#include "sidecar/platform/process_setup.h"

#include <windows.h>
#include <shellapi.h>

#include "base/text.h"

namespace od::kelvix::platform {

void prepare_process() {
    // kelvix runs elevated: a library planted in the current folder or on PATH must never load.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) {
            args.push_back(text::from_wide(wide[i]));
        }
        LocalFree(wide);
        return args;
    }
    for (int i = 0; i < argc; ++i) args.push_back(text::utf8_lossy(argv[i]));
    return args;
}

}  // namespace od::kelvix::platform
