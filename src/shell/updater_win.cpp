#include "shell/updater.h"

namespace od::shell {

std::string_view system_update_target() { return "windows"; }

InstallerStart system_installer_start(std::shared_ptr<platform::ProcessRunner> runner) {
    return [runner](const std::filesystem::path& installer) -> std::expected<void, std::string> {
        if (!runner) return std::unexpected(std::string("Installing updates is not available in this build"));
        platform::ProcessRequest request;
        request.program = platform::ProgramPath{installer};
        // Started from wherever this program was started, the installer would look there first
        // for the libraries it loads; its own folder holds only what the updater put there.
        request.working_dir = installer.parent_path();
        if (auto started = runner->start_detached(request); !started) {
            return std::unexpected("The installer could not be started: " + started.error().text());
        }
        return {};
    };
}

}  // namespace od::shell
