#pragma once
// Gaming mode: a fixed bundle of catalogue tweaks switched in one go, and the flag
// global_gaming_mode that says the mode is on. Switching on tunes the wired adapters when a
// wired connection is up (or nothing can tell), else the wireless ones; switching off reverts
// both. Members' failures are dropped: each member records its own state only when it worked.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "platform/clock.h"
#include "platform/deadline_runner.h"
#include "tweaks/optimizer.h"

namespace od::tweaks {

// How long one switch of gaming mode, or one reset, may hold the gaming-mode lock as a whole. Each
// child is bounded by its kind's limit, but a switch starts a score of them, and every switch asked
// for meanwhile waits behind the lock.
inline constexpr std::chrono::milliseconds kGamingModeTimeLimit{300'000};

// Runs one member: the handler of `category` with the id and direction.
using MemberRunner = std::function<Outcome(std::string_view category, std::string_view id, bool active)>;

struct GamingModeContext {
    TweakContext tweaks;
    // Unset: the category's handler from the catalogue (find_category_handler); a category the
    // catalogue does not have yet fails that member.
    MemberRunner run_member;
    // The process-wide gaming_mode_lock() unless a test hands in its own.
    PoisonMutex<>* lock = nullptr;
    // What the operation's time is measured on; the system's clock unless a test hands in its own.
    std::shared_ptr<const platform::Clock> clock = nullptr;
    // The time one switch or reset may take; when it is up, the steps left are skipped.
    std::chrono::milliseconds time_limit = kGamingModeTimeLimit;
};

// The time of one operation under the gaming-mode lock: every child of its members runs through
// `runner`, which holds them all to the context's time limit, counted from when this is made.
class GamingModeTime {
public:
    explicit GamingModeTime(const GamingModeContext& ctx);
    platform::DeadlineRunner& runner() { return runner_; }
    bool up() const { return runner_.expired(); }
    // "<what> stopped when its 5 minutes were up; not done: <steps, joined by ", ">".
    std::string stopped_text(std::string_view what, const std::vector<std::string>& not_done) const;

private:
    std::shared_ptr<const platform::Clock> clock_;
    platform::DeadlineRunner runner_;
};

// Serialises whole switches, so two calls (one of them perhaps from the reset) never interleave
// their members and the flag always matches the last switch.
PoisonMutex<>& gaming_mode_lock();
// The lock a context's switches take: its own, or the process-wide one.
PoisonMutex<>& gaming_mode_lock(const GamingModeContext& ctx);

// The PowerShell script that prints "true" when a wired adapter (802.3, or named like Ethernet or
// LAN in any case) is up, "false" otherwise.
std::string_view wired_probe_script();

// A lock left failed by an earlier switch stops it: "poisoned lock: another task failed inside",
// and nothing runs. When the context's time is up before the switch is over, the members left and
// the recording of the mode are skipped, the lock is let go, and the error names what was not
// done (a member whose run the deadline cut short among them).
Outcome set_gaming_mode(const GamingModeContext& ctx, bool enable);
// The switch itself, for a caller that already holds gaming_mode_lock(ctx) and whose time the
// switch shares: the reset holds the lock across all of its steps, so that no switch lands between
// its members and its clearing of the records. Gives what was not done, in order; empty when
// everything ran.
std::vector<std::string> switch_gaming_mode_locked(const GamingModeContext& ctx, GamingModeTime& time, bool enable);

}  // namespace od::tweaks
