// program_main: the entry of orvanesuite, on GTK 3 + WebKitGTK (Linux) or Win32 + WebView2
// (Windows).

#include "base/log.h"
#include "base/panic.h"
#include "commands/dispatcher.h"
#include "config/asset_store.h"
#include "config/builtin_config.h"
#include "hardware/kelvix.h"
#include "platform/child_environment.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "shell/app.h"
#include "shell/auth_links.h"
#include "shell/loopback.h"
#include "shell/startup.h"
#include "shell/wiring.h"

#ifdef _WIN32
#include "platform/registry.h"
#include "shell/url_scheme.h"
#include "shell/win/win_desktop.h"
#include "webview2_loader_digest.h"

#include <windows.h>
#else
#include "shell/gtk/gtk_desktop.h"
#endif

#include "sidecar_digest.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
#ifdef _WIN32
    // The program runs as administrator: a library planted in the current folder, or beside the
    // program in a folder others can change, must never load; what loads later by name comes
    // from the system folder.
    SetDllDirectoryW(L"");
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#endif
    // The sidecar is started only when it is the one this build made.
    od::hardware::record_sidecar_digest(od::platform::recorded_digest(OD_SIDECAR_SIZE, OD_SIDECAR_SHA256));
    auto environment = od::platform::default_environment();
    // Before the debug log or anything else reads a folder variable: the parent's values are
    // outside input, the system's answers are not.
    if (auto adopted = od::platform::adopt_system_variables(*environment); !adopted) {
        od::log::warn("orvanesuite", "the system's folder variables could not be set: " + adopted.error());
    }
#ifndef _WIN32
    // The debug and crash logs live under the Windows profile folder; a Linux session has no
    // USERPROFILE, so its home folder plays that part (Documents/ and Desktop/ beneath it).
    const char* profile = std::getenv("USERPROFILE");
    const char* home = std::getenv("HOME");
    if ((profile == nullptr || *profile == '\0') && home != nullptr && *home != '\0') {
        ::setenv("USERPROFILE", home, 1);
    }
#endif
    std::vector<std::string> args = od::platform::program_arguments(argc, argv);
    const auto exe_path = od::platform::current_exe_path();
    const std::filesystem::path exe = exe_path.value_or(std::filesystem::path());
    std::error_code cwd_ec;
    const std::string cwd = od::platform::path_to_utf8(std::filesystem::current_path(cwd_ec));

#ifdef _WIN32
    auto desktop = od::shell::make_win_desktop(
        {exe, std::string(od::config::app_identifier), true,
         od::platform::recorded_digest(OD_WEBVIEW2_LOADER_SIZE, OD_WEBVIEW2_LOADER_SHA256)});
    // Links of the program's scheme start this program, wherever its folder was copied to.
    if (exe_path) {
        auto registry = od::platform::default_registry();
        if (auto registered = od::shell::register_url_scheme(*registry, od::config::deep_link_scheme,
                                                             od::platform::path_to_utf8(exe));
            !registered)
            od::log::warn("orvanesuite", registered.error());
    }
#else
    auto desktop = od::shell::make_gtk_desktop({exe, std::string(od::config::app_identifier)});
#endif

    od::commands::CommandTable table;
    od::shell::register_program_commands(table);
    od::commands::Dispatcher dispatcher(std::move(table));

    od::shell::StartupOptions options;
    options.args = std::move(args);
    options.working_dir = cwd;
    if (exe_path) options.executable = exe;
    options.assets = od::config::packed_pages();
    options.invoke_handler = dispatcher.handler();
    options.wire = [&dispatcher](od::shell::App& app) {
        dispatcher.manage(app.state<od::shell::PendingAuthLinks>());
        dispatcher.manage(app.state<od::shell::LoopbackState>());
        od::shell::wire_subsystems(app);
    };
    options.environment = environment.get();

    const int code = od::run_main([&] { return od::shell::run_app(*desktop, std::move(options)); });
    dispatcher.shutdown();
    return code;
}
