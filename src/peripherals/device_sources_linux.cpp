/*
 * Builds the system's device source on the /proc and /sys trees.
 */
#include "peripherals/peripheral_inventory.h"

namespace od::peripherals {

std::unique_ptr<DeviceSource> system_device_source() { return linux_device_source("/proc", "/sys"); }

}  // namespace od::peripherals
