#pragma once
// The peripheral commands: get_peripherals_devices, get_peripherals_status, set_peripheral_tweak
// and the four tweak groups (set_mouse_optimization, set_keyboard_optimization,
// set_controller_optimization, set_latency_optimization). All are synchronous.

#include <memory>

#include "commands/table_fwd.h"
#include "peripherals/peripheral_inventory.h"
#include "peripherals/peripheral_tweaks.h"

namespace od::peripherals {

struct PeripheralServices {
    std::shared_ptr<DeviceSource> devices;
    TweakTools tools;
};

// This system's: the PowerShell queries or the procfs/sysfs stand-in, and the system tools.
std::shared_ptr<const PeripheralServices> system_peripheral_services();

commands::Added register_peripheral_commands(commands::CommandTable& table,
                                             std::shared_ptr<const PeripheralServices> services);
commands::Added register_peripheral_commands(commands::CommandTable& table);

// The shell's start-up check, on this system's tools.
void peripheral_startup_check();

}  // namespace od::peripherals
