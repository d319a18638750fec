#include "shell/startup.h"

#include "base/log.h"
#include "base/panic.h"
#include "base/thread.h"
#include "platform/process.h"
#include "shell/app.h"
#include "shell/auth_links.h"
#include "shell/events.h"
#include "shell/flags.h"
#include "shell/loopback.h"
#include "shell/setup.h"

#include <cstdio>
#include <system_error>

namespace od::shell {

void assemble_app(App& app) {
    app.manage(std::make_shared<PendingAuthLinks>());
    app.manage(std::make_shared<LoopbackState>());
    for (Service s : {Service::single_instance, Service::opener, Service::logger, Service::updater, Service::process,
                      Service::notification, Service::store, Service::deep_link}) {
        app.add_service(s);
    }
    app.set_second_launch_handler(
        [](App& a, const SecondLaunch& launch) { on_second_instance(a, launch.args, launch.working_dir); });
    app.set_setup(setup_app);
    app.set_window_event_handler(handle_main_window_event);
}

namespace {

// Any program of the user can put these into the environment the elevated program inherits (its
// own, or HKCU\Environment through Explorer), and the browser view honours them: a debugging
// port or pipe any local process could drive the pages through, another browser, another data
// folder. Every name with the prefixes goes; the named ones are also removed by the system's own
// comparison of names, which folds more than the letters A to Z.
constexpr std::string_view browser_view_prefixes[] = {"WEBVIEW2_", "COREWEBVIEW2_"};
constexpr std::string_view browser_view_variables[] = {
    "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
    "WEBVIEW2_USER_DATA_FOLDER",
    "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
    "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",
    "WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER",
    "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
    "WEBVIEW2_RELEASE_CHANNELS",
    "WEBVIEW2_CHANNEL_SEARCH_KIND",
};

}  // namespace

std::vector<std::string> clear_browser_view_settings(platform::Environment& environment) {
    auto removed = platform::unset_with_prefixes(environment, browser_view_prefixes);
    if (!removed) od::panic_message("cannot clear the browser view's inherited settings: " + removed.error().text());
    for (std::string_view name : browser_view_variables) {
        // A block handed down by a parent may hold one name twice; each removal takes one.
        for (int left = 64; left > 0 && environment.get(name); --left) {
            if (auto gone = environment.unset(name); !gone)
                od::panic_message("cannot clear the browser view's inherited setting " + std::string(name) + ": " +
                                  gone.error().text());
            removed->emplace_back(name);
        }
        if (environment.get(name))
            od::panic_message("cannot clear the browser view's inherited setting " + std::string(name));
    }
    for (const std::string& name : *removed)
        od::log::warn("orvanesuite", "removed the inherited browser view setting " + name);
    return *removed;
}

int run_app(Desktop& desktop, StartupOptions options) {
    od::log::start_debug_log(debug_log_header);

    od::log::write_debug_log("Initializing panic hook...");
    od::install_panic_hook();

    od::log::write_debug_log("Parsing args...");
    for (const std::string& arg : options.args) {
        if (arg == "--hidden") {
            flags().start_hidden.exchange(true);
            od::log::write_debug_log("--hidden flag detected");
            break;
        }
    }

    od::log::write_debug_log("Checking WebView2...");
    // Before the local runtime's folder is set, so that only this program's own choice is left.
    if (options.environment) (void)clear_browser_view_settings(*options.environment);
    if (options.executable && options.executable->has_parent_path()) {
        const std::filesystem::path local = options.executable->parent_path() / "WebView2";
        std::error_code ec;
        // Any kind of entry counts: only its existence is tested.
        if (std::filesystem::symlink_status(local, ec).type() != std::filesystem::file_type::not_found && !ec) {
            od::log::write_debug_log("Found local WebView2 folder, setting env var");
            if (options.environment)
                (void)options.environment->set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", platform::path_to_utf8(local));
        }
    }

    od::log::write_debug_log("Building " + std::string(desktop.toolkit_name()) + " app...");
    auto app = std::make_shared<App>(desktop);
    assemble_app(*app);
    app->set_invoke_handler(std::move(options.invoke_handler));
    if (options.wire) options.wire(*app);

    // The configuration is one large construction: it gets a thread with an 8 MiB stack, and
    // nothing else runs until it is done.
    auto context_thread =
        od::spawn([generate = std::move(options.generate), assets = options.assets] { return generate(assets); },
                  od::ThreadOptions{"generate-context", context_thread_stack});
    if (!context_thread) od::panic("unable to create thread with 8MiB stack");
    auto config = context_thread->join();
    if (!config) {
        std::fputs("the generated context panicked during its creation\n", stderr);
        return 101;
    }

    SecondLaunch launch{options.args, options.working_dir};
    auto built = app->build(std::move(*config), std::move(launch));
    if (!built)
        od::panic_message("error while building the " + std::string(desktop.toolkit_name()) +
                          " application: " + built.error());
    if (*built == Desktop::Instance::handed_over) return 0;
    if (*built == Desktop::Instance::stopped) {
        od::log::write_debug_log("Single-instance: this launch could not be handed over; start ended");
        return stopped_start_exit_code;
    }

    const int code = app->run(handle_run_event);
    od::log::write_debug_log("APP EXIT: " + std::string(desktop.toolkit_name()) + " run() returned normally");
    return code;
}

}  // namespace od::shell
