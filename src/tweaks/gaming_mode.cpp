#include "tweaks/gaming_mode.h"

#include <string>

#include "base/text.h"
#include "platform/powershell.h"
#include "tweaks/child_limits.h"

namespace od::tweaks {
namespace {

constexpr std::string_view kWiredProbe =
    "$up = @(Get-NetAdapter | Where-Object { ($_.MediaType -eq '802.3' -or $_.Name -like '*Ethernet*' -or "
    "$_.Name -like '*LAN*') -and $_.Status -eq 'Up' }); if ($up.Count -gt 0) { 'true' } else { 'false' }";

Outcome run_member(const GamingModeContext& ctx, std::string_view category, std::string_view id, bool active) {
    if (ctx.run_member) return ctx.run_member(category, id, active);
    CategoryHandler handler = find_category_handler(category);
    if (handler == nullptr) return std::unexpected("Unknown category: " + std::string(category));
    return handler(ctx.tweaks, id, active);
}

// A probe that cannot run says nothing against the wired adapter.
bool wired_connection_up(platform::ProcessRunner& processes) {
    platform::PowerShellOptions options;
    options.time_limit = kScriptTimeLimit;
    auto ran = platform::run_powershell_inline(processes, kWiredProbe, options);
    if (!ran) return true;
    return text::to_lower(text::trim(ran->out)).find("true") != std::string::npos;
}

}  // namespace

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
    switch_gaming_mode_locked(ctx, enable);
    return {};
}

void switch_gaming_mode_locked(const GamingModeContext& ctx, bool enable) {
    auto member = [&](std::string_view category, std::string_view id, bool active) {
        (void)run_member(ctx, category, id, active);
    };
    member("system", "sys7", enable);
    member("system", "sys4", enable);
    member("system", "sys3", enable);
    if (enable) {
        if (wired_connection_up(ctx.tweaks.processes)) {
            member("network", "n0", true);
        } else {
            member("network", "n11", true);
        }
    } else {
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
    (void)set_hkcu_dword(ctx.tweaks.registry, kOptimizerStatePath, "global_gaming_mode", enable ? 1 : 0);
}

}  // namespace od::tweaks
