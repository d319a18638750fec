/*
 * Connects the subsystems to the shell in two separate passes over shared program objects. The
 * first hands the command table to one registration function after another and gathers the
 * refusals. The second fills the app's hooks with small lambdas that the shell calls later, and
 * also installs two process-wide connections at once: the monitor port that network tuning uses
 * and the source of graphics adapter names. The start-up settings services are the state both
 * passes share, built once and kept for the life of the process. Hooks that need the app take it
 * as an argument instead of capturing it.
 */
#include "shell/wiring.h"

#include "assistant/assistant_commands.h"
#include "polling/polling_commands.h"
#include "peripherals/peripheral_commands.h"
#include "controller/controller_commands.h"
#include "base/log.h"
#include "base/thread.h"
#include "games/games_commands.h"
#include "hardware/hardware_commands.h"
#include "hardware/kelvix.h"
#include "wmi/wmi_queries.h"
#include "maintenance/maintenance_commands.h"
#include "maintenance/system_tools.h"
#include "network/monitor_port.h"
#include "network/network_commands.h"
#include "netmon/netmon_commands.h"
#include "netmon/netmon_capture.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/wmi.h"
#include "programs/programs_commands.h"
#include "protection/protection_commands.h"
#include "settings/hosts_privacy.h"
#include "settings/settings_commands.h"
#include "settings/startup_settings.h"
#include "shell/app.h"
#include "shell/loopback.h"
#include "shell/overlay_host.h"
#include "shell/shell_commands.h"
#include "shell/updater.h"
#include "tweaks/tweaks_commands.h"

namespace od::shell {
namespace {

// Turns one registration result into a log line and an entry in the list, or does nothing when it
// succeeded. The area name in what goes only into the log; the list receives the table's bare
// error text, so a caller that needs the area has to find it in the log.
void report(std::vector<std::string>& refusals, std::string_view what, const commands::Added& added) {
    if (added) return;
    od::log::error("orvanesuite", std::string(what) + " commands not registered: " + added.error());
    refusals.push_back(added.error());
}

// One set for the settings commands and the shell's hooks.
std::shared_ptr<const settings::StartupSettingsServices> startup_settings() {
    // Built on the first call, whichever pass makes it, and never replaced. The commands receive a
    // shared_ptr while the hooks call this function again each time they run, so both work on the
    // same services object.
    static const auto services =
        std::make_shared<const settings::StartupSettingsServices>(settings::system_startup_settings_services());
    return services;
}

}  // namespace

// Each registration runs whether or not an earlier one was refused, because report only appends
// and returns. An empty result therefore means that every area registered; two refused areas give
// two strings, in the order of the calls below.
std::vector<std::string> register_program_commands(commands::CommandTable& table) {
    std::vector<std::string> refusals;
    report(refusals, "shell", register_shell_commands(table));
    report(refusals, "optimizer", tweaks::register_optimizer_commands(table));
    report(refusals, "optimisation status and system action", tweaks::register_system_commands(table));
    report(refusals, "power", tweaks::register_power_commands(table));
    report(refusals, "smart mode and services", tweaks::register_smart_mode_commands(table));
    report(refusals, "process priority", tweaks::register_priority_commands(table));
    report(refusals, "sensor", hardware::register_sensor_commands(table));
    report(refusals, "processor topology", hardware::register_cpu_topology_commands(table));
    report(refusals, "graphics", hardware::register_gpu_commands(table));
    report(refusals, "scores for games", hardware::register_benchmark_commands(table));
    report(refusals, "system fingerprint", hardware::register_fingerprint_commands(table));
    report(refusals, "live statistics", hardware::register_stats_commands(table));
    report(refusals, "program management", programs::register_program_management_commands(table));
    report(refusals, "system protection", protection::register_protection_commands(table));
    report(refusals, "launchers and browsers", games::register_launcher_commands(table));
    report(refusals, "program leftovers", programs::register_leftover_system_commands(table));
    report(refusals, "preinstalled applications", programs::register_bloatware_system_commands(table));
    report(refusals, "loopback sign-in", register_loopback_commands(table, system_loopback_env()));
    report(refusals, "start-up settings", settings::register_startup_settings_commands(table, startup_settings()));
    // Unlike the start-up settings, these services have no other user here, so the set is made in
    // place and its ownership passes to the commands.
    report(refusals, "hosts privacy",
           settings::register_hosts_commands(
               table, std::make_shared<const settings::HostsServices>(settings::system_hosts_services())));
    report(refusals, "display", settings::register_display_commands(table));
    report(refusals, "region and language", settings::register_region_commands(table));
    report(refusals, "start-up programs", maintenance::register_startup_commands(table));
    report(refusals, "start-up cost import", maintenance::register_measurement_commands(table));
    report(refusals, "assistant", assistant::register_assistant_commands(table));
    report(refusals, "maintenance tools", maintenance::register_system_tools_commands(table));
    report(refusals, "network tuning", network::register_netopt_commands(table));
    report(refusals, "network adapters and Wi-Fi", network::register_adapter_commands(table));
    report(refusals, "network tests", network::register_net_test_commands(table));
    report(refusals, "usb polling", polling::register_polling_commands(table));
    report(refusals, "peripherals and input tweaks", peripherals::register_peripheral_commands(table));
    report(refusals, "game controllers", controller::register_controller_commands(table));
    report(refusals, "performance overlay", hardware::register_overlay_commands(table));
    report(refusals, "ping test", network::register_ping_commands(table));
    report(refusals, "connections inventory", network::register_connections_commands(table));
    report(refusals, "game configurations", games::register_game_config_commands(table));
    report(refusals, "network monitor", netmon::register_netmon_commands(table));
    report(refusals, "streaming software", games::register_streaming_commands(table));
    report(refusals, "network monitor capture", netmon::register_capture_commands(table));
    return refusals;
}

void wire_subsystems(App& app) {
    // A reference, so the assignments below change the app's own hooks. A copy would be filled and
    // then thrown away.
    SubsystemHooks& h = app.hooks();
    // Input devices: the double-click start-up check.
    h.peripheral_startup_check = [] { peripherals::peripheral_startup_check(); };
    // Hardware: the sensor sidecar's supervisor.
    h.start_sidecar_supervisor = [](std::filesystem::path dir) { hardware::start_sidecar_supervisor(std::move(dir)); };
    h.stop_sidecar = [] { hardware::stop_sidecar(); };
    // Network monitor: its stored rules and history, and the services network tuning calls.
    h.load_netmon_state = [](App& a) { return netmon::system_netmon().load(a); };
    // Runs during the wiring itself, not as a hook, so network tuning has its monitor port before
    // any hook is called. It wraps the same system_netmon object that the load hook fills.
    network::install_system_monitor(netmon::make_monitor_port(netmon::system_netmon()));
    h.stop_netmon_on_exit = [] { netmon::stop_netmon_on_exit(); };
    // Hardware: the performance overlay, pinging the public resolver it names.
    h.overlay_worker = [](App& a) { overlay_worker(a.shared_from_this(), std::string(hardware::kOverlayPingTarget)); };
    h.stop_frame_capture = [] { hardware::stop_frame_capture(hardware::capture_slot()); };
    // Input devices: the virtual controller gives its vJoy device back before the program ends.
    h.stop_virtual_controller = [] { controller::stop_virtual_controller(); };
    // Self-update: without an updater its operations answer as unavailable.
    h.configure_updater = [](App& a) {
        // Everything the updater needs is passed in here: the app's configuration, an HTTP client,
        // the program's folders and a process runner. The work waits until the shell calls the
        // hook, so wiring alone creates no updater.
        auto made = make_program_updater(a.config(), platform::make_http_client(), *platform::default_folders(),
                                         platform::make_process_runner());
        // A failure ends only this hook. It is logged and not passed on, so start-up continues
        // without an updater being handed to the app.
        if (!made) {
            od::log::error("orvanesuite::updater", "the updater is not available: " + made.error());
            return;
        }
        // The updater is moved out of the local result, which must not be used after this line.
        a.manage(std::move(*made));
    };
    // Settings: the window-close handling and the setup step's move of the old Run value.
    h.get_run_in_background = [] { return settings::get_run_in_background(*startup_settings()->registry); };
    // The services object lives in a function static, so the registry reference stays valid
    // although the shared_ptr returned here is a temporary.
    h.legacy_run_entry_exists = [] { return settings::legacy_run_entry_exists(*startup_settings()->registry); };
    h.set_start_with_windows = [](bool enable) {
        return settings::set_start_with_windows(*startup_settings(), enable);
    };
    // Graphics: the adapter's name without NVML. COM belongs to the thread that starts it, so the
    // query runs on a thread of its own and only the names come back.
    hardware::set_video_controller_source([]() -> std::expected<std::vector<std::string>, std::string> {
        // The client is created, used and destroyed inside the worker, so its whole COM use stays
        // on that one thread. Creating it outside and passing it in would break that rule.
        auto worker = od::spawn([] {
            auto client = platform::wmi::default_client();
            return wmi_queries::read_video_controller_names(*client);
        });
        // Two different failures end as the same plain string: here the thread could not be
        // started, and after the join the query itself failed. The second carries a structured
        // error, of which only the message is kept.
        if (!worker) return std::unexpected(worker.error());
        // Blocks the calling thread until the query is done, so a slow WMI answer is felt by
        // whoever asked for the names.
        auto names = worker->join();
        if (!names) return std::unexpected(names.error().message);
        return std::move(*names);
    });
}

}  // namespace od::shell
