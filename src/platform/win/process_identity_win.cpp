/*
 * Opens a process by id and answers questions about it through the single handle that open()
 * obtained, so the times, the image path and the user comparison concern the same process even if
 * its id is given to another one later. The handle asks for limited query access only, and the
 * identity object owns it. Each failed system call is passed on to the caller as an error value.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/process_identity.h"
#include "platform/win/security_win.h"
#include "platform/win/unique_handle.h"

namespace od::platform {
namespace {

std::uint64_t filetime_value(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

class WinIdentityHandle final : public IdentityHandle {
public:
    explicit WinIdentityHandle(UniqueHandle handle) : handle_(std::move(handle)) {}

    std::expected<ProcessTimes, OsError> times() override {
        FILETIME created{}, exited{}, kernel{}, user{};
        if (!GetProcessTimes(handle_.get(), &created, &exited, &kernel, &user)) {
            return std::unexpected(last_os_error());
        }
        // The exit time has meaning only once the process has ended.
        return ProcessTimes{filetime_value(created), filetime_value(exited)};
    }

    std::expected<std::string, OsError> image_path() override {
        std::vector<wchar_t> buffer(32768);
        // Goes in as the capacity in characters and comes back as the path's length without the
        // terminating NUL, which is what the view below needs.
        DWORD size = static_cast<DWORD>(buffer.size());
        if (!QueryFullProcessImageNameW(handle_.get(), 0, buffer.data(), &size)) {
            return std::unexpected(last_os_error());
        }
        const std::u16string_view path(reinterpret_cast<const char16_t*>(buffer.data()), size);
        return text::utf16_to_utf8_lossy(path);
    }

    std::expected<bool, OsError> runs_as_this_user() override {
        auto theirs = process_user_sid(handle_.get());
        if (!theirs) return std::unexpected(theirs.error());
        auto ours = current_user_sid();
        if (!ours) return std::unexpected(ours.error());
        return EqualSid(theirs->data(), ours->data()) != FALSE;
    }

private:
    UniqueHandle handle_;
};

class WinIdentitySource final : public ProcessIdentitySource {
public:
    std::expected<std::unique_ptr<IdentityHandle>, OsError> open(std::uint32_t pid) override {
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (h == nullptr) return std::unexpected(last_os_error());
        return std::make_unique<WinIdentityHandle>(UniqueHandle(h));
    }
};

}  // namespace

std::shared_ptr<ProcessIdentitySource> default_process_identity_source() {
    return std::make_shared<WinIdentitySource>();
}

}  // namespace od::platform
