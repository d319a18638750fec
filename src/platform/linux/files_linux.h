#pragma once
// Linux stand-ins of the file facilities that tests reach directly.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/files.h"

namespace od::platform {

// The user's trash folder: $XDG_DATA_HOME/Trash, or $HOME/.local/share/Trash (relative XDG
// values are ignored, as the XDG rules say). Nothing when there is no home folder.
std::optional<std::filesystem::path> xdg_trash_dir();

// A freedesktop.org trash at that folder: items go to files/<name>, each with
// info/<name>.trashinfo giving its original path and deletion time; names are made unique
// with ".2", ".3", ... Moves never cross file systems (that would be a copy and a delete), so an
// item on another file system is refused with code 17 and stays where it is. The item is the
// last component of the path inside its folder as found through any links (the info file records
// that real place); a path with a ".." component is refused with code 161, since after a link it
// names another folder than its text does.
std::unique_ptr<RecycleBin> make_xdg_trash(std::filesystem::path trash_dir);

}  // namespace od::platform
