// program_main: the entry of orvanesuite on Linux (GTK 3 + WebKitGTK).

#include "base/panic.h"
#include "commands/dispatcher.h"
#include "config/asset_store.h"
#include "config/builtin_config.h"
#include "platform/environment.h"
#include "shell/app.h"
#include "shell/auth_links.h"
#include "shell/gtk/gtk_desktop.h"
#include "shell/loopback.h"
#include "shell/startup.h"
#include "shell/wiring.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // The debug and crash logs live under the Windows profile folder; a Linux session has no
    // USERPROFILE, so its home folder plays that part (Documents/ and Desktop/ beneath it).
    const char* profile = std::getenv("USERPROFILE");
    const char* home = std::getenv("HOME");
    if ((profile == nullptr || *profile == '\0') && home != nullptr && *home != '\0') {
        ::setenv("USERPROFILE", home, 1);
    }
    std::vector<std::string> args(argv, argv + argc);
    const auto exe_path = od::platform::current_exe_path();
    const std::filesystem::path exe = exe_path.value_or(std::filesystem::path());
    std::error_code cwd_ec;
    const std::string cwd = std::filesystem::current_path(cwd_ec).string();

    auto desktop = od::shell::make_gtk_desktop({exe, std::string(od::config::app_identifier)});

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
    options.set_env = [](const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
    };

    const int code = od::run_main([&] { return od::shell::run_app(*desktop, std::move(options)); });
    dispatcher.shutdown();
    return code;
}
