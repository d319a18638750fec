#include "games/games_system.h"

#include <system_error>

#include "base/text.h"
#include "platform/files.h"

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
        add_system_folders(s);
        return s;
    }();
    return system;
}

}  // namespace od::games
