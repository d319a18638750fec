/*
 * Builds OsError values from Windows codes or the current errno, with "Unknown error" where no
 * message exists.
 */
#include <cerrno>

#include "platform/error.h"
#include "platform/error_table.h"

namespace od::platform {

OsError os_error(std::uint32_t code) {
    auto message = english_windows_message(code);
    return OsError{code, message ? std::string(*message) : std::string("Unknown error")};
}

OsError last_os_error() { return os_error_from_errno(errno); }

}  // namespace od::platform
