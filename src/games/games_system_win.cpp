#include "base/text.h"
#include "games/games_system.h"
#include "platform/files.h"

namespace od::games {

void add_system_folders(GamesSystem& s) {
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
}

}  // namespace od::games
