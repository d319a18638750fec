/*
 * Binds the status command to a sensor store; the handler's captured shared pointer keeps that
 * store alive for as long as the handler exists.
 */
#include "hardware/sensor_commands.h"

#include <utility>

#include "hardware/kelvix.h"

namespace od::hardware {

commands::Added register_sensor_commands(commands::CommandTable& table, std::shared_ptr<SensorStore> store) {
    return table.in_task("get_sensor_backends", [store = std::move(store)] { return store->status(); });
}

commands::Added register_sensor_commands(commands::CommandTable& table) {
    return register_sensor_commands(table, sensor_store());
}

}  // namespace od::hardware
