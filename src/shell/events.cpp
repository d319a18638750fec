#include "shell/events.h"

#include "base/log.h"
#include "base/thread.h"
#include "config/builtin_config.h"
#include "shell/app.h"
#include "shell/flags.h"

namespace od::shell {

void show_main_window(App& app) {
    const std::string label(config::main_window_label);
    auto run = [&app, label] {
        Desktop& d = app.desktop();
        if (!d.has_window(label)) return;
        (void)d.window_action(label, WindowAction::unminimize);
        (void)d.window_action(label, WindowAction::show);
        (void)d.window_action(label, WindowAction::focus);
    };
    if (app.desktop().on_window_thread()) {
        run();
    } else {
        app.desktop().post(run);
    }
}

void handle_main_window_event(App& app, std::string_view label, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::close_requested) return;
    if (!app.desktop().tray_visible()) {
        // A hidden window comes back only through the tray icon; without one the program would
        // run on out of the user's reach, so closing ends it.
        od::log::write_debug_log("Close of window " + std::string(label) +
                                 ": no tray icon is shown, so the program exits instead of running in the background");
        app.desktop().exit(0);
        return;
    }
    // Nothing stored means on; without the settings module nothing can be stored.
    const bool run_in_background = app.hooks().get_run_in_background ? app.hooks().get_run_in_background() : true;
    if (!run_in_background) return;
    if (event.prevent_close) event.prevent_close();
    (void)app.desktop().window_action(label, WindowAction::hide);
}

void handle_tray_menu(bool overlay_switch, App& app, std::string_view item_id) {
    if (item_id == "show") {
        show_main_window(app);
    } else if (item_id == "quit") {
        app.desktop().exit(0);
    } else if (item_id == "performance-overlay") {
        ProcessFlags& f = flags();
        if (!overlay_switch || f.app_exiting.load()) return;
        // Atomic toggle (exclusive-or with 1).
        bool visible = f.overlay_visible.load();
        while (!f.overlay_visible.compare_exchange_weak(visible, !visible)) {}
        bool expected = false;
        if (!f.overlay_worker_started.compare_exchange_strong(expected, true)) return;
        auto worker = app.hooks().overlay_worker;
        if (!worker) {
            // No overlay in this build: nothing will ever show it, so leave nothing marked as shown.
            f.overlay_visible.exchange(false);
            f.overlay_worker_started.exchange(false);
            return;
        }
        auto handle = app.shared_from_this();
        auto started = od::spawn_detached([handle, worker] { worker(*handle); });
        if (!started) {
            // A worker that cannot start leaves the flags as if it had ended, so a later choice retries.
            f.overlay_visible.exchange(false);
            f.overlay_worker_started.exchange(false);
            od::log::error("orvanesuite", "Performance overlay worker could not be started: " + started.error());
        }
    }
}

void handle_tray_icon_event(App& app, const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left &&
        event.state == TrayIconEvent::State::up) {
        show_main_window(app);
    }
}

void handle_run_event(App& app, RunEvent event) {
    if (event != RunEvent::exit) return;
    ProcessFlags& f = flags();
    SubsystemHooks& h = app.hooks();
    f.app_exiting.exchange(true);
    f.overlay_visible.exchange(false);
    if (h.stop_frame_capture) h.stop_frame_capture();
    if (h.stop_virtual_controller) h.stop_virtual_controller();
    od::log::write_debug_log("APP EXIT: killing kelvix sidecar");
    f.sidecar_stopping.exchange(true);
    if (h.stop_sidecar) h.stop_sidecar();
    od::log::write_debug_log("APP EXIT: stopping Dizor Ivuvevovaz monitor");
    if (h.stop_netmon_on_exit) h.stop_netmon_on_exit();
}

}  // namespace od::shell
