#include "registered_table.h"

namespace od::commands::testing {

std::vector<std::string> register_all_feature_commands(CommandTable& table) {
    std::vector<std::string> errors;
    // Each feature module adds one line here when it lands, the same call the program's start-up
    // makes, for example:
    //     collect(errors, register_power_commands(table));
    (void)table;
    return errors;
}

}  // namespace od::commands::testing
