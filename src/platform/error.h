#pragma once
// Operating-system errors as the program shows them: the system's message for a Windows error
// code followed by " (os error <code>)". Error codes are Windows codes on every target, so that
// feature code can test for "not found" (2) or "access denied" (5) the same way everywhere.

#include <cstdint>
#include <string>
#include <system_error>

namespace od::platform {

// Windows error codes that callers test for by value.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorNotSameDevice = 17;
inline constexpr std::uint32_t kErrorFileExists = 80;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorBadPathname = 161;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorBadFileType = 222;
inline constexpr std::uint32_t kErrorFileTooLarge = 223;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorRegistryCorrupt = 1009;
inline constexpr std::uint32_t kErrorKeyDeleted = 1018;
inline constexpr std::uint32_t kErrorCancelled = 1223;

struct OsError {
    std::uint32_t code = 0;
    // The system's message with trailing white space removed.
    std::string message;

    // "<message> (os error <code>)"
    std::string text() const;
    // The registry and the file system both answer 2 (and paths 3) for something missing.
    bool not_found() const { return code == kErrorFileNotFound || code == kErrorPathNotFound; }

    friend bool operator==(const OsError&, const OsError&) = default;
};

// The error for a Windows error code with the system's message. On Windows the message comes
// from FormatMessageW; elsewhere from a table of the English Windows texts of the codes this
// program meets (an unknown code reads "Unknown error").
OsError os_error(std::uint32_t code);

// The calling thread's last error: GetLastError() on Windows, errno elsewhere (mapped with
// os_error_from_errno).
OsError last_os_error();

// Maps a C library errno value to the Windows code of the same failure (ENOENT -> 2,
// EACCES -> 5, ENOSPC -> 112, ...). An errno without a Windows counterpart keeps its own number
// with the C library's message, so nothing is hidden.
OsError os_error_from_errno(int errno_value);

// The error behind a std::error_code from the standard library (std::filesystem and friends):
// Windows codes of the system category stay as they are, errno values are mapped as above.
OsError os_error_from(const std::error_code& error);

}  // namespace od::platform
