#include "maintenance/file_io.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace od::maintenance {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const std::filesystem::path& path, bool write) {
    errno = 0;
#ifdef _WIN32
    return File(_wfopen(path.c_str(), write ? L"wb" : L"rb"));
#else
    return File(std::fopen(path.c_str(), write ? "wb" : "rb"));
#endif
}

platform::OsError failure() { return platform::os_error_from_errno(errno != 0 ? errno : EIO); }

}  // namespace

std::expected<std::string, platform::OsError> read_whole_file(const std::filesystem::path& path) {
    File file = open_file(path, false);
    if (!file) return std::unexpected(failure());
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, n);
        if (n < sizeof buffer) {
            if (std::ferror(file.get())) return std::unexpected(failure());
            break;
        }
    }
    return bytes;
}

std::expected<void, platform::OsError> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    File file = open_file(path, true);
    if (!file) return std::unexpected(failure());
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        return std::unexpected(failure());
    }
    if (std::fflush(file.get()) != 0) return std::unexpected(failure());
    return {};
}

}  // namespace od::maintenance
