#pragma once
// Resetting the web cache of the Epic Games Launcher or Ubisoft Connect, and undoing it. Nothing
// is ever deleted or copied: a repair renames each cache folder to its backup sibling, so the
// launcher builds a fresh cache at its next start; a restore renames the backup back and keeps
// a cache built meanwhile as "<cache>.orvane-after-repair-<nanoseconds>".

#include <expected>
#include <string>
#include <string_view>

#include "base/poison_mutex.h"
#include "games/games_context.h"
#include "games/games_records.h"

namespace od::games {

// One repair or restore at a time in the whole process; a second is refused, not queued.
using CacheOperationLock = PoisonMutex<>;
CacheOperationLock& cache_operation_lock();

// The rollback outcomes of a restore whose last rename failed.
inline constexpr std::string_view kRollbackNotAttempted = "not attempted";
inline constexpr std::string_view kRollbackSucceeded = "succeeded; the newer cache is back in place";
inline constexpr std::string_view kRollbackFailedPrefix = "failed: ";

// Refuses a path that is not absolute, a network or device path, or one where the entry or an
// ancestor up to the drive's root is a link, junction or other reparse point. Missing entries
// are passed over; an entry that cannot be looked at fails the check.
std::expected<void, std::string> check_local_directory(const platform::FileSystem& files, std::string_view path);

// repair_launcher_cache (restore false) and restore_launcher_cache (restore true).
std::expected<LauncherCacheResult, std::string> run_launcher_cache_operation(const GamesContext& context,
                                                                             CacheOperationLock& lock,
                                                                             std::string_view launcher_id,
                                                                             bool restore);

}  // namespace od::games
