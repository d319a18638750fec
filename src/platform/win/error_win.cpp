#include <windows.h>

#include "base/text.h"
#include "platform/error.h"

namespace od::platform {

OsError os_error(std::uint32_t code) {
    wchar_t buffer[2048];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                  buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    if (length == 0) return OsError{code, "Unknown error"};
    std::u16string_view wide(reinterpret_cast<const char16_t*>(buffer), length);
    std::string message = od::text::utf16_to_utf8_lossy(wide);
    // System messages end in a line break (sometimes with blanks before it).
    while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == '\r' ||
                                message.back() == '\n')) {
        message.pop_back();
    }
    return OsError{code, std::move(message)};
}

OsError last_os_error() { return os_error(GetLastError()); }

}  // namespace od::platform
