/*
 * Builds the system's device source on PowerShell, run through the platform's tool runner.
 */
#include "peripherals/peripheral_inventory.h"

namespace od::peripherals {

std::unique_ptr<DeviceSource> system_device_source() {
    return powershell_device_source(platform::make_system_tool_runner());
}

}  // namespace od::peripherals
