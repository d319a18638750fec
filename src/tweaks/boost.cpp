/*
 * Applies and undoes system tuning by starting Windows tools, nvidia-smi and PowerShell scripts
 * through a process runner the caller supplies. Small helpers turn each run into an Outcome; the
 * boost collects these in groups and reports the groups that fully worked, while switching it off
 * goes through its steps without keeping their results. The network reset runs its tools in order
 * under one shared deadline and names what failed. The full reset first switches gaming mode off
 * under its lock, then activates the Balanced plan, and forgets the stored records only once those
 * steps have gone through.
 */
#include "tweaks/boost.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/deadline_runner.h"
#include "platform/powershell.h"
#include "tweaks/child_limits.h"

namespace od::tweaks {
namespace {

// Subkey 0000 is a single adapter entry of the display class, so the values written under this key
// reach that entry and no other adapter's.
constexpr std::string_view kAdapterKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
constexpr std::string_view kDriversKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
constexpr std::string_view kGamesKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games";
constexpr std::string_view kProfileKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
constexpr std::string_view kKernelKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\kernel";

// Builds the full path of powercfg from SystemRoot, so the search path plays no part. Only the
// value for mains power is changed, and activating the current scheme again is what makes Windows
// take up the edited value.
constexpr std::string_view kPcieScript =
    "$powercfg = Join-Path $env:SystemRoot 'System32\\powercfg.exe'; "
    "& $powercfg /setacvalueindex SCHEME_CURRENT 501a4d13-42af-4429-9fd1-a8218c268e20 "
    "ee12f906-d277-404b-b6da-e5fa1a576df5 0; & $powercfg /setactive SCHEME_CURRENT";

// The requested resolution counts in units of 100 ns, so 5000 is the 0.5 ms named in the boost's
// label. The closing "@ of the here-string has to stay at the very start of its line, or
// PowerShell does not end the string there; the raw literal keeps these line breaks exactly.
constexpr std::string_view kTimerScript = R"(Add-Type -ErrorAction SilentlyContinue -TypeDefinition @"
using System;
using System.Runtime.InteropServices;
public class TimerRes {
    [DllImport("ntdll.dll")]
    public static extern int NtSetTimerResolution(uint DesiredResolution, bool SetResolution, out uint CurrentResolution);
    public static void Set() {
        uint current;
        NtSetTimerResolution(5000, true, out current);
    }
}
"@
[TimerRes]::Set())";

constexpr std::string_view kTimerResetScript = R"(Add-Type -ErrorAction SilentlyContinue -TypeDefinition @"
using System;
using System.Runtime.InteropServices;
public class TimerResR {
    [DllImport("ntdll.dll")]
    public static extern int NtSetTimerResolution(uint DesiredResolution, bool SetResolution, out uint CurrentResolution);
    public static void Reset() {
        uint current;
        NtSetTimerResolution(156250, false, out current);
    }
}
"@
[TimerResR]::Reset())";

// The try inside the loop matters: reading Handle throws for processes that may not be opened, and
// without the catch the first of them would end the loop and the steps after it. The unmanaged
// buffer is freed after the call because the garbage collector does not own it. The DNS cache is
// cleared last, as a separate command.
constexpr std::string_view kRamScript = R"(Add-Type -TypeDefinition @"
using System;
using System.Diagnostics;
using System.Runtime.InteropServices;
public class RamTrimmer {
    [DllImport("ntdll.dll")]
    public static extern int NtSetSystemInformation(int InfoClass, IntPtr Info, int Length);
    [DllImport("psapi.dll")]
    public static extern bool EmptyWorkingSet(IntPtr hProcess);
    public static void OptimizeRAM() {
        foreach (Process p in Process.GetProcesses()) {
            try { EmptyWorkingSet(p.Handle); } catch { }
        }
        IntPtr buffer = Marshal.AllocHGlobal(4);
        Marshal.WriteInt32(buffer, 4);
        NtSetSystemInformation(80, buffer, 4);
        Marshal.FreeHGlobal(buffer);
    }
}
"@
[RamTrimmer]::OptimizeRAM()
Clear-DnsClientCache)";

// The plan is addressed by its GUID because the displayed name depends on the Windows language.
constexpr std::string_view kBalancedPlan = "381b4222-f694-41f0-9685-ff5bb260df2e";

// Starts the tool with no shell between, so arguments go as separate items and a key containing
// spaces, such as the one under Windows NT, needs no quoting here. A non-zero exit code still
// comes back as a value; outcome_of is what turns it into a failure.
std::expected<platform::ProcessOutput, platform::ProcessError> run_direct(platform::ProcessRunner& processes,
                                                                          const platform::SystemTool& tool,
                                                                          std::vector<std::string> args) {
    platform::ProcessRequest request;
    request.program = tool;
    request.args = std::move(args);
    request.time_limit = kToolTimeLimit;
    return processes.run(request);
}

// The failure texts of a direct start: the system's text alone, or the tool's error output.
Outcome outcome_of(const std::expected<platform::ProcessOutput, platform::ProcessError>& ran) {
    if (!ran) return std::unexpected(ran.error().text());
    if (ran->exit_code != 0) return std::unexpected(text::utf8_lossy(ran->err));
    return {};
}

// With /f reg does not stop to ask for confirmation, which nobody could answer. Deleting a value
// that does not exist makes reg exit with an error, so a caller that only wants the value gone may
// ignore the result.
Outcome reg_delete_direct(platform::ProcessRunner& processes, std::string_view key, std::string_view name) {
    return outcome_of(run_direct(processes, kReg, {"delete", std::string(key), "/v", std::string(name), "/f"}));
}

// Runs a script in a hidden PowerShell under the script limit, which is separate from the limit
// for direct tools. A failed start gives the system's text, and a non-zero exit gives the script's
// error output, which can be empty.
Outcome boost_powershell(platform::ProcessRunner& processes, std::string_view script) {
    platform::PowerShellOptions options;
    options.flags = platform::ps_flags::hidden();
    options.time_limit = kScriptTimeLimit;
    auto ran = platform::run_powershell_inline(processes, script, options);
    if (!ran) return std::unexpected(ran.error().text());
    if (ran->exit_code != 0) return std::unexpected(ran->err);
    return {};
}

// The trimmed output of a power-limit query, or nothing when nvidia-smi cannot start.
std::optional<std::string> query_power_limit(platform::ProcessRunner& processes, std::string_view field) {
    // The exit code is not looked at: whatever was printed is returned, and power_limit_text
    // decides whether it is a usable number. The chosen format drops the header and the unit,
    // leaving for example 450.00.
    auto ran =
        run_direct(processes, kNvidiaSmi, {"--query-gpu=" + std::string(field), "--format=csv,noheader,nounits"});
    if (!ran) return std::nullopt;
    return std::string(text::trim(text::utf8_lossy(ran->out)));
}

// Collects the labels of the groups that fully worked and the first failure of any.
class AppliedList {
public:
    // The steps have already run when this is called, in the order of the braces, so a failed step
    // does not hold back the later ones. If one of three registry writes fails, the label is left
    // out while the other two writes stay in place.
    void group(std::string_view label, std::initializer_list<Outcome> steps) {
        bool all = true;
        for (const Outcome& step : steps) {
            if (step) continue;
            all = false;
            // Only the first error is kept, across all groups, so the final message names the
            // earliest problem rather than the last.
            if (!first_failure_) first_failure_ = step.error();
        }
        if (all) labels_.emplace_back(label);
    }
    void failure(std::string text) {
        if (!first_failure_) first_failure_ = std::move(text);
    }
    bool empty() const { return labels_.empty(); }
    // Puts the separator between labels only, so two labels A and B give "A | B" and a single one
    // stands alone.
    std::string joined() const {
        std::string out;
        for (const std::string& label : labels_) {
            if (!out.empty()) out += " | ";
            out += label;
        }
        return out;
    }
    // Returns a reference, so the case without a failure needs a string that outlives the call;
    // the static empty one serves for it.
    const std::string& first_failure() const {
        static const std::string none;
        return first_failure_ ? *first_failure_ : none;
    }

private:
    std::vector<std::string> labels_;
    std::optional<std::string> first_failure_;
};

}  // namespace

// The value is passed in decimal, so 0x2222 reaches reg as 8738. An existing value is overwritten
// without a question because of /f.
Outcome reg_add_dword_direct(platform::ProcessRunner& processes, std::string_view key, std::string_view name,
                             std::uint32_t value) {
    return outcome_of(run_direct(
        processes, kReg,
        {"add", std::string(key), "/v", std::string(name), "/t", "REG_DWORD", "/d", std::to_string(value), "/f"}));
}

void reg_add_dword_unchecked(platform::ProcessRunner& processes, std::string_view key, std::string_view name,
                             std::uint32_t value) {
    (void)reg_add_dword_direct(processes, key, name, value);
}

// Accepts the text only if it is one whole finite number and gives it back with two decimals:
// "320.5" becomes "320.50". Answers such as "[N/A]", or one line for each of several cards, leave
// characters unread and yield nothing. The result is also what goes onto the nvidia-smi command
// line, so no other text can get there from the query.
std::optional<std::string> power_limit_text(std::string_view nvidia_smi_output) {
    const std::string_view text = text::trim(nvidia_smi_output);
    if (text.empty()) return std::nullopt;
    double watts = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), watts);
    // from_chars also accepts "inf" and "nan", hence the separate check for a finite number.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(watts)) return std::nullopt;
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, watts, std::chars_format::fixed, 2);
    // Fixed notation of a huge number can need more than 64 characters; to_chars then reports an
    // error and the input counts as unusable.
    if (written.ec != std::errc()) return std::nullopt;
    return std::string(buffer, written.ptr);
}

// Runs the groups one after another and never stops at a failure. A single group that fully worked
// makes the result a success, whose message is the joined labels; only when there is none does the
// message carry the first failure.
records::StatusMessage realtime_boost_enable(platform::ProcessRunner& processes) {
    AppliedList applied;
    auto& p = processes;

    // Without nvidia-smi, or without a readable maximum, the whole group is skipped and leaves no
    // failure behind. On other machines the message therefore speaks of the registry and script
    // steps alone.
    if (auto limit = query_power_limit(p, "power.max_limit").and_then(power_limit_text)) {
        Outcome set = outcome_of(run_direct(p, kNvidiaSmi, {"-pl", *limit}));
        // The command is put in front of the error because nvidia-smi's own text need not say
        // which limit was asked for. With a limit of 450.00 it begins "nvidia-smi -pl 450.00: ".
        if (!set) set = std::unexpected("nvidia-smi -pl " + *limit + ": " + set.error());
        applied.group("Power limit set to " + *limit + " W", {set});
    }
    applied.group("GPU Preemption disabled", {reg_add_dword_direct(p, kAdapterKey, "DisablePreemption", 1),
                                              reg_add_dword_direct(p, kAdapterKey, "SubmitOnEven", 1)});
    applied.group("VRAM forced to P0 state", {reg_add_dword_direct(p, kDriversKey, "DisableCudaP2", 1)});
    applied.group("TDR tolerance extended to 10s", {reg_add_dword_direct(p, kDriversKey, "TdrDelay", 10),
                                                    reg_add_dword_direct(p, kDriversKey, "TdrDdiDelay", 10)});
    applied.group("PowerMizer forced to max performance",
                  {reg_add_dword_direct(p, kAdapterKey, "PowerMizerEnable", 0),
                   reg_add_dword_direct(p, kAdapterKey, "PowerMizerLevel", 1),
                   reg_add_dword_direct(p, kAdapterKey, "PerfLevelSrc", 0x2222)});
    applied.group(
        "GPU scheduling priority maximized",
        {reg_add_dword_direct(p, kGamesKey, "GPU Priority", 8), reg_add_dword_direct(p, kGamesKey, "Priority", 6),
         reg_add_dword_direct(p, kProfileKey, "SystemResponsiveness", 0)});
    applied.group("PCIe power saving disabled", {boost_powershell(p, kPcieScript)});
    applied.group(
        "Timer resolution set to 0.5ms",
        {boost_powershell(p, kTimerScript), reg_add_dword_direct(p, kKernelKey, "GlobalTimerResolutionRequests", 1)});

    if (applied.empty()) {
        std::string message = "Realtime Boost could not apply any setting: " + applied.first_failure();
        log::warn(kCommandsLogTarget, message);
        return records::StatusMessage{false, std::move(message)};
    }
    std::string joined = applied.joined();
    log::info(kCommandsLogTarget, "Realtime Boost ENABLED: " + joined);
    return records::StatusMessage{true, std::move(joined)};
}

// Works without any saved state: values are either deleted or written with the fixed numbers
// below, and nothing is read back from the time before the boost. Results are discarded so that
// one failing step, such as deleting a value that was never set, does not keep the next from
// running.
records::StatusMessage realtime_boost_disable(platform::ProcessRunner& processes) {
    auto& p = processes;
    // power_limit_text serves only as a check here; the trimmed query output itself is passed on.
    // If it is no number, the limit is left alone.
    if (auto limit = query_power_limit(p, "power.default_limit"); limit && power_limit_text(*limit)) {
        (void)run_direct(p, kNvidiaSmi, {"-pl", *limit});
    }
    (void)reg_delete_direct(p, kAdapterKey, "DisablePreemption");
    (void)reg_delete_direct(p, kAdapterKey, "SubmitOnEven");
    (void)reg_delete_direct(p, kDriversKey, "DisableCudaP2");
    reg_add_dword_unchecked(p, kDriversKey, "TdrDelay", 2);
    reg_add_dword_unchecked(p, kDriversKey, "TdrDdiDelay", 2);
    (void)reg_delete_direct(p, kAdapterKey, "PowerMizerEnable");
    (void)reg_delete_direct(p, kAdapterKey, "PowerMizerLevel");
    (void)reg_delete_direct(p, kAdapterKey, "PerfLevelSrc");
    reg_add_dword_unchecked(p, kGamesKey, "GPU Priority", 2);
    reg_add_dword_unchecked(p, kGamesKey, "Priority", 2);
    reg_add_dword_unchecked(p, kProfileKey, "SystemResponsiveness", 20);
    (void)boost_powershell(p, kTimerResetScript);
    (void)reg_delete_direct(p, kKernelKey, "GlobalTimerResolutionRequests");
    log::info(kCommandsLogTarget, "Realtime Boost DISABLED: all tweaks reverted");
    return records::StatusMessage{true, "Realtime Boost disabled \u2014 all settings reverted"};
}

// Tries each line even when an earlier one failed, so the message can list several failures at
// once. Success needs every line to exit with 0.
records::StatusMessage reset_network_stack(platform::ProcessRunner& processes, const platform::Clock& clock,
                                           std::chrono::milliseconds limit) {
    struct Line {
        platform::SystemTool tool;
        const char* arguments;
        const char* label;
    };
    // The lines run in this order; the address is released before a new one is requested. The
    // label is what the user reads in a failure message, while the arguments go onto the command
    // line.
    const Line lines[] = {
        {platform::SystemTool{"ipconfig.exe"}, "/release", "ipconfig /release"},
        {platform::SystemTool{"ipconfig.exe"}, "/renew", "ipconfig /renew"},
        {platform::SystemTool{"ipconfig.exe"}, "/flushdns", "ipconfig /flushdns"},
        {platform::SystemTool{"netsh.exe"}, "winsock reset", "netsh winsock reset"},
        {platform::SystemTool{"netsh.exe"}, "int ip reset", "netsh int ip reset"},
    };
    // Wraps the runner so that the path lookups and the tools all draw on the same total time.
    // Anything started through processes directly would escape that limit.
    platform::DeadlineRunner bounded(processes, clock, limit);
    const platform::ConsoleOptions options = hidden_cmd_options();
    std::vector<std::string> failed;
    for (const Line& line : lines) {
        const std::string label = line.label;
        // Once the time is up the loop still goes on, only to name each remaining line as not
        // started instead of dropping it silently.
        if (bounded.expired()) {
            failed.push_back(label + " was not started: the reset's " + platform::describe_duration(limit) +
                             " had passed");
            continue;
        }
        auto path = platform::cmd_tool_path(bounded, line.tool);
        if (!path) {
            failed.push_back(label + " failed: " + path.error().text());
            continue;
        }
        const auto ran = platform::run_cmd_line(bounded, *path + " " + line.arguments, options);
        if (ran && ran->exit_code == 0) continue;
        if (!ran && ran.error().kind == platform::ProcessErrorKind::timed_out) {
            // The line's own limit, unless the reset's time ran out first and cut it shorter.
            failed.push_back(bounded.expired()
                                 ? label + " did not finish within the reset's " + platform::describe_duration(limit)
                                 : label + " did not finish within " +
                                       platform::describe_duration(*options.time_limit));
            continue;
        }
        if (!ran) {
            failed.push_back(label + " failed: " + ran.error().text());
            continue;
        }
        // ipconfig and netsh say why on standard output as often as on standard error.
        std::string why(text::trim(ran->err));
        // The reason is searched for in three steps: error output, then standard output, then the
        // bare exit code. A tool that prints nothing and exits with 1 is reported as "exit code
        // 1", so the text is never empty.
        if (why.empty()) why = std::string(text::trim(ran->out));
        if (why.empty()) why = "exit code " + std::to_string(ran->exit_code);
        failed.push_back(label + " failed: " + why);
    }
    if (failed.empty()) return records::StatusMessage{true, "Network stack reset successfully"};
    std::string message = "The network stack was not fully reset: ";
    for (std::size_t i = 0; i < failed.size(); ++i) {
        if (i > 0) message += "; ";
        message += failed[i];
    }
    return records::StatusMessage{false, message};
}

records::StatusMessage reset_network_stack(platform::ProcessRunner& processes) {
    // Created on the first call and kept for the process, so the reference passed on stays valid
    // throughout each reset.
    static const std::unique_ptr<platform::Clock> clock = platform::default_clock();
    return reset_network_stack(processes, *clock);
}

// Gives callers a copy of the same script that clear_ram runs, so the two cannot drift apart.
std::string ram_trim_script() { return std::string(kRamScript); }

records::StatusMessage clear_ram(platform::ProcessRunner& processes) {
    auto ran = run_hidden_powershell(processes, kRamScript);
    if (!ran) return records::StatusMessage{false, ran.error()};
    return records::StatusMessage{true, "RAM optimized successfully"};
}

Outcome reset_all_optimizations(const GamingModeContext& ctx) {
    // Held to the end: a switch that ran between the members' revert and the clearing of the
    // records would leave gaming mode applied with no record of it. A lock left failed by an
    // earlier switch stops every switch for good, so the reset goes on without that step.
    auto guard = gaming_mode_lock(ctx).lock();
    // One time for the whole reset: when it is up, what is left is skipped and named, and the
    // lock goes with the guard. The records stay then, since not everything they record was undone.
    GamingModeTime time(ctx);
    // Stays empty if the lock could not be taken, which lets the reset continue with the power
    // plan. Otherwise it receives whatever the switch to off could not complete.
    std::vector<std::string> not_done;
    if (guard) not_done = switch_gaming_mode_locked(ctx, time, false);
    // Adds the two steps that still lie ahead to the list it captured by reference, then builds
    // the error from it. It changes the list, so each use returns at once.
    auto stopped = [&] {
        not_done.push_back("the Balanced power plan");
        not_done.push_back("forgetting the recorded optimisations");
        return Outcome(std::unexpected(time.stopped_text("The reset", not_done)));
    };
    // Stops before the power plan as soon as a gaming mode member is left over, even with time
    // remaining. Clearing the records now would lose track of what is still applied.
    if (!not_done.empty() || time.up()) return stopped();
    auto plan = run_hidden_tool_line(time.runner(), platform::SystemTool{"powercfg.exe"},
                                     "-setactive " + std::string(kBalancedPlan));
    // A powercfg failure with the time used up is reported as the stopped reset, naming both
    // remaining steps. Any other failure is returned with its own error. Either way the records
    // are kept.
    if (!plan && time.up()) {
        not_done.clear();
        return stopped();
    }
    if (!plan) return plan;
    // A store that is already gone is what the reset wants.
    (void)ctx.tweaks.registry.delete_tree(platform::Hive::current_user, kOptimizerStatePath);
    return {};
}

}  // namespace od::tweaks
