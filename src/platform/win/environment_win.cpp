/*
 * Reads and changes the process's environment variables, tells whether the process is elevated,
 * and finds its executable, its arguments and the system folder. Text is UTF-8 on the caller's
 * side and UTF-16 towards Windows, with the conversion done at each call. The environment object
 * keeps no state of its own: what one call sets, the next reads back from the process. Calls whose
 * result has no known length retry with a larger buffer until the answer fits.
 */
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <vector>

#include "base/text.h"
#include "platform/environment.h"

namespace od::platform {

namespace {

// An equals sign would end the name early in a NAME=VALUE entry, and a NUL would cut the string
// passed to Windows, so that another variable would be touched.
bool valid_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

class WinEnvironment : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        if (!valid_name(name)) return std::nullopt;
        const std::wstring wide = od::text::to_wide(name);
        std::vector<wchar_t> buffer(256);
        for (;;) {
            // An empty value also gives length 0 and need not set the last error; a stale "not
            // found" left by an earlier call would then make it look unset.
            SetLastError(ERROR_SUCCESS);
            const DWORD length =
                GetEnvironmentVariableW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0) {
                // Zero is both "unset" and "set to the empty text"; only the last error tells.
                if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
                return std::string();
            }
            // On success the length leaves out the NUL, so it is below the buffer size. A value of
            // 300 units first returns 301, the buffer grows to 302, and the second call returns
            // 300.
            if (length < buffer.size()) {
                return od::text::from_wide({buffer.data(), length});
            }
            buffer.resize(length + 1);  // the size needed, NUL included; the value may still grow
        }
    }

    std::expected<void, OsError> set(std::string_view name, std::string_view value) override {
        if (!valid_name(name) || value.find('\0') != std::string_view::npos) {
            return std::unexpected(os_error(kErrorInvalidParameter));
        }
        if (!SetEnvironmentVariableW(od::text::to_wide(name).c_str(), od::text::to_wide(value).c_str())) {
            return std::unexpected(last_os_error());
        }
        return {};
    }

    std::expected<void, OsError> unset(std::string_view name) override {
        if (!valid_name(name)) return std::unexpected(os_error(kErrorInvalidParameter));
        // A null value deletes the variable. One that was not there counts as success, so
        // unsetting twice is harmless.
        if (!SetEnvironmentVariableW(od::text::to_wide(name).c_str(), nullptr) &&
            GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
            return std::unexpected(last_os_error());
        }
        return {};
    }

    std::vector<std::string> names() const override {
        std::vector<std::string> out;
        wchar_t* block = GetEnvironmentStringsW();
        if (!block) return out;
        // NAME=VALUE entries one after the other, each ended by a NUL, the block by an empty one.
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            if (*entry == L'=') continue;  // a drive's current folder, "=C:=C:\..."
            const std::wstring_view text(entry);
            out.push_back(od::text::from_wide(text.substr(0, text.find(L'='))));
        }
        FreeEnvironmentStringsW(block);
        return out;
    }

    // Any failure to open or query the token reads as not elevated.
    bool is_elevated() const override {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
        CloseHandle(token);
        return ok && elevation.TokenIsElevated != 0;
    }
};

}  // namespace

std::unique_ptr<Environment> default_environment() { return std::make_unique<WinEnvironment>(); }

}  // namespace od::platform

namespace od::platform {

std::expected<std::filesystem::path, OsError> current_exe_path() {
    // The path may be longer than MAX_PATH; the call truncates without failing, so grow the
    // buffer until the answer is shorter than it.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::unexpected(last_os_error());
        if (length < buffer.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return std::filesystem::path(std::wstring(buffer.data(), length));
        // Doubling from 260 passes 33280 and reaches 66560, the first size at or above 65536; if
        // that is still too small, the search ends with an error.
        if (buffer.size() >= 32768 * 2) return std::unexpected(os_error(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    int count = 0;
    // Windows' own UTF-16 command line is preferred because argv has been through the ANSI code
    // page and may have lost characters. The array and its strings are one block, so a single
    // LocalFree releases them.
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) args.push_back(text::from_wide(wide[i]));
        LocalFree(wide);
        return args;
    }
    for (int i = 0; i < argc; ++i) args.push_back(text::utf8_lossy(argv[i]));
    return args;
}

std::expected<std::filesystem::path, std::string> windows_system_directory() {
    constexpr UINT kUnits = 32768;
    std::vector<wchar_t> buffer(kUnits);
    const UINT length = GetSystemDirectoryW(buffer.data(), kUnits);
    // A length of kUnits or more is the size that would be needed, not a path that was written.
    if (length == 0 || length >= kUnits) return std::unexpected(std::string("Windows system directory is unavailable"));
    // A lone surrogate cannot be named as a path to the child, so it is refused rather than replaced.
    for (UINT i = 0; i < length; ++i) {
        const unsigned unit = static_cast<unsigned short>(buffer[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const unsigned next = i + 1 < length ? static_cast<unsigned short>(buffer[i + 1]) : 0;
            if (next < 0xDC00 || next > 0xDFFF) return std::unexpected(std::string("Invalid Windows system directory"));
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::unexpected(std::string("Invalid Windows system directory"));
        }
    }
    return std::filesystem::path(std::wstring(buffer.data(), length));
}

}  // namespace od::platform
