#pragma once
// The system-protection commands: restore points, other shadow copies, shadow-copy storage,
// Windows Backup versions and the program's local backups.

#include <memory>

#include "commands/table_fwd.h"
#include "protection/protection_context.h"

namespace od::protection {

// The machine's own facilities.
ProtectionContext system_protection_context();

commands::Added register_protection_commands(commands::CommandTable& table,
                                             std::shared_ptr<const ProtectionContext> context);
commands::Added register_protection_commands(commands::CommandTable& table);

}  // namespace od::protection
