#include "shell/updater.h"

namespace od::shell {

std::string_view system_update_target() { return "linux"; }

// A package for Windows is never run here; the updater keeps the verified copy instead.
InstallerStart system_installer_start(std::shared_ptr<platform::ProcessRunner>) { return {}; }

}  // namespace od::shell
