#pragma once
// The pages' path operations ("path:join", "path:resolve_directory", ...). They work on path text
// by the running system's rules: Windows rules in the Windows build, POSIX on Linux. The rule set
// is a parameter so that either can be checked on any host.
//
// Arguments, one JSON object:
//   resolve_directory {directory, path?}   a folder the program knows, with a relative path below
//   resolve {paths}   join {paths}   normalize {path}   dirname {path}   basename {path, ext?}
//   extname {path}   is_absolute {path}
// resolve never falls back on the working folder: a result that is not absolute is refused.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "platform/files.h"
#include "records/json_value.h"

namespace od::shell {

using platform::PathStyle;

// The names a page gives `path:resolve_directory`.
inline constexpr std::string_view kBaseDirectoryNames[] = {"appData", "appLocalData", "programData", "document",
                                                           "desktop", "temp",         "resource",    "home"};

// A folder by one of those names: nullopt for a name that is not one of them, an error text when
// the folder is not available here.
using BaseDirectoryLookup =
    std::function<std::optional<std::expected<std::string, std::string>>(std::string_view name)>;

commands::Reply run_path_operation(std::string_view name, const json::Object& args, PathStyle style,
                                   const BaseDirectoryLookup& base_directory);

}  // namespace od::shell
