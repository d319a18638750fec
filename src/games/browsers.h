#pragma once
// Background running of four browsers: their own per-user policy values turned off, the values
// they replace saved once under the program's key, and put back exactly on request. Nothing is
// written under HKEY_LOCAL_MACHINE; a machine-wide policy is only reported.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "games/games_context.h"
#include "games/games_records.h"

namespace od::games {

struct InstallCandidate {
    std::string_view env_var;
    std::string_view relative_path;
};

struct PolicyValue {
    std::string_view name;
    std::uint32_t value = 0;
};

struct BrowserDef {
    std::string_view id;
    std::string_view exe;
    std::span<const InstallCandidate> install_candidates;
    std::span<const std::string_view> process_names;
    std::string_view policy_key;  // under HKEY_CURRENT_USER
    std::span<const PolicyValue> policy_values;
};

// Exact, case-sensitive id; "Unknown browser" otherwise.
std::expected<const BrowserDef*, std::string> browser_by_id(std::string_view id);

// HKEY_CURRENT_USER\Software\OrvaneZuzud\BrowserTweaks\<id>.
inline constexpr std::string_view kBrowserBackupKey = "Software\\OrvaneZuzud\\BrowserTweaks";
std::string browser_backup_key(std::string_view id);

// Refuses a second change at once; stays refused after a holder failed inside.
using BrowserChangeLock = PoisonMutex<>;
BrowserChangeLock& browser_change_lock();

// The registered path (App Paths, both hives and views), then the known folders: the first that
// is absolute and names a file.
std::optional<std::string> find_browser_exe(const GamesContext& context, const BrowserDef& browser);
bool has_browser_backup(platform::Registry& registry, std::string_view id);
// One policy value's state under the browser's key in both hives.
BrowserTweak read_browser_tweak_state(platform::Registry& registry, const PolicyValue& policy,
                                      std::string_view policy_key);
std::vector<BrowserTweak> browser_tweak_states(platform::Registry& registry, const BrowserDef& browser);
BrowserStatus browser_status(const GamesContext& context, const BrowserDef& browser,
                             const platform::ProcessNames& running);
// One name snapshot for all four.
std::vector<BrowserStatus> list_browser_statuses(const GamesContext& context);

// optimize_browser and restore_browser: the four statuses afterwards, or why not.
std::expected<std::vector<BrowserStatus>, std::string> apply_browser_tweaks(const GamesContext& context,
                                                                            BrowserChangeLock& lock,
                                                                            std::string_view id);
std::expected<std::vector<BrowserStatus>, std::string> restore_browser_tweaks(const GamesContext& context,
                                                                              BrowserChangeLock& lock,
                                                                              std::string_view id);

}  // namespace od::games
