#include "registered_table.h"

#include "shell/wiring.h"

namespace od::commands::testing {

// The program's own registration function, so a subsystem that lands is checked here without a
// second list to keep up to date.
std::vector<std::string> register_all_feature_commands(CommandTable& table) {
    return shell::register_program_commands(table);
}

}  // namespace od::commands::testing
