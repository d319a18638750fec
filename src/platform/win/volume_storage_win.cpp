#include <windows.h>

#include <mutex>

#include "platform/volume_storage.h"
#include "platform/win/unique_handle.h"

namespace od::platform {
namespace {

// The token's privileges are shared by every thread: one measurement must not switch the backup
// privilege off while another is between enabling it and opening the folder.
std::mutex& privilege_lock() {
    static std::mutex lock;
    return lock;
}

bool set_backup_privilege(HANDLE token, const LUID& luid, bool enable) {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid = luid;
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    SetLastError(ERROR_SUCCESS);
    if (!AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr)) return false;
    // Success with ERROR_NOT_ALL_ASSIGNED: the token does not hold the privilege.
    return GetLastError() == ERROR_SUCCESS;
}

class WinDirectoryListing final : public DirectoryListing {
public:
    explicit WinDirectoryListing(UniqueHandle folder) : folder_(std::move(folder)) {}

    std::expected<void, std::uint32_t> read(std::span<std::uint8_t> buffer, bool restart) override {
        // FileIdBothDirectoryRestartInfo (11) starts the scan over, FileIdBothDirectoryInfo (10)
        // continues it.
        const auto info_class = static_cast<FILE_INFO_BY_HANDLE_CLASS>(restart ? 11 : 10);
        if (!GetFileInformationByHandleEx(folder_.get(), info_class, buffer.data(),
                                          static_cast<DWORD>(buffer.size()))) {
            return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
        }
        return {};
    }

private:
    UniqueHandle folder_;
};

class WinVolumeStorage final : public VolumeStorage {
public:
    std::expected<std::unique_ptr<DirectoryListing>, std::string> open_system_volume_information(
        std::string_view drive) override {
        std::wstring folder;
        for (char c : drive) folder.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
        folder += L"\\System Volume Information";

        std::lock_guard guard(privilege_lock());
        HANDLE raw_token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw_token)) {
            return std::unexpected("OpenProcessToken failed (" + std::to_string(GetLastError()) + ")");
        }
        UniqueHandle token(raw_token);
        LUID luid{};
        if (!LookupPrivilegeValueW(nullptr, L"SeBackupPrivilege", &luid)) {
            const DWORD code = GetLastError();
            return std::unexpected("SeBackupPrivilege lookup failed (" + std::to_string(code) + ")");
        }
        if (!set_backup_privilege(token.get(), luid, true)) {
            return std::unexpected(std::string("Orvane needs administrator rights to measure restore points"));
        }
        HANDLE raw_folder =
            CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        const DWORD open_error = raw_folder == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        (void)set_backup_privilege(token.get(), luid, false);
        if (raw_folder == INVALID_HANDLE_VALUE) {
            return std::unexpected("System Volume Information unavailable (" + std::to_string(open_error) + ")");
        }
        return std::make_unique<WinDirectoryListing>(UniqueHandle(raw_folder));
    }
};

}  // namespace

std::unique_ptr<VolumeStorage> default_volume_storage() { return std::make_unique<WinVolumeStorage>(); }

}  // namespace od::platform
