#pragma once
// The program as the handler of its own link scheme for the current user: the keys under
// HKCU\Software\Classes\<scheme> that make Windows start the program with a link of that scheme
// as its argument. Written on every start, so a moved program folder takes its links along.

#include "platform/registry.h"

#include <expected>
#include <string>
#include <string_view>

namespace od::shell {

// program: the program file's full path; a path with a double quote (which no Windows path has)
// is refused, since it would break the quoted command line.
std::expected<void, std::string> register_url_scheme(platform::Registry& registry, std::string_view scheme,
                                                     std::string_view program);

}  // namespace od::shell
