#pragma once
// The command table as the program builds it: every feature module's registration function.

#include "commands/table.h"

namespace od::commands::testing {

// Registers the commands of every feature module that has landed so far and returns the errors
// that registration reported (an empty list when all were accepted).
std::vector<std::string> register_all_feature_commands(CommandTable& table);

}  // namespace od::commands::testing
