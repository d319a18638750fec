#include "shell/wiring.h"

#include "base/log.h"
#include "hardware/cpu_topology.h"
#include "hardware/gpu.h"
#include "hardware/kelvix.h"
#include "hardware/sensor_commands.h"
#include "shell/app.h"
#include "shell/shell_commands.h"
#include "tweaks/optimizer_commands.h"

namespace od::shell {
namespace {

void report(std::string_view what, const commands::Added& added) {
    if (!added) od::log::error("orvanesuite", std::string(what) + " commands not registered: " + added.error());
}

}  // namespace

void register_program_commands(commands::CommandTable& table) {
    register_shell_commands(table);
    report("optimizer", tweaks::register_optimizer_commands(table));
    report("sensor", hardware::register_sensor_commands(table));
    report("processor topology", hardware::register_cpu_topology_commands(table));
    report("graphics", hardware::register_gpu_commands(table));
}

void wire_subsystems(App& app) {
    SubsystemHooks& h = app.hooks();
    // Hardware: the sensor sidecar's supervisor.
    h.start_sidecar_supervisor = [](std::filesystem::path dir) { hardware::start_sidecar_supervisor(std::move(dir)); };
    h.stop_sidecar = [] { hardware::stop_sidecar(); };
}

}  // namespace od::shell
