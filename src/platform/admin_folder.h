#pragma once
// Folders whose contents the program trusts later, such as the local backups that a restore
// imports into the registry: nobody but Administrators and SYSTEM may have written them.
//
// - Windows: created with Administrators as owner (when elevated) and a protected access list
//   granting Administrators and SYSTEM full control; a program without elevation adds its own
//   user, or it could not use the folder at all.
// - Linux stand-in: mode 0700, owned by the user.

#include <expected>
#include <filesystem>

#include "platform/error.h"

namespace od::platform {

// Creates the folder, whose parent must exist, exclusively: an existing folder or file at the
// path fails with code 183 and is left as it is.
std::expected<void, OsError> create_admin_folder(const std::filesystem::path& path);

// Whether the path (not followed when it is a link) is owned by Administrators or SYSTEM.
// Linux stand-in: owned by the current user, with neither group nor others allowed to write.
std::expected<bool, OsError> is_admin_owned(const std::filesystem::path& path);

}  // namespace od::platform
