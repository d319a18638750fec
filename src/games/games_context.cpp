#include "games/games_context.h"

#include "base/text.h"

namespace od::games {

std::optional<std::string> folder_variable(const GamesContext& context, std::string_view name) {
    auto value = context.environment.get(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

void log_to(const GamesContext& context, log::Level level, std::string_view message) {
    if (context.logger) {
        context.logger(level, message);
    } else {
        log::write(level, kLogTarget, message);
    }
}

std::string path_text(std::string_view path) { return text::utf8_lossy(path); }

}  // namespace od::games
