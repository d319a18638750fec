#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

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

namespace {

std::string sid_text(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return {};
    LPWSTR wide = nullptr;
    if (!ConvertSidToStringSidW(sid, &wide)) return {};
    std::string out;
    for (const wchar_t* c = wide; *c != L'\0'; ++c) out.push_back(static_cast<char>(*c));  // SIDs are ASCII
    LocalFree(wide);
    return out;
}

}  // namespace

std::expected<std::optional<std::string>, OsError> handle_other_writer(HANDLE handle) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return std::unexpected(os_error(status));
    struct Free {
        PSECURITY_DESCRIPTOR d;
        ~Free() { LocalFree(d); }
    } free_descriptor{descriptor};
    std::optional<std::vector<AccessEntry>> entries;
    if (dacl != nullptr) {
        entries.emplace();
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* raw = nullptr;
            if (!GetAce(dacl, i, &raw)) return std::unexpected(last_os_error());
            const auto* header = static_cast<const ACE_HEADER*>(raw);
            AccessEntry entry;
            entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
            switch (header->AceType) {
                case ACCESS_ALLOWED_ACE_TYPE:
                case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
                case ACCESS_DENIED_ACE_TYPE:
                case ACCESS_DENIED_CALLBACK_ACE_TYPE: {
                    // These four share the layout of ACCESS_ALLOWED_ACE up to the SID.
                    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
                    entry.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
                                  header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
                    entry.mask = ace->Mask;
                    entry.sid = sid_text(const_cast<DWORD*>(&ace->SidStart));
                    break;
                }
                case SYSTEM_AUDIT_ACE_TYPE:
                case SYSTEM_MANDATORY_LABEL_ACE_TYPE: continue;
                default:
                    // An entry of a kind not read here counts as one that lets someone change it.
                    entry.mask = GENERIC_ALL;
                    entry.sid = "an access entry of type " + std::to_string(header->AceType);
                    break;
            }
            entries->push_back(std::move(entry));
        }
    }
    return other_writer(sid_text(owner), entries);
}

}  // namespace od::platform
