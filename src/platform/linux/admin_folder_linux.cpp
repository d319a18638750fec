#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/admin_folder.h"

namespace od::platform {

std::expected<void, OsError> create_admin_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int saved = errno;
        OsError error = os_error_from_errno(saved);
        // The same code as the Windows call, so callers test one value for a name already taken.
        if (saved == EEXIST) error.code = 183;
        return std::unexpected(error);
    }
    // mkdir applies the umask, which can only take bits away; set the mode exactly anyway so the
    // folder never depends on the caller's umask.
    if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<bool, OsError> is_admin_owned(const std::filesystem::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(last_os_error());
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace od::platform
