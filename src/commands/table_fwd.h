#pragma once
// The command table as a subsystem's registration header names it: the table and the result of a
// registration. The file that registers the bodies includes commands/table.h; the callers of its
// register_* functions need only these names, and so do not compile the table's templates.

#include <expected>
#include <string>

namespace od::commands {

class CommandTable;

// Empty when the table took the command; else why it refused it (a name the catalogue does not
// list, of another kind, or taken already).
using Added = std::expected<void, std::string>;

}  // namespace od::commands
