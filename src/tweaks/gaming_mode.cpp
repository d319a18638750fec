/*
 * Switches a fixed list of tweaks on or off as one operation under one lock and one time budget.
 * The public switch takes the lock, starts the clock and hands over to the locked version, which a
 * caller already holding the lock can use directly. Each member goes to its category's handler
 * with a process runner tied to the shared deadline. Steps missed for lack of time are collected
 * by name, and that list decides both whether the mode is recorded and what the error says.
 */
#include "tweaks/gaming_mode.h"

#include <string>

#include "base/text.h"
#include "platform/powershell.h"
#include "tweaks/child_limits.h"

namespace od::tweaks {
namespace {

// The @( ) wrapper makes the result an array even for no adapter or a single one, so Count can be
// relied on.
constexpr std::string_view kWiredProbe =
    "$up = @(Get-NetAdapter | Where-Object { ($_.MediaType -eq '802.3' -or $_.Name -like '*Ethernet*' -or "
    "$_.Name -like '*LAN*') -and $_.Status -eq 'Up' }); if ($up.Count -gt 0) { 'true' } else { 'false' }";

Outcome run_member(const GamingModeContext& ctx, platform::ProcessRunner& processes, std::string_view category,
                   std::string_view id, bool active) {
    if (ctx.run_member) return ctx.run_member(category, id, active);
    CategoryHandler handler = find_category_handler(category);
    if (handler == nullptr) return std::unexpected("Unknown category: " + std::string(category));
    // Copies the caller's context except for the process runner. Passing ctx.tweaks itself would
    // start the member's children outside the shared deadline.
    const TweakContext bounded{ctx.tweaks.registry, processes, ctx.tweaks.environment, ctx.tweaks.nvidia_refresh,
                               ctx.tweaks.system_drive_is_ssd};
    return handler(bounded, id, active);
}

std::shared_ptr<const platform::Clock> clock_of(const GamingModeContext& ctx) {
    if (ctx.clock) return ctx.clock;
    static const std::shared_ptr<const platform::Clock> system = platform::default_clock();
    return system;
}

// "5 minutes", "90 seconds".
std::string minutes_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    // Whole minutes alone are worded here: 300000 ms gives "5 minutes" and 60000 gives "1 minute".
    // 90000 leaves a remainder and, like zero, goes to describe_duration.
    if (ms > 0 && ms % 60'000 == 0) {
        const auto m = ms / 60'000;
        return std::to_string(m) + (m == 1 ? " minute" : " minutes");
    }
    return platform::describe_duration(limit);
}

// A probe that cannot run says nothing against the wired adapter.
bool wired_connection_up(platform::ProcessRunner& processes) {
    platform::PowerShellOptions options;
    options.time_limit = kScriptTimeLimit;
    auto ran = platform::run_powershell_inline(processes, kWiredProbe, options);
    if (!ran) return true;
    // Looks for "true" anywhere in the lowercased output, so extra text around it does no harm.
    // Output without it, empty output included, counts as no wired connection.
    return text::to_lower(text::trim(ran->out)).find("true") != std::string::npos;
}

}  // namespace

// runner_ is built from *clock_, so clock_ must stay declared before it in the class. The shared
// pointer keeps the clock alive as long as the runner.
GamingModeTime::GamingModeTime(const GamingModeContext& ctx)
    : clock_(clock_of(ctx)), runner_(ctx.tweaks.processes, *clock_, ctx.time_limit) {}

// With two steps left this gives, for example, "Switching gaming mode on stopped when its 5
// minutes were up; not done: pr1 on, recording gaming mode as on".
std::string GamingModeTime::stopped_text(std::string_view what, const std::vector<std::string>& not_done) const {
    std::string text =
        std::string(what) + " stopped when its " + minutes_text(runner_.limit()) + " were up; not done: ";
    for (std::size_t i = 0; i < not_done.size(); ++i) {
        if (i > 0) text += ", ";
        text += not_done[i];
    }
    return text;
}

PoisonMutex<>& gaming_mode_lock() {
    static PoisonMutex<> lock;
    return lock;
}

PoisonMutex<>& gaming_mode_lock(const GamingModeContext& ctx) {
    return ctx.lock != nullptr ? *ctx.lock : gaming_mode_lock();
}

std::string_view wired_probe_script() { return kWiredProbe; }

Outcome set_gaming_mode(const GamingModeContext& ctx, bool enable) {
    auto guard = gaming_mode_lock(ctx).lock();
    if (!guard) return std::unexpected("poisoned lock: another task failed inside");
    // Made after the lock is held, so time spent waiting behind another switch does not count
    // against this one.
    GamingModeTime time(ctx);
    const std::vector<std::string> not_done = switch_gaming_mode_locked(ctx, time, enable);
    if (!not_done.empty()) {
        return std::unexpected(
            time.stopped_text(enable ? "Switching gaming mode on" : "Switching gaming mode off", not_done));
    }
    return {};
}

// The caller must hold the context's lock. Members run in the order written, and one that fails
// does not stop those after it. s9 and g4 are switched off in both directions.
std::vector<std::string> switch_gaming_mode_locked(const GamingModeContext& ctx, GamingModeTime& time, bool enable) {
    std::vector<std::string> not_done;
    // A member is skipped once the time is up, and one during which the time ran out was cut short
    // by it, whatever it answers: a member drops its best-effort steps' failures, so one whose
    // children were killed at the deadline may still report success.
    auto member = [&](std::string_view category, std::string_view id, bool active) {
        const std::string name = std::string(id) + (active ? " on" : " off");
        if (time.up()) {
            not_done.push_back(name);
            return;
        }
        (void)run_member(ctx, time.runner(), category, id, active);
        if (time.up()) not_done.push_back(name);
    };
    member("system", "sys7", enable);
    member("system", "sys4", enable);
    member("system", "sys3", enable);
    if (enable) {
        // A probe the deadline cut short picked nothing.
        const bool wired = !time.up() && wired_connection_up(time.runner());
        // Asked again because the probe itself may have used up the time. Neither adapter tweak
        // was chosen then, so the entry names both.
        if (time.up()) {
            not_done.push_back("n0 or n11 on");
        } else if (wired) {
            member("network", "n0", true);
        } else {
            member("network", "n11", true);
        }
    } else {
        // Both are reverted without a probe, since the connection may have changed since the mode
        // was switched on.
        member("network", "n0", false);
        member("network", "n11", false);
    }
    member("network", "n8", enable);
    member("storage", "s9", false);
    member("storage", "s11", enable);
    member("gaming", "g1", enable);
    member("gaming", "g3", enable);
    member("gaming", "g4", false);
    member("gaming", "g5", enable);
    member("gaming", "g7", enable);
    member("privacy", "pr1", enable);
    // The mode is recorded only when every member had its turn: a record of "on" after a switch
    // that stopped halfway would say more than is true.
    if (!not_done.empty()) {
        // Added last, so the error also tells the user that the recorded mode is still the earlier
        // one.
        not_done.push_back(enable ? "recording gaming mode as on" : "recording gaming mode as off");
        return not_done;
    }
    (void)set_hkcu_dword(ctx.tweaks.registry, kOptimizerStatePath, "global_gaming_mode", enable ? 1 : 0);
    return not_done;
}

}  // namespace od::tweaks
