/*
 * Opens a file by path and accepts it only if the open descriptor turns out to be a regular file,
 * and reads a descriptor up to a byte limit.
 */
#include "platform/linux/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/files.h"

namespace od::platform {

std::expected<UniqueFd, OsError> open_regular_file(int dirfd, const char* path, std::string_view label) {
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    UniqueFd fd(::openat(dirfd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        // ELOOP: the last component is a link. ENXIO: a pipe with nobody writing (not opened
        // for reading here, but the same refusal).
        if (errno == ELOOP || errno == ENXIO) return std::unexpected(not_plain_file_error(label));
        return std::unexpected(last_os_error());
    }
    struct stat st{};
    // The check is made on the descriptor, so replacing the path afterwards cannot change what was
    // checked.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_plain_file_error(label));
    return fd;
}

std::expected<std::string, OsError> read_up_to(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < limit) {
        // With a limit of 70000 the first request is for 65536 bytes and, if that is filled, the
        // next for 4464. Reaching the limit is not reported as an error.
        const std::size_t want = std::min(sizeof buffer, limit - bytes.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace od::platform
