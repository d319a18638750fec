#include "games/games_context.h"

#include <utility>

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

platform::ProcessNames running_names(const GamesContext& context) {
    auto running = platform::running_process_names(context.process_list);
    if (running) return std::move(*running);
    log_to(context, log::Level::warn, "Cannot list running processes: " + running.error().text());
    return {};
}

std::string path_text(std::string_view path) { return text::utf8_lossy(path); }

}  // namespace od::games
