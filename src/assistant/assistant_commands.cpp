/*
 * Binds the assistant's commands to a command table. Each handler captures its own shared pointer
 * to one set of services, which therefore lives as long as any handler does. Registration runs in
 * sequence and stops at the first command the table refuses, returning that result.
 */
#include "assistant/assistant_commands.h"

#include "commands/table.h"

namespace od::assistant {

// Each call builds a fresh set. The const applies to the struct's members, not to what they point
// to, so handlers can still use the recogniser and the runner.
std::shared_ptr<const AssistantServices> system_assistant_services() {
    auto services = std::make_shared<AssistantServices>();
    services->protection = platform::default_data_protection();
    services->chat = build_chat_service();
    services->recognizer = system_recognizer();
    services->processes = platform::make_system_tool_runner();
    return services;
}

commands::Added register_assistant_commands(commands::CommandTable& table,
                                            std::shared_ptr<const AssistantServices> services) {
    // The handlers dereference protection, processes and recognizer without a check, so a caller
    // supplying its own services must set them. The configuration is loaded anew on each call.
    commands::Added added = table.sync("tessly_ai_get_config", {"app"}, [services](commands::AppRef app) {
        return public_config(load_config(*app, *services->protection));
    });
    if (!added) return added;
    added =
        table.sync("tessly_ai_set_config", {"app", "key", "model", "dailyLimit", "enabled"},
                   [services](commands::AppRef app, std::optional<std::string> key, std::optional<std::string> model,
                              std::optional<std::uint32_t> daily_limit, std::optional<bool> enabled) {
                       // Initialised by position, so this order must match the members of
                       // ConfigChanges.
                       ConfigChanges changes{std::move(key), std::move(model), daily_limit, enabled};
                       return set_config(*app, *services->protection, changes);
                   });
    if (!added) return added;
    added =
        table.sync("tessly_open_speech_settings", [services] { return open_speech_settings(*services->processes); });
    if (!added) return added;
    added = table.job("tessly_ai_chat", {"app", "messages"},
                      [services](commands::AppRef app, std::vector<ChatMessage> messages) {
                          return chat(*app, *services->protection, messages, services->chat);
                      });
    if (!added) return added;
    // The last registration's result is returned directly, so success means all five were added.
    return table.job("tessly_listen", {"request"},
                     [services](ListenRequest request) { return listen(*services->recognizer, request); });
}

commands::Added register_assistant_commands(commands::CommandTable& table) {
    return register_assistant_commands(table, system_assistant_services());
}

}  // namespace od::assistant
