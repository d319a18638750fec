#pragma once
// Access lists shared by the folders that only the program may write: the private per-run folder
// and the local backups.

#include <windows.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/error.h"
#include "platform/win/unique_handle.h"

namespace od::platform {

// Who besides Administrators, SYSTEM and TrustedInstaller can change the open file or folder
// (other_writer in admin_folder.h on its owner and access list); the handle needs READ_CONTROL.
std::expected<std::optional<std::string>, OsError> handle_other_writer(HANDLE handle);

// The user SID of a process's token (the process opened with at least
// PROCESS_QUERY_LIMITED_INFORMATION), as bytes.
inline std::expected<std::vector<BYTE>, OsError> process_user_sid(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::unexpected(last_os_error());
    UniqueHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        return std::unexpected(last_os_error());
    }
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!IsValidSid(sid)) return std::unexpected(os_error(kErrorInvalidData));
    const auto* first = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(first, first + GetLengthSid(sid));
}

// The SID of the user the process runs as.
inline std::expected<std::vector<BYTE>, OsError> current_user_sid() { return process_user_sid(GetCurrentProcess()); }

// A security descriptor whose protected access list (nothing inherited from the parent) allows
// the given SIDs the given rights and nobody else anything.
class ProtectedAccessList {
public:
    std::expected<void, OsError> build(const std::vector<PSID>& sids, DWORD access, BYTE ace_flags) {
        DWORD acl_size = sizeof(ACL);
        for (PSID sid : sids) acl_size += sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        acl_.resize(acl_size);
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!InitializeAcl(acl, acl_size, ACL_REVISION)) return std::unexpected(last_os_error());
        for (PSID sid : sids) {
            if (!AddAccessAllowedAceEx(acl, ACL_REVISION, ace_flags, access, sid))
                return std::unexpected(last_os_error());
        }
        if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return std::unexpected(last_os_error());
        }
        attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
        return {};
    }
    SECURITY_DESCRIPTOR* descriptor() { return &descriptor_; }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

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
            if (auto user = current_user_sid(); user) {
                user_ = std::move(*user);
                sids.push_back(user_.data());
            } else {
                return std::unexpected(user.error());
            }
        }
        if (auto built = list_.build(sids, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE); !built) {
            return built;
        }
        if (admin_owner && !SetSecurityDescriptorOwner(list_.descriptor(), admins_, FALSE)) {
            return std::unexpected(last_os_error());
        }
        return {};
    }
    SECURITY_ATTRIBUTES* attributes() { return list_.attributes(); }

private:
    BYTE system_[SECURITY_MAX_SID_SIZE]{};
    BYTE admins_[SECURITY_MAX_SID_SIZE]{};
    std::vector<BYTE> user_;
    ProtectedAccessList list_;
};

// An access list that admits only the user the process runs as, with the given rights: for
// objects that carry another launch's data to this user's own instance.
class UserOnlySecurity {
public:
    std::expected<void, OsError> build(DWORD access) {
        auto user = current_user_sid();
        if (!user) return std::unexpected(user.error());
        user_ = std::move(*user);
        return list_.build({user_.data()}, access, 0);
    }
    const std::vector<BYTE>& user() const { return user_; }
    SECURITY_ATTRIBUTES* attributes() { return list_.attributes(); }

private:
    std::vector<BYTE> user_;
    ProtectedAccessList list_;
};

}  // namespace od::platform
