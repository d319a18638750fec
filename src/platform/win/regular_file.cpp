/*
 * Opens a file and judges it by the opened handle instead of by its path, so the checks and the
 * later reads concern the same object even if the path is replaced meanwhile.
 */
#include "platform/win/regular_file.h"

#include <algorithm>

#include "platform/files.h"

namespace od::platform {

std::expected<UniqueHandle, OsError> open_regular_file(const std::wstring& path, std::string_view label,
                                                       bool follow_links) {
    // Backup semantics lets a folder open, so that it is refused by what it is rather than
    // failing as "access denied".
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    UniqueHandle handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, flags, nullptr));
    if (!handle.valid()) return std::unexpected(last_os_error());
    // Checked first, because the attribute query below is meant for files on a disk.
    if (GetFileType(handle.get()) != FILE_TYPE_DISK) return std::unexpected(not_plain_file_error(label));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        return std::unexpected(last_os_error());
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::unexpected(not_plain_file_error(label));
    if (!follow_links && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(not_plain_file_error(label));
    }
    return handle;
}

std::expected<std::string, OsError> read_up_to(HANDLE handle, std::size_t limit) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < limit) {
        // With a limit of 100000 the requests are 65536 and then 34464 bytes. A result of exactly
        // the limit does not show whether more follows; a caller who must know can ask for one
        // byte extra.
        const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, limit - bytes.size()));
        DWORD got = 0;
        if (!ReadFile(handle, buffer, want, &got, nullptr)) return std::unexpected(last_os_error());
        // A successful read of zero bytes is the end of the file.
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    return bytes;
}

}  // namespace od::platform
