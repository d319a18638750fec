/*
 * Builds the system cleanup on the PowerShell backend, which receives the caller's runner.
 */
#include "maintenance/cleanup_backend.h"

namespace od::maintenance {

std::unique_ptr<CleanupBackend> make_system_cleanup(std::shared_ptr<platform::ProcessRunner> runner) {
    return make_powershell_cleanup(std::move(runner));
}

}  // namespace od::maintenance
