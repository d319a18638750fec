#pragma once
// Where the program meets the subsystems that are part of the build: their commands go into the
// command table, their start-up, setup and exit calls into the shell's hooks. A subsystem that
// lands adds its lines here.

#include <string>
#include <vector>

#include "commands/table_fwd.h"

namespace od::shell {

class App;

// Every subsystem's commands, the shell's own included. A registration the table refuses is
// logged and left out; the refusals are also given back.
std::vector<std::string> register_program_commands(commands::CommandTable& table);

// The hooks of setup and of the exit sequence (shell/subsystems.h).
void wire_subsystems(App& app);

}  // namespace od::shell
