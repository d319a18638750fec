#include "tweaks/process_priority_commands.h"

#include <cstdint>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/process_list.h"
#include "platform/registry.h"

namespace od::commands {

// The level also arrives as {"low": null}, the other form the records layer reads an
// enumeration in; any other kind of value is refused as not a "string or map".
std::expected<tweaks::Priority, std::string> take_priority_arg(const ArgSource& source, std::string_view key) {
    if (auto refused = source.unreadable(key)) return std::unexpected(std::move(*refused));
    const json::Value* value = source.find(key);
    if (!value) return std::unexpected(source.missing_key(key));
    auto level = json::from_value<tweaks::Priority>(*value);
    if (!level) return std::unexpected(source.error(key, level.error()));
    return *level;
}

template <>
struct ArgReader<tweaks::Priority> {
    static std::expected<tweaks::Priority, std::string> read(const ArgSource& source, std::string_view key) {
        return take_priority_arg(source, key);
    }
};

}  // namespace od::commands

namespace od::tweaks {

PriorityServices system_priority_services() {
    PriorityServices services;
    services.registry = platform::default_registry();
    services.processes = platform::default_process_list();
    services.environment = platform::default_environment();
    return services;
}

commands::Added register_priority_commands(commands::CommandTable& table) {
    return register_priority_commands(table, system_priority_services());
}

commands::Added register_priority_commands(commands::CommandTable& table, PriorityServices services) {
    auto shared = std::make_shared<const PriorityServices>(std::move(services));
    const auto context = [shared] {
        return PriorityContext{*shared->registry, *shared->processes, *shared->environment};
    };

    auto added = table.job("process_priority_list", [context] { return process_priority_list(context()); });
    if (!added) return added;

    added = table.job("process_priority_set", {"pid", "createdAt", "priority", "persistent"},
                      [context, shared](std::uint32_t pid, std::string createdAt, Priority priority, bool persistent) {
                          return set_process_priority(context(), *shared->lock, pid, createdAt, priority, persistent);
                      });
    if (!added) return added;

    return table.job("process_priority_restore", {"executable"}, [context, shared](std::string executable) {
        return process_priority_restore(context(), *shared->lock, executable);
    });
}

}  // namespace od::tweaks
