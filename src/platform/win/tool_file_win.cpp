#include "platform/tool_file.h"

#include "platform/files.h"
#include "platform/process.h"
#include "platform/win/security_win.h"
#include "platform/win/unique_handle.h"

#include <windows.h>
#include <bcrypt.h>

namespace od::platform {
namespace {

class WinToolFile final : public ToolFile {
public:
    WinToolFile(std::filesystem::path path, UniqueHandle handle) : path_(std::move(path)), handle_(std::move(handle)) {}
    const std::filesystem::path& path() const override { return path_; }
    std::expected<std::uint64_t, OsError> size() override {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(handle_.get(), &size)) return std::unexpected(last_os_error());
        return static_cast<std::uint64_t>(size.QuadPart);
    }
    std::expected<std::string, OsError> read_all() override {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(handle_.get(), zero, nullptr, FILE_BEGIN)) return std::unexpected(last_os_error());
        std::string out;
        char buffer[65536];
        for (;;) {
            DWORD read = 0;
            if (!ReadFile(handle_.get(), buffer, sizeof buffer, &read, nullptr))
                return std::unexpected(last_os_error());
            if (read == 0) return out;
            out.append(buffer, read);
        }
    }
    std::expected<std::unique_ptr<ToolFile>, OsError> duplicate() override {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), handle_.get(), GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return std::unexpected(last_os_error());
        return std::make_unique<WinToolFile>(path_, UniqueHandle(copy));
    }
    std::intptr_t native() const override { return reinterpret_cast<std::intptr_t>(handle_.get()); }

private:
    std::filesystem::path path_;
    UniqueHandle handle_;
};

}  // namespace

std::expected<std::unique_ptr<ToolFile>, OsError> open_tool_file(const std::filesystem::path& path, bool follow_links) {
    // Read sharing only: nobody may write, rename or delete the file while it is held.
    UniqueHandle handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    follow_links ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return std::unexpected(last_os_error());
    if (!follow_links) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(last_os_error());
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return std::unexpected(linked_path_error(path_to_utf8(path)));
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(handle.get()) != FILE_TYPE_DISK)
            return std::unexpected(not_plain_file_error(path_to_utf8(path)));
    }
    return std::make_unique<WinToolFile>(path, std::move(handle));
}

std::expected<std::optional<std::string>, OsError> file_other_writer(const ToolFile& file) {
    return handle_other_writer(reinterpret_cast<HANDLE>(file.native()));
}

std::expected<std::array<std::uint8_t, 32>, std::string> file_sha256(std::string_view bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return std::unexpected("BCryptOpenAlgorithmProvider failed");
    struct Close {
        BCRYPT_ALG_HANDLE a;
        ~Close() { BCryptCloseAlgorithmProvider(a, 0); }
    } close_algorithm{algorithm};
    DWORD object_length = 0, written = 0;
    if (BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_length),
                          sizeof object_length, &written, 0) != 0 ||
        written != sizeof object_length || object_length > (1u << 20))
        return std::unexpected("BCryptGetProperty ObjectLength failed");
    std::string object(object_length, '\0');
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(algorithm, &hash, reinterpret_cast<PUCHAR>(object.data()), object_length, nullptr, 0, 0) != 0)
        return std::unexpected("BCryptCreateHash failed");
    struct Destroy {
        BCRYPT_HASH_HANDLE h;
        ~Destroy() { BCryptDestroyHash(h); }
    } destroy_hash{hash};
    // BCryptHashData takes a ULONG length: feed large files in pieces.
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - offset, 1u << 30));
        if (BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + offset)), chunk, 0) != 0)
            return std::unexpected("BCryptHashData failed");
        offset += chunk;
    }
    std::array<std::uint8_t, 32> digest{};
    if (BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) != 0)
        return std::unexpected("BCryptFinishHash failed");
    return digest;
}

}  // namespace od::platform
