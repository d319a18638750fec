// The file-system facility on Windows: FindFirstFileExW for listings (the reparse tag comes with
// each entry) and handles opened with FILE_FLAG_OPEN_REPARSE_POINT for an entry's own
// attributes, so that a junction or link is described and never followed.

#include <windows.h>

#include <string>
#include <utility>

#include "base/text.h"
#include "platform/file_system.h"
#include "platform/win/unique_handle.h"

namespace od::platform {
namespace {

std::wstring wide(std::string_view path) {
    std::string text(path);
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return od::text::to_wide(text);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class WinFileSystem final : public FileSystem {
public:
    std::expected<std::vector<DirEntry>, OsError> list(std::string_view folder) const override {
        std::string base(folder);
        while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
        const std::wstring pattern = wide(base) + L"\\*";
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
        if (find == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
        std::vector<DirEntry> entries;
        DWORD end_error = ERROR_NO_MORE_FILES;
        for (;;) {
            const std::wstring name = data.cFileName;
            if (name != L"." && name != L"..") {
                FileInfo info;
                info.attributes = data.dwFileAttributes;
                if (info.is_reparse_point()) info.reparse_tag = data.dwReserved0;
                if (!info.is_directory()) {
                    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
                }
                std::string utf8 = od::text::from_wide(name);
                entries.push_back(DirEntry{utf8, base + "\\" + utf8, info});
            }
            if (!FindNextFileW(find, &data)) {
                end_error = GetLastError();
                break;
            }
        }
        FindClose(find);
        if (end_error != ERROR_NO_MORE_FILES) return std::unexpected(os_error(end_error));
        return entries;
    }

    std::expected<FileInfo, OsError> info(std::string_view path) const override {
        UniqueHandle h(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.valid()) return std::unexpected(last_os_error());
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
            return std::unexpected(last_os_error());
        }
        FileInfo info;
        info.attributes = tag.FileAttributes;
        if (info.is_reparse_point()) info.reparse_tag = tag.ReparseTag;
        if (!info.is_directory()) {
            FILE_STANDARD_INFO standard{};
            if (GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard)) {
                info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
            }
        }
        return info;
    }

    bool exists(std::string_view path) const override {
        // Opening follows links, so a dangling one does not count.
        UniqueHandle h(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        return h.valid();
    }

    std::expected<std::string, OsError> read_head(std::string_view path, std::size_t max_bytes) const override {
        UniqueHandle h(CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.valid()) return std::unexpected(last_os_error());
        std::string bytes;
        char buffer[65536];
        while (bytes.size() < max_bytes) {
            const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, max_bytes - bytes.size()));
            DWORD got = 0;
            if (!ReadFile(h.get(), buffer, want, &got, nullptr)) return std::unexpected(last_os_error());
            if (got == 0) break;
            bytes.append(buffer, got);
        }
        return bytes;
    }

    std::optional<std::filesystem::path> native_path(std::string_view path) const override {
        return std::filesystem::path(wide(path));
    }
};

}  // namespace

std::unique_ptr<FileSystem> default_file_system() { return std::make_unique<WinFileSystem>(); }

}  // namespace od::platform
