#include "platform/tool_file.h"

#include "platform/files.h"
#include "platform/linux/owner_rule.h"
#include "platform/process.h"
#include "platform/linux/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

namespace od::platform {
namespace {

class LinuxToolFile final : public ToolFile {
public:
    LinuxToolFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    const std::filesystem::path& path() const override { return path_; }
    std::expected<std::uint64_t, OsError> size() override {
        struct stat st{};
        if (::fstat(fd_.get(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
        return static_cast<std::uint64_t>(st.st_size);
    }
    std::expected<std::string, OsError> read_all() override {
        std::string out;
        char buffer[65536];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error_from_errno(errno));
            }
            if (n == 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
    }
    std::expected<std::unique_ptr<ToolFile>, OsError> duplicate() override {
        UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy) return std::unexpected(os_error_from_errno(errno));
        return std::make_unique<LinuxToolFile>(path_, std::move(copy));
    }
    std::intptr_t native() const override { return fd_.get(); }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace

std::expected<std::unique_ptr<ToolFile>, OsError> open_tool_file(const std::filesystem::path& path, bool follow_links) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW)));
    if (!fd) {
        if (errno == ELOOP && !follow_links) return std::unexpected(linked_path_error(path_to_utf8(path)));
        return std::unexpected(os_error_from_errno(errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(os_error_from_errno(EISDIR));
    return std::make_unique<LinuxToolFile>(path, std::move(fd));
}

std::expected<std::optional<std::string>, OsError> file_other_writer(const ToolFile& file) {
    struct stat st{};
    if (::fstat(static_cast<int>(file.native()), &st) != 0) return std::unexpected(os_error_from_errno(errno));
    return posix_other_writer(st.st_uid, st.st_mode);
}

std::expected<std::array<std::uint8_t, 32>, std::string> file_sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        return std::unexpected("EVP_Digest failed");
    return digest;
}

}  // namespace od::platform
