#pragma once
// Reading a file that another program could have put in place: the file itself, never what a
// link in its last component leads to, never a pipe or device (whose open or read could wait
// for ever), and never more than the caller's limit.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/linux/unique_fd.h"

namespace od::platform {

// Opens `path` (relative to `dirfd`; AT_FDCWD for an ordinary path) for reading as a regular
// file: O_NOFOLLOW | O_NONBLOCK, then fstat. A link, folder, pipe, device or socket is
// not_plain_file_error(label); other failures are the system's.
std::expected<UniqueFd, OsError> open_regular_file(int dirfd, const char* path, std::string_view label);

// At most `limit` bytes from the descriptor's position.
std::expected<std::string, OsError> read_up_to(int fd, std::size_t limit);

}  // namespace od::platform
