#include "games_rig.h"

#include <stdlib.h>

#include <system_error>

#include "platform/files.h"
#include "platform/linux/file_system_linux.h"

namespace od::games::testing {

TempFolder::TempFolder(const std::filesystem::path& base) {
    const std::filesystem::path parent = base.empty() ? std::filesystem::temp_directory_path() : base;
    std::string pattern = (parent / "od-games-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

GamesRig::GamesRig(bool with_local_app_data, const std::filesystem::path& base) : drive(base) {
    mapped = platform::make_mapped_writable_file_system({{'C', drive.path()}});
    files = mapped.get();
    auto variables = simulated_windows_variables("ann");
    if (!with_local_app_data) variables.erase("LOCALAPPDATA");
    environment = std::make_unique<FixedEnvironment>(std::move(variables), false);
}

GamesContext GamesRig::context() {
    return GamesContext{registry,     runner,
                        processes,    *files,
                        *environment, [] { return std::string("C:\\Users\\ann\\Documents"); },
                        clock,        [this](log::Level, std::string_view line) { log.emplace_back(line); }};
}

std::filesystem::path GamesRig::host(std::string_view windows_path) const {
    std::filesystem::path out = drive.path();
    for (const auto& part : platform::winpath::components(windows_path)) out /= part;
    return out;
}

void GamesRig::folder(std::string_view windows_path) { (void)mapped->create_folders(windows_path); }

void GamesRig::file(std::string_view windows_path, std::string_view bytes) {
    (void)mapped->create_folders(*platform::winpath::parent(windows_path));
    (void)mapped->create_new_file(windows_path, bytes);
}

}  // namespace od::games::testing
