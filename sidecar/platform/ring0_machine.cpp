/*
 * Holds a driver's file by passing its path, with one fixed rule, to the main program's check.
 */
#include "sidecar/platform/ring0_machine.h"

namespace od::kelvix::platform {

std::expected<od::platform::HeldFile, od::platform::HeldFileError> hold_protected_file(
    const std::filesystem::path& path) {
    return od::platform::hold_checked_file(path, od::platform::FileRule{true, false, std::nullopt});
}

}  // namespace od::kelvix::platform
