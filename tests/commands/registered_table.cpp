#include "registered_table.h"

#include "hardware/cpu_topology.h"
#include "hardware/gpu.h"
#include "hardware/sensor_commands.h"

namespace od::commands::testing {

std::vector<std::string> register_all_feature_commands(CommandTable& table) {
    std::vector<std::string> errors;
    // Each feature module adds one line here when it lands, the same call the program's start-up
    // makes, for example:
    //     collect(register_power_commands(table));
    const auto collect = [&errors](const Added& added) {
        if (!added) errors.push_back(added.error());
    };
    collect(hardware::register_sensor_commands(table));
    collect(hardware::register_cpu_topology_commands(table));
    collect(hardware::register_gpu_commands(table));
    return errors;
}

}  // namespace od::commands::testing
