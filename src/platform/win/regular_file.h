#pragma once
// Reading a file that another program could have put in place: a regular file on a disk, never
// a folder, pipe, console or other device, and never more than the caller's limit.

#include <windows.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/win/unique_handle.h"

namespace od::platform {

// Opens the file for reading with read, write and delete sharing. With `follow_links` false
// the handle is the entry itself (FILE_FLAG_OPEN_REPARSE_POINT) and any reparse point is
// refused; either way a folder, or a handle whose type is not a disk file (a pipe, the console,
// a device), is not_plain_file_error(label).
std::expected<UniqueHandle, OsError> open_regular_file(const std::wstring& path, std::string_view label,
                                                       bool follow_links);

// At most `limit` bytes from the handle's position.
std::expected<std::string, OsError> read_up_to(HANDLE handle, std::size_t limit);

}  // namespace od::platform
