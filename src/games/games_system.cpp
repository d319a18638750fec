#include "games/games_system.h"

#include <system_error>

#include "base/text.h"
#include "platform/files.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>

#include "platform/linux/file_system_linux.h"
#endif

namespace od::games {
namespace {

std::string clean_login(std::string_view login) {
    std::string out;
    for (const char c : login) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        if (keep) out.push_back(c);
    }
    // No leading dots: a name of dots alone would climb out of Users.
    out.erase(0, out.find_first_not_of('.'));
    if (out.empty()) return "user";
    return out;
}

#ifndef _WIN32
std::string host_login() {
    struct passwd entry{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return found->pw_name;
    }
    return "user";
}
#endif

}  // namespace

std::map<std::string, std::string> simulated_windows_variables(std::string_view login) {
    const std::string user = "C:\\Users\\" + clean_login(login);
    return {
        {"USERPROFILE", user},
        {"LOCALAPPDATA", user + "\\AppData\\Local"},
        {"APPDATA", user + "\\AppData\\Roaming"},
        {"PROGRAMDATA", "C:\\ProgramData"},
        {"ProgramFiles", "C:\\Program Files"},
        {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
        {"SystemRoot", "C:\\Windows"},
        {"TEMP", user + "\\AppData\\Local\\Temp"},
    };
}

std::string simulated_documents(std::string_view login) { return "C:\\Users\\" + clean_login(login) + "\\Documents"; }

FixedEnvironment::FixedEnvironment(std::map<std::string, std::string> variables, bool elevated) : elevated_(elevated) {
    for (auto& [name, value] : variables) variables_[text::ascii_lower(name)] = std::move(value);
}

std::optional<std::string> FixedEnvironment::get(std::string_view name) const {
    auto it = variables_.find(text::ascii_lower(name));
    if (it == variables_.end()) return std::nullopt;
    return it->second;
}

std::expected<void, platform::OsError> FixedEnvironment::set(std::string_view, std::string_view) {
    return std::unexpected(platform::os_error(platform::kErrorAccessDenied));
}

std::expected<void, platform::OsError> FixedEnvironment::unset(std::string_view) {
    return std::unexpected(platform::os_error(platform::kErrorAccessDenied));
}

std::vector<std::string> FixedEnvironment::names() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : variables_) out.push_back(name);
    return out;
}

GamesContext GamesSystem::context() const {
    return GamesContext{*registry, *processes, *process_list, *files, *environment, documents,
                        *clock,    {},         program_data};
}

const GamesSystem& games_system() {
    static const GamesSystem system = [] {
        GamesSystem s;
        s.registry = platform::default_registry();
        s.processes = platform::make_system_tool_runner();
        s.process_list = platform::default_process_list();
        s.clock = platform::default_clock();
#ifdef _WIN32
        s.files = platform::default_writable_file_system();
        s.environment = platform::default_environment();
        std::shared_ptr<platform::Folders> folders = platform::default_folders();
        s.documents = [folders]() -> std::expected<std::string, std::string> {
            auto path = folders->known(platform::KnownFolder::documents);
            if (!path) return std::unexpected(path.error().text());
            return od::text::from_wide(path->wstring());
        };
        s.program_data = [folders]() -> std::expected<std::string, std::string> {
            auto path = folders->known(platform::KnownFolder::program_data);
            if (!path) return std::unexpected(path.error().text());
            return od::text::from_wide(path->wstring());
        };
#else
        const std::string login = host_login();
        auto variables = simulated_windows_variables(login);
        const std::string documents = simulated_documents(login);
        std::map<char, std::filesystem::path> drives;
        auto folders = platform::default_folders();
        if (auto local = platform::local_data_dir(*folders)) {
            const std::filesystem::path drive = *local / "simulated-windows" / "C";
            std::error_code ignored;
            std::filesystem::create_directories(drive, ignored);
            drives.emplace('C', drive);
            s.simulated_drive = drive;
        }
        s.files = platform::make_mapped_writable_file_system(std::move(drives));
        // The usual folders exist on a real system; make them so a user can place things there.
        for (const char* name :
             {"LOCALAPPDATA", "APPDATA", "PROGRAMDATA", "ProgramFiles", "ProgramFiles(x86)", "SystemRoot", "TEMP"}) {
            (void)s.files->create_folders(variables[name]);
        }
        (void)s.files->create_folders(documents);
        const std::string variables_program_data = variables["PROGRAMDATA"];
        s.environment = std::make_unique<FixedEnvironment>(std::move(variables), ::geteuid() == 0);
        s.documents = [documents]() -> std::expected<std::string, std::string> { return documents; };
        // The simulated drive's fixed folder, as the known folder would answer on Windows.
        s.program_data = [data = variables_program_data]() -> std::expected<std::string, std::string> { return data; };
#endif
        return s;
    }();
    return system;
}

}  // namespace od::games
