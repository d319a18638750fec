/*
 * Builds the access-denied error for a changed file, with the path in its message.
 */
#include "platform/private_dir.h"

#include "platform/process.h"

namespace od::platform {

OsError changed_file_error(const std::filesystem::path& path) {
    return OsError{kErrorAccessDenied, "The file " + path_to_utf8(path) + " was changed by another program."};
}

}  // namespace od::platform
