#pragma once
// The pages' commands about the sensor sidecar:
//   get_sensor_backends {}   runs inside its task; SensorServiceStatus {ring0, ring0_active,
//                            nvml_active, elevated, streaming, last_update_ms, respawns}

#include <memory>

#include "commands/table.h"

namespace od::hardware {

class SensorStore;

// Answers from the given store (tests), or from the program's store.
commands::Added register_sensor_commands(commands::CommandTable& table, std::shared_ptr<SensorStore> store);
commands::Added register_sensor_commands(commands::CommandTable& table);

}  // namespace od::hardware
