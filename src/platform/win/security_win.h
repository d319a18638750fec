#pragma once
// Access lists shared by the folders that only the program may write: the private per-run folder
// and the local backups.

#include <windows.h>

#include <expected>
#include <vector>

#include "platform/environment.h"
#include "platform/error.h"
#include "platform/win/unique_handle.h"

namespace od::platform {

// An access list for SYSTEM, Administrators and, for a program without elevation (which would
// otherwise be shut out of its own folder), the user.
class AdminOnlySecurity {
public:
    // admin_owner: the object is owned by Administrators instead of the token's default owner;
    // only an elevated program may do that.
    std::expected<void, OsError> build(bool admin_owner = false) {
        DWORD size = sizeof system_;
        if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &size)) return std::unexpected(last_os_error());
        size = sizeof admins_;
        if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &size)) {
            return std::unexpected(last_os_error());
        }
        std::vector<PSID> sids{system_, admins_};
        if (!default_environment()->is_elevated()) {
            if (auto user = user_sid(); user) {
                user_ = std::move(*user);
                sids.push_back(user_.data());
            } else {
                return std::unexpected(user.error());
            }
        }
        DWORD acl_size = sizeof(ACL);
        for (PSID sid : sids) acl_size += sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        acl_.resize(acl_size);
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!InitializeAcl(acl, acl_size, ACL_REVISION)) return std::unexpected(last_os_error());
        for (PSID sid : sids) {
            if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                       sid)) {
                return std::unexpected(last_os_error());
            }
        }
        if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return std::unexpected(last_os_error());
        }
        if (admin_owner && !SetSecurityDescriptorOwner(&descriptor_, admins_, FALSE)) {
            return std::unexpected(last_os_error());
        }
        attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
        return {};
    }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    static std::expected<std::vector<BYTE>, OsError> user_sid() {
        using Handle = UniqueHandle;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(last_os_error());
        Handle owned(token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            return std::unexpected(last_os_error());
        }
        const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        const auto* first = static_cast<const BYTE*>(sid);
        return std::vector<BYTE>(first, first + GetLengthSid(sid));
    }

    BYTE system_[SECURITY_MAX_SID_SIZE]{};
    BYTE admins_[SECURITY_MAX_SID_SIZE]{};
    std::vector<BYTE> user_;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace od::platform
