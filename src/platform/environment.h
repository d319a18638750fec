#pragma once
// The process environment and the administrator check.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace od::platform {

class Environment {
public:
    virtual ~Environment() = default;

    // The variable's value as UTF-8 (invalid UTF-16 replaced by U+FFFD); nothing when unset.
    // Windows compares names without regard to case.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
    virtual std::expected<void, OsError> set(std::string_view name, std::string_view value) = 0;
    virtual std::expected<void, OsError> unset(std::string_view name) = 0;
    // The name of every variable of the process, as written. Windows keeps the current folder of
    // each drive in hidden entries whose names begin with '='; they are left out.
    virtual std::vector<std::string> names() const = 0;

    // Whether the process runs with administrator rights (Windows: an elevated token).
    virtual bool is_elevated() const = 0;
};

// Removes every variable whose name begins with one of the prefixes, compared without regard to
// case as Windows compares names, and gives the names it removed (a removal that failed ends it
// with that error). The inherited environment is outside input: a start-up clears the settings of
// the libraries that a parent process must not steer.
std::expected<std::vector<std::string>, OsError> unset_with_prefixes(Environment& environment,
                                                                     std::span<const std::string_view> prefixes);

// Windows: GetEnvironmentVariableW / SetEnvironmentVariableW and the token's TokenElevation.
// Linux stand-in: the C library's environment, and effective user id 0 for the administrator.
// Feature code reads the Windows folder variables (APPDATA, LOCALAPPDATA, ProgramData, TEMP,
// TMP, USERPROFILE); where Linux does not set them, the stand-in answers them, names compared
// without regard to case, from the Linux known folders (default_folders) and the home folder.
std::unique_ptr<Environment> default_environment();

// The full path of the running program's file.
// Windows: GetModuleFileNameW of the process's own module, with a buffer that grows until the
// whole path fits. Linux stand-in: the process's own executable link in the proc file system.
std::expected<std::filesystem::path, OsError> current_exe_path();

// The program's arguments as UTF-8, its own name first. Windows takes them from the wide command
// line (CommandLineToArgvW); text that is not valid Unicode has each bad part replaced by U+FFFD.
std::vector<std::string> program_arguments(int argc, char** argv);

// The Windows system folder (C:\Windows\System32) as the system reports it
// (GetSystemDirectoryW into 32,768 units). Fails with "Windows system directory is unavailable"
// when the call answers nothing or does not fit, "Invalid Windows system directory" when the
// answer is not valid UTF-16. The Linux stand-in has no such folder and always gives the first.
std::expected<std::filesystem::path, std::string> windows_system_directory();

}  // namespace od::platform
