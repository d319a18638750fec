#include <pwd.h>
#include <unistd.h>

#include <system_error>

#include "games/games_system.h"
#include "platform/files.h"
#include "platform/linux/file_system_linux.h"

namespace od::games {
namespace {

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

}  // namespace

void add_system_folders(GamesSystem& s) {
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
}

}  // namespace od::games
