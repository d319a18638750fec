/*
 * Builds the Windows runner, whose locate step asks for the system folder again on each run.
 */
#include "platform/environment.h"
#include "polling/polling_runner.h"

namespace od::polling {

PollingRunner system_polling_runner() {
    PollingRunner runner;
    runner.processes = platform::make_process_runner();
    runner.locate = [] { return powershell_launch(platform::windows_system_directory()); };
    return runner;
}

}  // namespace od::polling
