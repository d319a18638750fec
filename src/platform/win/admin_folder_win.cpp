#include <windows.h>
#include <aclapi.h>

#include "platform/admin_folder.h"
#include "platform/win/security_win.h"

namespace od::platform {

std::expected<void, OsError> create_admin_folder(const std::filesystem::path& path) {
    AdminOnlySecurity security;
    if (auto built = security.build(default_environment()->is_elevated()); !built) return built;
    // CreateDirectoryW never opens an existing folder: ERROR_ALREADY_EXISTS (183) keeps the
    // creation exclusive, so a folder planted beforehand with another access list is not taken.
    if (!CreateDirectoryW(path.c_str(), security.attributes())) return std::unexpected(last_os_error());
    return {};
}

std::expected<bool, OsError> is_admin_owned(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                               nullptr, nullptr, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return std::unexpected(last_os_error());
    }
    bool trusted = false;
    if (owner != nullptr) {
        trusted = IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid);
    }
    LocalFree(descriptor);
    return trusted;
}

}  // namespace od::platform
