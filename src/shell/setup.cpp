#include "shell/setup.h"

#include "base/log.h"
#include "base/panic.h"
#include "base/thread.h"
#include "config/builtin_config.h"
#include "records/json_value.h"
#include "shell/app.h"
#include "shell/auth_links.h"
#include "shell/events.h"
#include "shell/flags.h"

namespace od::shell {

const std::string_view feature_switches = R"({
  "dashboardLaunchers": false,
  "permanentProcessPriority": false,
  "controllers": true,
  "usbPolling": false,
  "laptops": false,
  "softwareUpdater": false,
  "performanceOverlay": false
})";

bool overlay_switch_from(std::string_view switches_json) {
    auto value = json::parse(switches_json);
    if (!value || !value->is_object()) return false;
    const json::Value* v = value->find("performanceOverlay");
    return v && v->is_bool() && v->as_bool();
}

std::expected<void, std::string> setup_app(App& app) {
    constexpr std::string_view target = "orvanesuite";
    SubsystemHooks& hooks = app.hooks();
    Desktop& desktop = app.desktop();
    const std::string main_label(config::main_window_label);

    od::log::write_debug_log("Entered setup()...");

    // 1. The start-up check of the input-device settings, on a thread of its own, never joined.
    if (hooks.peripheral_startup_check) {
        if (auto started = od::spawn_detached(hooks.peripheral_startup_check); !started) {
            // Losing this check costs nothing but the migration of one old value; start-up goes on.
            od::log::error(target, "Start-up check of the input devices could not be started: " + started.error());
        }
    }

    // 2. Deep links present at launch, then every new one.
    for (const std::string& url : app.current_deep_links()) handle_auth_deep_link(app, url);
    auto handle = app.shared_from_this();
    app.listen_deep_links([weak = std::weak_ptr<App>(handle)](std::string_view payload) {
        if (auto a = weak.lock()) handle_deep_link_event(*a, payload);
    });

    // 3. The network monitor's saved state.
    if (hooks.load_netmon_state) {
        if (auto loaded = hooks.load_netmon_state(app); !loaded) {
            od::log::warn(target, "Dizor Ivuvevovaz initialization failed: " + loaded.error());
        }
    }

    // 4. Window icon, tray menu and tray icon.
    const config::Image& icon = app.config().default_window_icon;
    if (desktop.has_window(main_label) && !icon.rgba.empty()) (void)desktop.set_window_icon(main_label, icon);

    od::log::write_debug_log("Building tray icon...");
    const MenuItem show{"show", "Mostrar Orvane Davov", true};
    const MenuItem quit{"quit", "Cerrar", true};
    const MenuItem overlay{"performance-overlay", "Mostrar / ocultar monitorización", true};
    const bool overlay_switch = overlay_switch_from(feature_switches);

    TraySettings tray;
    tray.icon = icon.rgba.empty() ? config::Image{1, 1, {0, 0, 0, 0}} : icon;
    tray.tooltip = std::string(config::product_name);
    tray.menu = overlay_switch ? std::vector<MenuItem>{show, overlay, quit} : std::vector<MenuItem>{show, quit};
    tray.on_menu = [weak = std::weak_ptr<App>(handle), overlay_switch](std::string_view id) {
        if (auto a = weak.lock()) handle_tray_menu(overlay_switch, *a, id);
    };
    tray.on_icon = [weak = std::weak_ptr<App>(handle)](const TrayIconEvent& e) {
        if (auto a = weak.lock()) handle_tray_icon_event(*a, e);
    };
    if (auto built = desktop.create_tray(std::move(tray)); !built) return std::unexpected(built.error());
    od::log::write_debug_log("✓ Tray icon built");

    // 5. Hidden start.
    if (flags().start_hidden.load()) {
        od::log::write_debug_log("Hiding window (--hidden mode)");
        if (desktop.has_window(main_label)) (void)desktop.window_action(main_label, WindowAction::hide);
    }

    // 6. The old start-with-Windows entry becomes a scheduled task.
    if (hooks.legacy_run_entry_exists && hooks.set_start_with_windows && hooks.legacy_run_entry_exists()) {
        od::log::write_debug_log("Legacy HKCU\\Run entry found, migrating to Task Scheduler...");
        if (auto migrated = hooks.set_start_with_windows(true); migrated) {
            od::log::write_debug_log("✓ Migrated to Task Scheduler");
        } else {
            od::log::write_debug_log("⚠ Migration failed: " + migrated.error());
        }
    }

    // 7. The sensor sidecar's supervisor.
    od::log::write_debug_log("Initializing kelvix sidecar...");
    auto resources = desktop.resource_dir();
    if (!resources) {
        od::log::write_debug_log("⚠ No resource dir for kelvix: " + resources.error());
        od::log::warn(target,
                      "Cannot resolve resource dir for kelvix: " + resources.error() + " — sensor data limited");
    } else {
        od::log::write_debug_log("kelvix resource_dir = " + od::quoted_escaped(resources->string()));
        if (!hooks.start_sidecar_supervisor) {
            od::log::write_debug_log("⚠ kelvix supervisor not part of this build — sensor data limited");
        } else {
            try {
                hooks.start_sidecar_supervisor(*resources);
                od::log::write_debug_log("✓ kelvix init dispatched");
            } catch (...) {
                (void)od::report_exception(std::current_exception());
                const std::string payload = "Any { .. }";
                od::log::write_debug_log("❌ kelvix init PANICKED: " + payload);
                od::log::error(target, "kelvix init panicked (caught safely): " + payload);
            }
        }
    }

    // 8. A hidden start leaves the window to the tray icon; where none is shown the program would
    // run on with no way for the user to reach it, so the window comes back. An old-style system
    // tray takes the icon in only once the event loop runs, so the answer is waited for (bounded).
    if (flags().start_hidden.load()) {
        desktop.when_tray_answers(kTrayAnswerWait, [weak = std::weak_ptr<App>(handle)](bool shown) {
            auto a = weak.lock();
            if (!a || shown) return;
            const std::string why = "No tray icon is shown, so the main window is shown despite --hidden";
            od::log::write_debug_log(why);
            od::log::warn("orvanesuite", why);
            show_main_window(*a);
        });
    }

    od::log::write_debug_log("✓ setup() complete");
    return {};
}

}  // namespace od::shell
