#pragma once
// The command table as the program builds it.

#include "commands/table.h"

namespace od::commands::testing {

// Registers the commands exactly as the program's start-up does and returns the registrations
// the table refused (an empty list when all were accepted).
std::vector<std::string> register_all_feature_commands(CommandTable& table);

}  // namespace od::commands::testing
