#include "platform/environment.h"
#include "polling/polling_runner.h"

namespace od::polling {

PollingRunner system_polling_runner() {
    // Our own stand-in beside this program, the only folder the runner may start it from.
    auto exe = platform::current_exe_path();
    const std::filesystem::path folder = exe ? exe->parent_path() : std::filesystem::path();
    platform::ProcessRunnerConfig config;
    if (!folder.empty()) config.allowed_folders.push_back(folder);
    PollingRunner runner;
    runner.processes = platform::make_process_runner(std::move(config));
    runner.locate = [folder]() -> std::expected<AdapterLaunch, std::string> {
        AdapterLaunch launch;
        launch.program = platform::ProgramPath{folder / "orvane-polling-adapter"};
        return launch;
    };
    return runner;
}

}  // namespace od::polling
