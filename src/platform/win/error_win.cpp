#include <windows.h>

#include "base/text.h"
#include "platform/error.h"

namespace od::platform {

OsError os_error(std::uint32_t code) {
    wchar_t buffer[2048];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                  static_cast<DWORD>(std::size(buffer)), nullptr);
    if (length == 0) return OsError{code, "Unknown error"};
    // System messages end in a line break (sometimes with blanks before it).
    return OsError{code, std::string(od::text::trim_end(od::text::from_wide({buffer, length})))};
}

OsError last_os_error() { return os_error(GetLastError()); }

}  // namespace od::platform
