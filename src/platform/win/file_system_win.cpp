// The file-system facility on Windows: FindFirstFileExW for listings (the reparse tag comes with
// each entry) and handles opened with FILE_FLAG_OPEN_REPARSE_POINT for an entry's own
// attributes, so that a junction or link is described and never followed.

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "platform/file_system.h"
#include "platform/win/regular_file.h"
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

class WinFileSystem final : public WritableFileSystem {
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
        auto handle = open_regular_file(wide(path), path, true);
        if (!handle) return std::unexpected(handle.error());
        return read_up_to(handle->get(), max_bytes);
    }

    std::optional<std::filesystem::path> native_path(std::string_view path) const override {
        return std::filesystem::path(wide(path));
    }

    std::expected<FileMetadata, OsError> followed_metadata(std::string_view path) const override {
        UniqueHandle h(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.valid()) return std::unexpected(last_os_error());
        BY_HANDLE_FILE_INFORMATION data{};
        if (!GetFileInformationByHandle(h.get(), &data)) return std::unexpected(last_os_error());
        FileMetadata meta;
        meta.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!meta.is_directory) meta.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        // 100-nanosecond intervals since 1601; floor division keeps times before 1970 right.
        const std::int64_t ticks =
            static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                      data.ftLastWriteTime.dwLowDateTime);
        const std::int64_t since_1970 = ticks - 116444736000000000LL;
        std::int64_t seconds = since_1970 / 10000000;
        std::int64_t rest = since_1970 % 10000000;
        if (rest < 0) {
            rest += 10000000;
            --seconds;
        }
        meta.last_write_seconds = seconds;
        meta.last_write_nanoseconds = static_cast<std::uint32_t>(rest * 100);
        return meta;
    }

    std::expected<void, OsError> rename_no_replace(std::string_view from, std::string_view to) override {
        if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
            return std::unexpected(last_os_error());
        }
        return {};
    }

    std::expected<void, OsError> rename_replace_file(std::string_view from, std::string_view to) override {
        if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return std::unexpected(last_os_error());
        }
        return {};
    }

    std::expected<void, OsError> create_new_file(std::string_view path, std::string_view bytes) override {
        const std::wstring name = wide(path);
        UniqueHandle h(
            CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.valid()) return std::unexpected(last_os_error());
        std::size_t done = 0;
        std::optional<OsError> failure;
        while (done < bytes.size() && !failure) {
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
            DWORD wrote = 0;
            if (!WriteFile(h.get(), bytes.data() + done, want, &wrote, nullptr)) {
                failure = last_os_error();
            } else {
                done += wrote;
            }
        }
        if (!failure && !FlushFileBuffers(h.get())) failure = last_os_error();
        if (failure) {
            h.reset();
            DeleteFileW(name.c_str());
            return std::unexpected(std::move(*failure));
        }
        return {};
    }

    std::expected<void, OsError> write_file_atomic(std::string_view path, std::string_view bytes) override {
        return platform::write_file_atomic(std::filesystem::path(wide(path)), bytes);
    }

    std::expected<void, OsError> copy_file(std::string_view from, std::string_view to, bool replace) override {
        if (!CopyFileW(wide(from).c_str(), wide(to).c_str(), replace ? FALSE : TRUE)) {
            return std::unexpected(last_os_error());
        }
        return {};
    }

    std::expected<void, OsError> delete_file(std::string_view path) override {
        if (!DeleteFileW(wide(path).c_str())) return std::unexpected(last_os_error());
        return {};
    }

    std::expected<void, OsError> create_folders(std::string_view path) override {
        std::string prefix = winpath::root(path);
        if (prefix.empty()) return std::unexpected(os_error(ERROR_PATH_NOT_FOUND));
        for (const auto& component : winpath::components(winpath::normalize(path))) {
            prefix = winpath::join(prefix, component);
            if (CreateDirectoryW(wide(prefix).c_str(), nullptr)) continue;
            const DWORD code = GetLastError();
            if (code != ERROR_ALREADY_EXISTS) return std::unexpected(os_error(code));
            const DWORD attributes = GetFileAttributesW(wide(prefix).c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                return std::unexpected(os_error(ERROR_ALREADY_EXISTS));
            }
        }
        return {};
    }

    std::expected<std::string, OsError> final_path(std::string_view path) const override {
        UniqueHandle h(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.valid()) return std::unexpected(last_os_error());
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            if (n == 0) return std::unexpected(last_os_error());
            if (n < buffer.size()) {
                buffer.resize(n);
                break;
            }
            buffer.resize(n + 1);
        }
        std::string text = od::text::from_wide(buffer);
        if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
        if (text.starts_with("\\\\?\\")) return text.substr(4);
        return text;
    }
};

}  // namespace

std::unique_ptr<FileSystem> default_file_system() { return std::make_unique<WinFileSystem>(); }

std::unique_ptr<WritableFileSystem> default_writable_file_system() { return std::make_unique<WinFileSystem>(); }

}  // namespace od::platform
