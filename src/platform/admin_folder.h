#pragma once
// Folders whose contents the program trusts later, such as the local backups that a restore
// imports into the registry: nobody but Administrators and SYSTEM may have written them.
//
// - Windows: created with Administrators as owner (when elevated) and a protected access list
//   granting Administrators and SYSTEM full control; a program without elevation adds its own
//   user, or it could not use the folder at all.
// - Linux stand-in: mode 0700, owned by the user.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/process_list.h"

namespace od::platform {

// Creates the folder, whose parent must exist, exclusively: an existing folder or file at the
// path fails with code 183 and is left as it is.
std::expected<void, OsError> create_admin_folder(const std::filesystem::path& path);

// Whether the path (not followed when it is a link) is owned by Administrators or SYSTEM.
// Linux stand-in: owned by the current user, with neither group nor others allowed to write.
std::expected<bool, OsError> is_admin_owned(const std::filesystem::path& path);

// ---- Places the program loads code from -------------------------------------------------------
// The elevated program loads libraries, starts programs and feeds driver modules from its own
// folder and from drivers' install folders. A place that anyone but Administrators, SYSTEM and
// TrustedInstaller can change would let a program of the same user without elevation plant code
// that then runs elevated, so such a place is refused.

// One entry of an access list as the rule reads it.
struct AccessEntry {
    bool allow = true;          // a denying entry never makes a place safe, so the rule skips it
    bool inherit_only = false;  // applies only to what is created inside later
    std::uint32_t mask = 0;     // the Windows access bits
    std::string sid;            // string form, such as "S-1-5-32-544"
};

// The rights that let their holder change what is in a place or who may: write or append data
// (add a file or folder), delete a child, delete or rename, rewrite the access list or take
// ownership, and the generic forms of write and all.
inline constexpr std::uint32_t kChangeRights =
    0x0002u | 0x0004u | 0x0040u | 0x00010000u | 0x00040000u | 0x00080000u | 0x10000000u | 0x40000000u;

// The owner must be Administrators, SYSTEM or TrustedInstaller, since an owner may always rewrite
// the access list; a missing list (nullopt) lets everyone in; and no allowing entry that applies
// to the object itself may give a change right to anyone else. The creator and owner placeholders
// stand for nobody on the object itself. The answer names who else can change it (a SID, or what
// made it unsafe), or nothing when only administrators can.
std::optional<std::string> other_writer(std::string_view owner_sid,
                                        const std::optional<std::vector<AccessEntry>>& entries);

struct FolderCheck {
    std::unique_ptr<HeldFolder> hold;
    std::optional<std::string> other_writer;  // nothing: only administrators can change it
};

// Holds the folder as itself (ProcessList::hold_folder: a link in its place is refused, and on
// Windows it cannot be renamed or deleted while held) and reads who else can change it. The
// Linux stand-in's hold does not stop a rename.
std::expected<FolderCheck, OsError> hold_folder_checked(const std::filesystem::path& folder);

// The sentence the pages show when optional parts stay off because of the program's place.
inline constexpr std::string_view kProtectedFolderAdvice =
    "Install Orvane Davov in a folder only administrators can change, such as Program Files.";
inline constexpr std::string_view kOffInAnUnprotectedFolder =
    "Sensors, the network monitor's driver and the register drivers are off";
// "<off>: <folder> can be changed without administrator rights. <advice>"; `off` says what stays
// off.
std::string unprotected_folder_text(const std::filesystem::path& folder,
                                    std::string_view off = kOffInAnUnprotectedFolder);

}  // namespace od::platform
