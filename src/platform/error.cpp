#include "platform/error.h"

#include <cerrno>
#include <optional>
#include <string_view>
#include <cstring>
#include <utility>

#include "platform/error_table.h"

namespace od::platform {

std::string OsError::text() const {
    std::string out = message;
    out.append(" (os error ").append(std::to_string(code)).append(")");
    return out;
}

namespace {

struct Entry {
    std::uint32_t code;
    const char* text;
};

// The English system messages of the codes that the program's own calls produce. Kept sorted.
constexpr Entry kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {16, "The directory cannot be removed."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {23, "Data error (cyclic redundancy check)."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {222, "The file type being saved or retrieved has been blocked."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {232, "The pipe is being closed."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {740, "The requested operation requires elevation."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1060, "The specified service does not exist as an installed service."},
    {1062, "The service has not been started."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1168, "Element not found."},
    {1223, "The operation was canceled by the user."},
    {1314, "A required privilege is not held by the client."},
    {1392, "The file or directory is corrupted and unreadable."},
    {1460, "This operation returned because the timeout period expired."},
    {1921, "The name of the file cannot be resolved by the system."},
    {4390, "The file or directory is not a reparse point."},
};

}  // namespace

std::optional<std::string_view> english_windows_message(std::uint32_t code) {
    for (const Entry& e : kMessages) {
        if (e.code == code) return std::string_view(e.text);
    }
    return std::nullopt;
}

OsError os_error_from_errno(int errno_value) {
    std::uint32_t code = 0;
    switch (errno_value) {
        case ENOENT: code = 2; break;
        case ENOTDIR: code = 3; break;
        case EMFILE: code = 4; break;
        case EACCES:
        case EPERM:
        case EISDIR: code = 5; break;
        case EBADF: code = 6; break;
        case ENOMEM: code = 8; break;
        case EXDEV: code = 17; break;
        case EROFS: code = 19; break;
        case ENOSYS: code = 50; break;
        case EEXIST: code = 80; break;
        case EINVAL: code = 87; break;
        case EPIPE: code = 109; break;
        case ENOSPC: code = 112; break;
        case ENOTEMPTY: code = 145; break;
        case EBUSY: code = 170; break;
        case ENAMETOOLONG: code = 206; break;
        case EIO: code = 1117; break;
#ifdef EDQUOT
        case EDQUOT: code = 112; break;
#endif
#ifdef ETIMEDOUT
        case ETIMEDOUT: code = 1460; break;
#endif
#ifdef ECANCELED
        case ECANCELED: code = 1223; break;
#endif
#ifdef ELOOP
        case ELOOP: code = 1921; break;
#endif
#if defined(ENOTSUP)
        case ENOTSUP: code = 50; break;
#endif
        default: {
            // No Windows counterpart: keep the C library's own number and words.
            std::string message = std::strerror(errno_value);
            while (!message.empty() && (message.back() == ' ' || message.back() == '\n')) message.pop_back();
            return OsError{static_cast<std::uint32_t>(errno_value), std::move(message)};
        }
    }
    return os_error(code);
}

OsError os_error_from(const std::error_code& error) {
#ifdef _WIN32
    if (error.category() == std::system_category()) return os_error(static_cast<std::uint32_t>(error.value()));
#endif
    return os_error_from_errno(error.value());
}

}  // namespace od::platform
