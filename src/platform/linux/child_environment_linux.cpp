#include <array>

#include "platform/child_environment.h"
#include "platform/files.h"

extern char** environ;

namespace od::platform {

namespace {

// The host's own program folders, never the caller's PATH: a tool that runs another by name
// (PowerShell 7's launcher runs "dotnet") finds the host's.
constexpr std::string_view kSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// PowerShell 7 puts its user module folder first in PSModulePath whatever the variable says, and
// reads a user settings file that may name another; both lie under these two folders. Pointed at
// the host's shared data and settings folders, the user module folder is the all-users one.
constexpr std::string_view kSharedDataFolder = "/usr/local/share";
constexpr std::string_view kSharedSettingsFolder = "/etc/xdg";
constexpr std::string_view kSharedModules = "/usr/local/share/powershell/Modules";

constexpr std::array<std::string_view, 5> kKept = {"LANG", "LC_ALL", "TZ", "USER", "LOGNAME"};

}  // namespace

std::span<const std::string_view> kept_variable_names() { return kKept; }

std::expected<EnvironmentEntries, std::string> system_child_variables() {
    auto folders = default_folders();
    auto documents = folders->known(KnownFolder::documents);
    if (!documents) return std::unexpected("The profile folder is unavailable: " + documents.error().text());
    auto temp = folders->known(KnownFolder::temp);
    if (!temp) return std::unexpected("The temporary folder is unavailable: " + temp.error().text());
    return EnvironmentEntries{
        {"PATH", std::string(kSearchPath)},
        {"HOME", documents->parent_path().string()},
        {"TMPDIR", temp->string()},
        {"XDG_DATA_HOME", std::string(kSharedDataFolder)},
        {"XDG_CONFIG_HOME", std::string(kSharedSettingsFolder)},
        {"PSModulePath", std::string(kSharedModules)},
    };
}

std::expected<void, std::string> adopt_system_variables(Environment&) { return {}; }

EnvironmentEntries inherited_variables() {
    EnvironmentEntries out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return out;
}

}  // namespace od::platform
