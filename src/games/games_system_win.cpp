#include "games/games_system.h"
#include "platform/files.h"
#include "platform/process.h"

namespace od::games {

void add_system_folders(GamesSystem& s) {
    s.files = platform::default_writable_file_system();
    s.environment = platform::default_environment();
    std::shared_ptr<platform::Folders> folders = platform::default_folders();
    auto known_text = [folders](platform::KnownFolder which) {
        return [folders, which]() -> std::expected<std::string, std::string> {
            auto path = folders->known(which);
            if (!path) return std::unexpected(path.error().text());
            return platform::path_to_utf8(*path);
        };
    };
    s.documents = known_text(platform::KnownFolder::documents);
    s.program_data = known_text(platform::KnownFolder::program_data);
}

}  // namespace od::games
