#include <system_error>

#include "platform/vjoy.h"

namespace od::platform {

std::expected<std::filesystem::path, VjoyLocateError> locate_vjoy_library(const Folders& folders) {
    auto program_files = folders.known(KnownFolder::program_files);
    if (!program_files || program_files->empty()) return std::unexpected(VjoyLocateError::no_program_files);
    for (const char* relative : {"vJoy/x64/vJoyInterface.dll", "vJoy/vJoyInterface.dll"}) {
        std::filesystem::path candidate = *program_files / std::filesystem::path(relative).make_preferred();
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return std::unexpected(VjoyLocateError::not_installed);
}

}  // namespace od::platform
