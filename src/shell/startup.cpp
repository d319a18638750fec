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
    if (options.executable && options.executable->has_parent_path()) {
        const std::filesystem::path local = options.executable->parent_path() / "WebView2";
        std::error_code ec;
        // Any kind of entry counts: only its existence is tested.
        if (std::filesystem::symlink_status(local, ec).type() != std::filesystem::file_type::not_found && !ec) {
            od::log::write_debug_log("Found local WebView2 folder, setting env var");
            if (options.set_env) options.set_env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", platform::path_to_utf8(local));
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

    const int code = app->run(handle_run_event);
    od::log::write_debug_log("APP EXIT: " + std::string(desktop.toolkit_name()) + " run() returned normally");
    return code;
}

}  // namespace od::shell
