#pragma once
// Gaming mode: a fixed bundle of catalogue tweaks switched in one go, and the flag
// global_gaming_mode that says the mode is on. Switching on tunes the wired adapters when a
// wired connection is up (or nothing can tell), else the wireless ones; switching off reverts
// both. Members' failures are dropped: each member records its own state only when it worked.

#include <functional>
#include <string_view>

#include "base/poison_mutex.h"
#include "tweaks/optimizer.h"

namespace od::tweaks {

// Runs one member: the handler of `category` with the id and direction.
using MemberRunner = std::function<Outcome(std::string_view category, std::string_view id, bool active)>;

struct GamingModeContext {
    TweakContext tweaks;
    // Unset: the category's handler from the catalogue (find_category_handler); a category the
    // catalogue does not have yet fails that member.
    MemberRunner run_member;
    // The process-wide gaming_mode_lock() unless a test hands in its own.
    PoisonMutex<>* lock = nullptr;
};

// Serialises whole switches, so two calls (one of them perhaps from the reset) never interleave
// their members and the flag always matches the last switch.
PoisonMutex<>& gaming_mode_lock();
// The lock a context's switches take: its own, or the process-wide one.
PoisonMutex<>& gaming_mode_lock(const GamingModeContext& ctx);

// The PowerShell script that prints "true" when a wired adapter (802.3, or named like Ethernet or
// LAN in any case) is up, "false" otherwise.
std::string_view wired_probe_script();

// Only a lock left failed by an earlier switch stops it: "poisoned lock: another task failed
// inside", and nothing runs.
Outcome set_gaming_mode(const GamingModeContext& ctx, bool enable);
// The switch itself, for a caller that already holds gaming_mode_lock(ctx): the reset holds it
// across all of its steps, so that no switch lands between its members and its clearing of the
// records.
void switch_gaming_mode_locked(const GamingModeContext& ctx, bool enable);

}  // namespace od::tweaks
