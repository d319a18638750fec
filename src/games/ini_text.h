#pragma once
// The INI text of the streaming programs' profiles (basic.ini): sections in square brackets,
// key=value lines, names matched exactly. Lines end in LF or CR LF; a UTF-8 byte-order mark may
// lead. Lines are compared after trimming Unicode white space; a line that is not changed keeps
// its exact bytes.

#include <optional>
#include <string>
#include <string_view>

namespace od::games {

// The value of key in the first section of that name (the rest of the key line after its first
// '='), or nothing.
std::optional<std::string> read_ini_value(std::string_view text, std::string_view section, std::string_view key);

// The text with key=value set in the section: the first key line of the first section of that
// name replaced, else the line added where that section ends, else the section appended. The
// result has no byte-order mark (leading ones are all dropped), CR LF between lines and no line end after the last one.
std::string set_ini_value(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view value);

}  // namespace od::games
