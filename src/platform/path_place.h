#pragma once
// Where a path leads, decided on the place itself and not on its spelling.
//
// Windows has many spellings of one folder: letter case, 8.3 short names ("C:\PROGRA~1"),
// trailing dots and blanks that the path layer drops ("C:\Windows.", "C:\Windows.."), stream
// suffixes that name the folder itself ("C:\Windows::$INDEX_ALLOCATION"), links and junctions.
// Whether a folder is one the program must not touch is therefore decided on what the path
// resolves to: FileSystem::final_path (GetFinalPathNameByHandleW; the Linux stand-in resolves the
// same spellings inside its drive folders). A path that cannot be resolved is not safe to act on.

#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace od::platform {

// The comparable form of a plain drive path's text: "c:" and each component lower-cased after a
// backslash ("c:\program files\app"; the drive root is "c:"). Nothing for anything else:
// relative, drive-relative, UNC and device forms, "." and ".." components.
std::optional<std::string> drive_path_form(std::string_view path);

// The comparable form (as drive_path_form) of the place the path leads to: its longest leading
// part that exists resolved by final_path, the rest (which does not exist yet) appended when each
// of its components is a plain name (winpath::is_plain_name). Nothing when the path is not a drive path, when a part
// that exists cannot be resolved (access denied, a link out of a stand-in's drive), when the place is a named stream,
// or when a missing component is not a plain name.
std::optional<std::string> resolved_place(const FileSystem& files, std::string_view path);

// Whether the form `inner` is `outer` or lies inside it (both drive_path_form forms).
bool form_within(std::string_view inner, std::string_view outer);

// Whether two paths lead to one place: their text forms are equal, or both resolve to one place.
bool same_place(const FileSystem& files, std::string_view a, std::string_view b);

}  // namespace od::platform
