/*
 * Binds the peripheral commands to one set of services, so that each handler reads devices or
 * changes tweaks and hands back JSON or the tweak's own result. The services are built once on
 * first use and shared by the default registration and the start-up check. Registration runs in a
 * fixed order and stops at the first name the table refuses.
 */
#include "peripherals/peripheral_commands.h"

#include "commands/table.h"

namespace od::peripherals {

std::shared_ptr<const PeripheralServices> system_peripheral_services() {
    // A function-local static is initialised once even when threads race here, so every caller
    // gets the same device source and tools.
    static const std::shared_ptr<const PeripheralServices> services = [] {
        auto made = std::make_shared<PeripheralServices>();
        made->devices = system_device_source();
        made->tools = system_tweak_tools();
        return made;
    }();
    return services;
}

commands::Added register_peripheral_commands(commands::CommandTable& table,
                                             std::shared_ptr<const PeripheralServices> services) {
    // Each handler holds its own copy of the shared pointer, so the services live as long as the
    // handlers do. The devices pointer is dereferenced without a test and must be set.
    commands::Added added = table.sync("get_peripherals_devices", [services]() {
        return commands::RawJson{peripheral_groups_json(get_peripherals_devices(*services->devices))};
    });
    if (!added) return added;
    added = table.sync("get_peripherals_status", [services]() {
        return commands::RawJson{tweak_states_json(get_peripherals_status(services->tools))};
    });
    if (!added) return added;
    added = table.sync("set_peripheral_tweak", {"tweak", "enable"}, [services](std::string tweak, bool enable) {
        return set_peripheral_tweak(services->tools, tweak, enable);
    });
    if (!added) return added;
    const std::pair<const char*, TweakGroup> groups[] = {
        {"set_mouse_optimization", TweakGroup::mouse},
        {"set_keyboard_optimization", TweakGroup::keyboard},
        {"set_controller_optimization", TweakGroup::controller},
        {"set_latency_optimization", TweakGroup::latency},
    };
    for (const auto& [name, group] : groups) {
        added = table.sync(name, {"enable"},
                           [services, group](bool enable) { return set_tweak_group(services->tools, group, enable); });
        if (!added) return added;
    }
    return added;
}

commands::Added register_peripheral_commands(commands::CommandTable& table) {
    return register_peripheral_commands(table, system_peripheral_services());
}

void peripheral_startup_check() { migrate_double_click_speed(system_peripheral_services()->tools); }

}  // namespace od::peripherals
