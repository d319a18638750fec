/*
 * Answers questions about the process's surroundings: its environment variables, its elevation,
 * its own path and its arguments. A variable is first sought in the real environment; when it is
 * missing there, a few Windows folder names are answered from the known folders instead. Reads and
 * changes of the environment go through one process-wide mutex, and names are checked before they
 * reach the C library.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/environment.h"
#include "platform/files.h"
#include "base/text.h"

namespace od::platform {

namespace {

// setenv and getenv are not safe against each other; this object's users at least never race.
std::mutex& environment_mutex() {
    // One mutex for every LinuxEnvironment, since the environment it guards belongs to the whole
    // process. A function-local static is built on first use, even when threads arrive together.
    static std::mutex mutex;
    return mutex;
}

// '=' ends a name inside an environment entry, and a zero byte would cut the name short in
// c_str(), so "PATH\0x" would quietly mean "PATH".
bool valid_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::string> windows_folder_variable(std::string_view name) {
    auto folders = default_folders();
    std::optional<KnownFolder> folder;
    // These names match in any case, as on Windows, while getenv regards case: "appdata" reaches
    // this point even when APPDATA is set in the real environment.
    if (winpath::equal_ignore_case(name, "APPDATA")) folder = KnownFolder::roaming_app_data;
    if (winpath::equal_ignore_case(name, "LOCALAPPDATA")) folder = KnownFolder::local_app_data;
    if (winpath::equal_ignore_case(name, "ProgramData")) folder = KnownFolder::program_data;
    if (winpath::equal_ignore_case(name, "TEMP") || winpath::equal_ignore_case(name, "TMP")) folder = KnownFolder::temp;
    if (folder) {
        auto path = folders->known(*folder);
        if (path) return path->string();
        return std::nullopt;
    }
    if (winpath::equal_ignore_case(name, "USERPROFILE")) {
        // The Documents folder's parent is the home folder by construction.
        auto documents = folders->known(KnownFolder::documents);
        if (documents) return documents->parent_path().string();
    }
    return std::nullopt;
}

class LinuxEnvironment : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override {
        if (!valid_name(name)) return std::nullopt;
        {
            // getenv returns a pointer into the environment, which a later setenv may overwrite or
            // free, so the value is copied before the lock goes. The lock ends before the folder
            // lookup, because one thread cannot take this mutex twice.
            std::lock_guard lock(environment_mutex());
            if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
        }
        return windows_folder_variable(name);
    }

    std::expected<void, OsError> set(std::string_view name, std::string_view value) override {
        if (!valid_name(name) || value.find('\0') != std::string_view::npos) {
            return std::unexpected(os_error(kErrorInvalidParameter));
        }
        std::lock_guard lock(environment_mutex());
        if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
            return std::unexpected(last_os_error());
        }
        return {};
    }

    std::expected<void, OsError> unset(std::string_view name) override {
        if (!valid_name(name)) return std::unexpected(os_error(kErrorInvalidParameter));
        std::lock_guard lock(environment_mutex());
        if (::unsetenv(std::string(name).c_str()) != 0) return std::unexpected(last_os_error());
        return {};
    }

    std::vector<std::string> names() const override {
        std::vector<std::string> out;
        std::lock_guard lock(environment_mutex());
        // Entries read "NAME=value"; one without '=' is listed whole. The null check covers an
        // environment emptied by clearenv. Folder names that get() answers by itself do not appear
        // here.
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view text(*entry);
            out.emplace_back(text.substr(0, text.find('=')));
        }
        return out;
    }

    bool is_elevated() const override { return ::geteuid() == 0; }
};

}  // namespace

std::unique_ptr<Environment> default_environment() { return std::make_unique<LinuxEnvironment>(); }

}  // namespace od::platform

namespace od::platform {

std::expected<std::filesystem::path, OsError> current_exe_path() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(os_error_from(ec));
    return exe;
}

std::expected<std::filesystem::path, std::string> windows_system_directory() {
    return std::unexpected(std::string("Windows system directory is unavailable"));
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    // A negative argc would turn into a huge size_t and make reserve throw, so it counts as 0.
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) args.push_back(text::utf8_lossy(argv[i]));
    return args;
}

}  // namespace od::platform
