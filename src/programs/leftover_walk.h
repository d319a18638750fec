#pragma once
// The file side of the leftover scan and the one rule of what it may never touch.
//
// Protected locations: a path is protected when it is not a plain drive path (relative, UNC,
// device form, "." or ".." components) or cannot be resolved, or when its text or the place it
// resolves to (platform/path_place.h: a short name, a trailing dot or a stream suffix is the
// folder it spells) is a drive root; equals or contains a folder that a system variable, the
// known-folder facility or a walk root names, one of the user's own profile folders (Downloads,
// Music, ..., AppData\Local\Programs, the Start menu) or a profile in the profiles folder
// (another user's, Default, Public); lies under the Windows folder outside its Temp and Prefetch
// folders or under Program Files\WindowsApps; equals, contains or lies in one of the system
// drive's Windows-owned top folders ($Recycle.Bin, System Volume Information, Recovery, ...),
// another registered program's folder or one of this program's own folders; or has a reparse
// point on itself or an ancestor. The walk, the registry and task script's results, the deletion
// and the forced removal all ask the same LeftoverProtection.
//
// The walk reports files and folders named like the program, "strong" when their content (for a
// folder, one of its first 64 readable entries) names the program's install folder or a product
// GUID, "weak" otherwise; one budget of entries and time is shared by every root of a scan.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "programs/leftover_identity.h"

namespace od::programs {

// One leftover candidate. In error texts "struct LeftoverItem".
struct LeftoverItem {
    std::string kind;  // "registry", "registry-value", "task", "service", "file", "folder"
    std::string path;
    std::string detail;
    std::string confidence;  // "strong" or "weak"
    std::string value;       // the value name of a "registry-value"
    friend bool operator==(const LeftoverItem&, const LeftoverItem&) = default;
};

inline constexpr std::string_view kStrongFileReason =
    "app file name and content reference to captured install path or product GUID";
inline constexpr std::string_view kStrongFolderReason =
    "app folder name and config/manifest reference to captured install path or product GUID";
inline constexpr std::string_view kRefusedProtected = "refused: outside the allowed roots";

// Slashes turned into backslashes, trailing backslashes removed, lower-cased.
std::string normal_path_form(std::string_view path);

// An install location as the registry may hold it: blanks and surrounding quotes, in any order
// and any number of layers, taken off both ends.
std::string trim_blanks_and_quotes(std::string_view text);

// ---- Protected locations ---------------------------------------------------------------------

struct ProtectionInput {
    std::vector<std::string> walk_roots;       // the resolved walk roots
    std::vector<std::string> known_folders;    // the user's known folders where the facility has them
    std::vector<std::string> program_folders;  // the other registered programs' folders
    std::vector<std::string> own_folders;      // this program's install, data and backup folders
};

class LeftoverProtection {
public:
    LeftoverProtection(const platform::Environment& environment, const platform::FileSystem& files,
                       ProtectionInput input);

    bool is_protected(std::string_view path) const;

    // A registry item ("HKCU\..." or "HKLM\...", either hive spelling) the removal may touch:
    // at or below Software\<vendor> (also under WOW6432Node) for a vendor other than Microsoft,
    // Classes, Policies, Wow6432Node and RegisteredApplications; the program's own Uninstall
    // entry; a value of a Run or RunOnce key.
    bool registry_allowed(std::string_view key, bool is_value, std::string_view own_uninstall_key) const;
    // A scheduled task's full path outside the \Microsoft\ folder.
    static bool task_allowed(std::string_view task_path);
    // A service name that names one service key, nothing else.
    static bool service_name_valid(std::string_view name);

private:
    void add(std::vector<std::string>& list, std::string_view path, bool roots_too) const;
    bool protected_form(std::string_view form) const;

    // Each folder in its text's form and in the form of the place it resolves to.
    const platform::FileSystem& files_;
    std::vector<std::string> system_folders_;   // equal or containing: protected
    std::vector<std::string> owned_folders_;    // equal, containing or inside: protected
    std::vector<std::string> profile_parents_;  // each folder directly in them, and above
    std::vector<std::string> system_roots_;
    std::vector<std::string> system_root_open_;  // Temp and Prefetch under it
    std::vector<std::string> windows_apps_;
};

// Whether the path may be taken as the uninstalled program's own: at least 4 characters, no
// "..", absolute and not protected.
bool is_safe_leftover_path(const LeftoverProtection& protection, std::string_view path);

// ---- The walk --------------------------------------------------------------------------------

struct FileScanBudget {
    platform::Clock::Monotonic started{};
    std::uint64_t visited = 0;
    std::uint64_t unreadable = 0;
    bool stopped = false;
};

inline constexpr std::uint64_t kWalkEntryLimit = 250'000;
inline constexpr std::int64_t kWalkWholeSeconds = 34;  // stops once more have passed
inline constexpr std::uint64_t kContentLimit = 262'144;
inline constexpr std::size_t kFolderProbeEntries = 64;

struct WalkContext {
    const platform::FileSystem& files;
    const platform::Clock& clock;
    const std::atomic<bool>& cancel;
    const LeftoverProtection& protection;
    std::optional<std::string> system_root;  // normal form, for the system folder names
};

bool text_references_identity(std::string_view text, const LeftoverTokens& tokens);
bool file_references_identity(const platform::FileSystem& files, std::string_view path, const LeftoverTokens& tokens);
bool folder_references_identity(const platform::FileSystem& files, std::string_view path, const LeftoverTokens& tokens);

void collect_leftover_candidates(const WalkContext& context, std::string_view root, unsigned depth,
                                 const LeftoverTokens& tokens, std::string_view install_location,
                                 std::vector<LeftoverItem>& candidates, std::unordered_set<std::string>& seen,
                                 FileScanBudget& budget);

struct KnownRoot {
    std::string_view variable;
    std::string_view subfolder;
    unsigned depth = 0;
};

// The walk roots in walk order. The whole Windows folder is not among them.
std::vector<KnownRoot> known_program_roots();

struct ResolvedRoot {
    std::string path;
    unsigned depth = 0;
};
// Each root whose variable is set, joined with its subfolder; a root with a reparse point on its
// path is left out.
std::vector<ResolvedRoot> resolve_known_roots(const platform::Environment& environment,
                                              const platform::FileSystem& files);

// ---- Folder size -----------------------------------------------------------------------------

inline constexpr std::uint64_t kFolderSizeLimit = 2'147'483'648ull;

// The bytes of every file below an application folder, links and junctions not followed; 0 for
// an empty, unreadable, root, "." or ".." path, a path outside the application folders, and a
// total above 2 GiB.
std::uint64_t compute_folder_size(const platform::FileSystem& files, std::string_view path);

// get_folder_size's own check before any measuring: the temporary, cache, log and prefetch
// folders and the user's profile.
bool folder_size_allowed(std::string_view path, const platform::Environment& environment);

}  // namespace od::programs
