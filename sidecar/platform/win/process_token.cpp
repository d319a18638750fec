/*
 * Tells whether the current process runs elevated by querying its own access token. A token that
 * cannot be opened or read counts as not elevated, and the handle is closed before the answer is
 * formed.
 */
#include "sidecar/platform/process_token.h"

#include <windows.h>

namespace od::kelvix::platform {
namespace {

class WinProcessToken final : public ProcessToken {
public:
    bool is_elevated() override {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        TOKEN_ELEVATION elevation{};
        DWORD returned = 0;
        const bool read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &returned);
        CloseHandle(token);
        return read && elevation.TokenIsElevated != 0;
    }
};

}  // namespace

std::unique_ptr<ProcessToken> open_process_token() {
    return std::make_unique<WinProcessToken>();
}

}  // namespace od::kelvix::platform
