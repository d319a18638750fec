#include "tweaks/smart_mode.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/log.h"
#include "platform/console.h"
#include "platform/powershell.h"
#include "tweaks/child_limits.h"
#include "tweaks/windowed_games.h"

namespace od::tweaks {

// ---- Logged runners ----------------------------------------------------------------------------

namespace {

// The child's own words: the system's text when it could not start, its standard error as it
// came when it failed.
Outcome child_outcome(const std::expected<platform::DecodedOutput, platform::ProcessError>& ran) {
    if (!ran) return std::unexpected(ran.error().text());
    if (ran->exit_code != 0) return std::unexpected(ran->err);
    return {};
}

Outcome run_reg(platform::ProcessRunner& processes, std::vector<std::string> args) {
    return child_outcome(platform::run_console_tool(processes, kReg, std::move(args), utf8_tool_options()));
}

std::vector<std::string> reg_add_args(std::string_view key, std::string_view name, std::string_view type,
                                      std::string data) {
    return {"add", std::string(key), "/v", std::string(name), "/t", std::string(type), "/d", std::move(data), "/f"};
}

}  // namespace

Outcome reg_add_dword_logged(platform::ProcessRunner& processes, std::string_view key, std::string_view name,
                             std::uint32_t value) {
    log::info(kSmartModeLogTarget, "Registry Mod (DWORD): Key: " + std::string(key) + ", Value: " + std::string(name) +
                                       ", Data: " + std::to_string(value));
    return run_reg(processes, reg_add_args(key, name, "REG_DWORD", std::to_string(value)));
}

Outcome reg_add_string_logged(platform::ProcessRunner& processes, std::string_view key, std::string_view name,
                              std::string_view text) {
    log::info(kSmartModeLogTarget, "Registry Mod (STRING): Key: " + std::string(key) + ", Value: " + std::string(name) +
                                       ", Data: " + std::string(text));
    return run_reg(processes, reg_add_args(key, name, "REG_SZ", std::string(text)));
}

Outcome run_logged_powershell(platform::ProcessRunner& processes, std::string_view script) {
    platform::PowerShellOptions options;
    options.flags = platform::ps_flags::hidden();
    options.log_target = std::string(kSmartModeLogTarget);
    options.time_limit = kScriptTimeLimit;
    return child_outcome(platform::run_powershell_inline(processes, script, options));
}

Outcome run_logged_cmd(platform::ProcessRunner& processes, const platform::SystemTool& tool,
                       std::string_view arguments) {
    std::string shown = platform::program_short_name(tool) + " " + std::string(arguments);
    auto path = platform::cmd_tool_path(processes, tool);
    if (!path) {
        log::info(kSmartModeLogTarget, "Executing CMD: " + shown);
        return std::unexpected(path.error().text());
    }
    platform::ConsoleOptions options;
    options.decoding = platform::Decoding::utf8_lossy;
    options.log_target = std::string(kSmartModeLogTarget);
    options.log_text = std::move(shown);
    options.time_limit = kCommandLineTimeLimit;
    return child_outcome(platform::run_cmd_line(processes, *path + " " + std::string(arguments), options));
}

// ---- Routines ----------------------------------------------------------------------------------

namespace {

const std::string kSystemProfileKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";

Outcome apply_network_throttling(platform::ProcessRunner& processes) {
    log::info(kSmartModeLogTarget,
              "Registry Mod (HEX): Key: " + kSystemProfileKey + ", Value: NetworkThrottlingIndex, Data: FFFFFFFF");
    return run_reg(processes, reg_add_args(kSystemProfileKey, "NetworkThrottlingIndex", "REG_DWORD", "0xFFFFFFFF"));
}

}  // namespace

Outcome apply_windowed_games(platform::Registry& registry) {
    const std::string updated = enable_windowed_games(read_directx_global_settings(registry));
    if (auto written = set_hkcu_string(registry, kGpuPreferencesPath, kDirectXGlobalSettings, updated); !written)
        return written;
    if (!read_windowed_games_state(read_directx_global_settings(registry)))
        return std::unexpected(std::string("Windows did not keep the windowed games setting."));
    return {};
}

namespace {

struct SmartRunner {
    const TweakContext& ctx;

    Outcome operator()(const step::HkcuDword& s) const { return set_hkcu_dword(ctx.registry, s.path, s.name, s.value); }
    Outcome operator()(const step::HklmDword& s) const { return set_hklm_dword(ctx.registry, s.path, s.name, s.value); }
    Outcome operator()(const step::HkcuString& s) const {
        return set_hkcu_string(ctx.registry, s.path, s.name, s.value);
    }
    Outcome operator()(const smart_step::RegDword& s) const {
        return reg_add_dword_logged(ctx.processes, s.key, s.name, s.value);
    }
    Outcome operator()(const smart_step::RegString& s) const {
        return reg_add_string_logged(ctx.processes, s.key, s.name, s.text);
    }
    Outcome operator()(const smart_step::PowerShell& s) const { return run_logged_powershell(ctx.processes, s.script); }
    Outcome operator()(const smart_step::Cmd& s) const { return run_logged_cmd(ctx.processes, s.tool, s.arguments); }
    Outcome operator()(const smart_step::NetworkThrottling&) const { return apply_network_throttling(ctx.processes); }
    Outcome operator()(const smart_step::WindowedGames&) const { return apply_windowed_games(ctx.registry); }
    Outcome operator()(const step::NvidiaRefresh& s) const { return run_step(ctx, s); }
};

}  // namespace

Outcome run_smart_step(const TweakContext& ctx, const SmartAction& action) {
    return std::visit(SmartRunner{ctx}, action);
}

// ---- The table ---------------------------------------------------------------------------------

namespace {

constexpr Need R = Need::required;
constexpr Need B = Need::best_effort;

const platform::SystemTool kNetsh{"netsh.exe"};
const platform::SystemTool kFsutil{"fsutil.exe"};
const platform::SystemTool kPowercfg{"powercfg.exe"};
const platform::SystemTool kSc{"sc.exe"};

SmartStep hkcu_dword(std::string path, std::string name, std::uint32_t value) {
    return {step::HkcuDword{std::move(path), std::move(name), value}, R};
}
SmartStep hklm_dword(std::string path, std::string name, std::uint32_t value) {
    return {step::HklmDword{std::move(path), std::move(name), value}, R};
}
SmartStep hkcu_sz(std::string path, std::string name, std::string value) {
    return {step::HkcuString{std::move(path), std::move(name), std::move(value)}, R};
}
SmartStep reg_dword(std::string key, std::string name, std::uint32_t value) {
    return {smart_step::RegDword{std::move(key), std::move(name), value}, R};
}
SmartStep reg_sz(std::string key, std::string name, std::string text) {
    return {smart_step::RegString{std::move(key), std::move(name), std::move(text)}, R};
}
SmartStep ps(std::string script, Need need = R) { return {smart_step::PowerShell{std::move(script)}, need}; }
SmartStep cmd(const platform::SystemTool& tool, std::string arguments, Need need = R) {
    return {smart_step::Cmd{tool, std::move(arguments)}, need};
}

const std::string kHklm = "HKEY_LOCAL_MACHINE\\";
const std::string kMemoryManagement = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
const std::string kGraphicsDrivers = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
const std::string kTcpInterfaces = "HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

std::string hpet_disable_script() {
    return "Get-PnpDevice -InstanceId 'ACPI\\PNP0103*' -ErrorAction SilentlyContinue | Disable-PnpDevice "
           "-Confirm:$false -ErrorAction SilentlyContinue";
}

std::string timer_resolution_script() {
    return "Add-Type -TypeDefinition 'using System; using System.Runtime.InteropServices; "
           "public static class TimerRes { [DllImport(\"ntdll.dll\")] private static extern int "
           "NtSetTimerResolution(uint DesiredResolution, bool SetResolution, out uint CurrentResolution); "
           "public static void Set() { uint current; NtSetTimerResolution(5000, true, out current); } }' "
           "-ErrorAction SilentlyContinue; [TimerRes]::Set()";
}

std::string no_delay_script() {
    return "Get-ChildItem -Path '" + kTcpInterfaces +
           "' | ForEach-Object { New-ItemProperty -Path $_.PSPath -Name 'TcpNoDelay' -Value 1 -PropertyType DWord "
           "-Force -ErrorAction SilentlyContinue | Out-Null }";
}

std::string delayed_ack_script() {
    return "Get-ChildItem -Path '" + kTcpInterfaces +
           "' | ForEach-Object { New-ItemProperty -Path $_.PSPath -Name 'TcpAckFrequency' -Value 1 -PropertyType "
           "DWord -Force | Out-Null; New-ItemProperty -Path $_.PSPath -Name 'TcpDelAckTicks' -Value 0 -PropertyType "
           "DWord -Force | Out-Null }";
}

std::string usb_power_script() {
    return "$ErrorActionPreference = 'Stop'; $count = 0; $name = 'EnhancedPowerManagementEnabled'; "
           "foreach ($device in Get-ChildItem -Path 'HKLM:\\SYSTEM\\CurrentControlSet\\Enum\\USB') { "
           "foreach ($instance in Get-ChildItem -Path $device.PSPath) { "
           "$params = Join-Path $instance.PSPath 'Device Parameters'; "
           "if (-not (Test-Path -LiteralPath $params)) { continue }; "
           "$key = Get-Item -LiteralPath $params; "
           "if ($key.GetValueNames() -notcontains $name) { continue }; "
           "if ($key.GetValueKind($name) -ne [Microsoft.Win32.RegistryValueKind]::DWord) { continue }; "
           "$value = $key.GetValue($name); "
           "if ($value -ne 0 -and $value -ne 1) { continue }; "
           "if ($value -eq 1) { Set-ItemProperty -LiteralPath $params -Name $name -Value 0 -Type DWord; "
           "if ((Get-ItemProperty -LiteralPath $params -Name $name).$name -ne 0) { "
           "throw 'USB power management setting could not be verified.' } }; "
           "$count++ } }; "
           "if ($count -eq 0) { throw 'No USB devices expose a supported enhanced power management setting.' }";
}

std::string memory_trim_script() {
    return "Add-Type -TypeDefinition 'using System; using System.Diagnostics; using System.Runtime.InteropServices; "
           "public static class RamTrimmer { [DllImport(\"psapi.dll\")] static extern bool EmptyWorkingSet(IntPtr "
           "hProcess); [DllImport(\"ntdll.dll\")] static extern int NtSetSystemInformation(int InfoClass, IntPtr "
           "Info, int Length); public static void OptimizeRAM() { foreach (Process p in Process.GetProcesses()) { "
           "try { EmptyWorkingSet(p.Handle); } catch { } } IntPtr buffer = Marshal.AllocHGlobal(4); try { "
           "Marshal.WriteInt32(buffer, 4); NtSetSystemInformation(80, buffer, 4); } finally { "
           "Marshal.FreeHGlobal(buffer); } } }'; [RamTrimmer]::OptimizeRAM()";
}

std::string adapter_interrupt_script() {
    return "$ErrorActionPreference = 'SilentlyContinue'; try { "
           "$adapter = Get-NetAdapter | Where-Object { $_.Status -eq 'Up' } | Select-Object -First 1; "
           "if ($adapter) { Get-ChildItem -Path "
           "'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}' | "
           "ForEach-Object { $props = Get-ItemProperty -Path $_.PSPath; "
           "if ($props.DriverDesc -eq $adapter.InterfaceDescription) { "
           "Set-ItemProperty -Path $_.PSPath -Name '*RssOrInterruptAffinity' -Value 2 -Type DWord -Force; "
           "Set-ItemProperty -Path $_.PSPath -Name 'DevicePolicy' -Value 4 -Type DWord -Force; "
           "Set-ItemProperty -Path $_.PSPath -Name 'AssignmentSetOverride' -Value 2 -Type DWord -Force } } } "
           "} catch {}; exit 0";
}

std::vector<SmartTweak> build_smart_tweaks() {
    const std::string kernel = kHklm + "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\kernel";
    const std::string games =
        kHklm + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games";
    const std::string keyboard = "Control Panel\\Accessibility\\Keyboard Response";
    const std::string mouse = "Control Panel\\Mouse";
    const std::string prefetch = kHklm + kMemoryManagement + "\\PrefetchParameters";
    const std::string game_dvr = "Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR";
    const std::string desktop = "Control Panel\\Desktop";

    std::vector<SmartTweak> t;
    t.push_back({"p1", {hkcu_dword("Software\\Microsoft\\GameBar", "AutoGameModeEnabled", 1)}});
    t.push_back({"p2", {hkcu_dword("System\\GameConfigStore", "GameDVR_FSEBehaviorMode", 2)}});
    t.push_back({"p3", {reg_dword(kernel, "GlobalTimerResolutionRequests", 1), ps(timer_resolution_script())}});
    t.push_back({"p4", {hklm_dword(kGraphicsDrivers, "HwSchMode", 2)}, true});
    t.push_back({"p5",
                 {ps(hpet_disable_script()), cmd(kBcdedit, "/set useplatformclock false"),
                  cmd(kBcdedit, "/set disabledynamictick yes"), cmd(kBcdedit, "/set tscsyncpolicy enhanced")},
                 true});
    t.push_back({"g6",
                 {reg_dword(kHklm + "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-"
                                    "08002be10318}\\0000",
                            "PowerMizerEnable", 0)}});
    t.push_back({"g7",
                 {reg_dword(games, "GPU Priority", 8), reg_dword(games, "Priority", 6),
                  reg_sz(games, "Scheduling Category", "High")}});
    t.push_back({"n1", {ps(no_delay_script())}, true});
    t.push_back({"n2", {cmd(kNetsh, "int tcp set global autotuninglevel=restricted")}});
    t.push_back({"n4", {cmd(kNetsh, "interface ipv4 set subinterface \"Ethernet\" mtu=1500 store=persistent")}, true});
    t.push_back(
        {"n5", {reg_dword(kHklm + "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "EnablePMTUBHDetect", 1)}});
    t.push_back({"n6",
                 {cmd(kNetsh, "int tcp set global dca=enabled"), cmd(kNetsh, "int tcp set global netdma=enabled"),
                  cmd(kNetsh, "int tcp set global chimney=disabled")}});
    t.push_back({"n7", {ps(delayed_ack_script())}});
    t.push_back({"n8", {{smart_step::NetworkThrottling{}, R}}});
    t.push_back({"l1",
                 {hkcu_sz(keyboard, "Flags", "122"), hkcu_sz(keyboard, "DelayBeforeAcceptance", "0"),
                  hkcu_sz(keyboard, "AutoRepeatRate", "0"), hkcu_sz(keyboard, "AutoRepeatDelay", "0")}});
    t.push_back({"l2", {ps(usb_power_script())}, true});
    t.push_back({"l5",
                 {hkcu_sz(mouse, "MouseSpeed", "0"), hkcu_sz(mouse, "MouseThreshold1", "0"),
                  hkcu_sz(mouse, "MouseThreshold2", "0"),
                  ps("try { Remove-ItemProperty -Path 'HKCU:\\Control Panel\\Mouse' -Name 'SmoothMouseXCurve' "
                     "-ErrorAction Stop } catch {}; try { Remove-ItemProperty -Path 'HKCU:\\Control Panel\\Mouse' "
                     "-Name 'SmoothMouseYCurve' -ErrorAction Stop } catch {}",
                     B)}});
    t.push_back({"pr1",
                 {ps("Stop-Service -Name DiagTrack -ErrorAction SilentlyContinue; Set-Service -Name DiagTrack "
                     "-StartupType Disabled"),
                  reg_dword(kHklm + "SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection", "AllowTelemetry", 0)}});
    t.push_back(
        {"pr2", {reg_dword(kHklm + "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsSearch", "AllowCortana", 0)}});
    t.push_back({"pr3",
                 {hkcu_dword("Software\\Microsoft\\Windows\\CurrentVersion\\BackgroundAccessApplications",
                             "GlobalUserDisabled", 1)}});
    t.push_back(
        {"pr4", {hkcu_dword(game_dvr, "AppCaptureEnabled", 0), hkcu_dword(game_dvr, "ShowGameBarShortcut", 0)}});
    t.push_back({"st1", {reg_dword(prefetch, "EnablePrefetcher", 0)}});
    t.push_back({"st2", {reg_sz(prefetch, "EnableBootDefrag", "Yes")}});
    t.push_back({"st3", {cmd(kFsutil, "behavior set disable8dot3 1")}});
    t.push_back({"st4", {reg_dword(kHklm + std::string(kAhciDriverKey), "Start", 0)}, true});
    t.push_back({"st5", {cmd(kFsutil, "behavior set disablelastaccess 1")}});
    t.push_back({"st6", {cmd(kPowercfg, "/h /type reduced")}});
    t.push_back({"sys1", {ps(memory_trim_script())}});
    t.push_back({"sys2", {reg_dword(kHklm + kMemoryManagement, "LargeSystemCache", 1)}, true});
    t.push_back({"sys3",
                 {cmd(kPowercfg,
                      "/setacvalueindex SCHEME_CURRENT 501a4d13-42af-4429-9fd1-a8218c268e20 "
                      "ee12f906-d277-404b-b6da-e5fa1a576df5 0"),
                  cmd(kPowercfg, "/setactive SCHEME_CURRENT")},
                 true});
    t.push_back(
        {"sys4",
         {reg_dword(kHklm + kGraphicsDrivers, "TdrDelay", 10), reg_dword(kHklm + kGraphicsDrivers, "TdrLevel", 3)}});
    t.push_back({"sys5", {reg_dword(kHklm + kMemoryManagement, "DisablePagingExecutive", 1)}});
    t.push_back(
        {"sys6",
         {reg_dword(kHklm + "System\\CurrentControlSet\\Control\\PriorityControl", "Win32PrioritySeparation", 38)}});
    t.push_back({"sys7", {ps("Disable-MMAgent -MemoryCompression")}, true});
    t.push_back({"sys8", {cmd(kBcdedit, "/set disabledynamictick yes")}});
    t.push_back({"sys9",
                 {hklm_dword("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
                             "SystemResponsiveness", 0)}});
    t.push_back({"sys10",
                 {hkcu_sz(desktop, "WaitToKillAppTimeout", "2000"), hkcu_sz(desktop, "HungAppTimeout", "1000"),
                  reg_sz(kHklm + "SYSTEM\\CurrentControlSet\\Control", "WaitToKillServiceTimeout", "2000")}});
    t.push_back({"sys11", {ps(adapter_interrupt_script())}});
    t.push_back({"sys20", {cmd(kSc, "config SysMain start= disabled", B), cmd(kSc, "stop SysMain", B)}});
    t.push_back({"sys21", {reg_sz("HKEY_CURRENT_USER\\Control Panel\\Desktop", "MenuShowDelay", "0")}});
    t.push_back({"d1", {{smart_step::WindowedGames{}, R}}});
    t.push_back({"nvidia_panel", {{step::NvidiaRefresh{true}, R}}});
    return t;
}

// Tweaks made only of registry-API writes report their failures without the error line.
bool logs_failure(std::string_view id) {
    constexpr std::array quiet{"p1", "p2", "p4", "pr3", "pr4", "sys9"};
    return std::find(quiet.begin(), quiet.end(), id) == quiet.end();
}

std::string state_name(std::string_view id) { return "sm_" + std::string(id); }

}  // namespace

std::span<const SmartTweak> smart_tweaks() {
    static const std::vector<SmartTweak> rows = build_smart_tweaks();
    return rows;
}

const SmartTweak* find_smart_tweak(std::string_view id) {
    for (const SmartTweak& t : smart_tweaks())
        if (t.id == id) return &t;
    return nullptr;
}

std::expected<records::ActionResult, std::string> apply_smart_tweak(const TweakContext& ctx, std::string_view id) {
    const SmartTweak* tweak = find_smart_tweak(id);
    if (tweak == nullptr) {
        std::string error = "Tweak ID " + std::string(id) + " not implemented yet";
        log::error(kSmartModeLogTarget, "Failed to apply smart tweak " + state_name(id) + ": " + error);
        return std::unexpected(std::move(error));
    }
    for (std::size_t i = 0; i < tweak->steps.size(); ++i) {
        const SmartStep& s = tweak->steps[i];
        auto outcome = run_smart_step(ctx, s.action);
        if (outcome || s.need == B) continue;
        if (i + 1 == tweak->steps.size() && logs_failure(id))
            log::error(kSmartModeLogTarget, "Failed to apply smart tweak " + state_name(id) + ": " + outcome.error());
        return std::unexpected(std::move(outcome.error()));
    }
    // The tweak took effect; a state that cannot be recorded only costs the status view its flag.
    (void)set_hkcu_dword(ctx.registry, kOptimizerStatePath, state_name(id), 1);
    log::info(kSmartModeLogTarget, "Successfully applied smart tweak and wrote state " + state_name(id) + " = true");
    return records::ActionResult{true, "Applied tweak " + std::string(id), tweak->needs_reboot};
}

Outcome set_smart_tweak_state(const TweakContext& ctx, std::string_view id, bool active) {
    if (id == "p5" && !active) {
        // Each program is tried whatever the one before did: a half-undone HPET tweak is still
        // better undone as far as it goes.
        platform::PowerShellOptions ps_options;
        ps_options.flags = platform::ps_flags::hidden();
        ps_options.time_limit = kScriptTimeLimit;
        (void)platform::run_powershell_inline(
            ctx.processes,
            "Get-PnpDevice -InstanceId 'ACPI\\PNP0103*' -ErrorAction SilentlyContinue | Enable-PnpDevice "
            "-Confirm:$false -ErrorAction SilentlyContinue",
            ps_options);
        for (std::string_view value : {"useplatformclock", "disabledynamictick", "tscsyncpolicy"}) {
            auto bcdedit = platform::cmd_tool_path(ctx.processes, kBcdedit);
            if (!bcdedit) continue;
            platform::ConsoleOptions cmd_options;
            cmd_options.time_limit = kCommandLineTimeLimit;
            (void)platform::run_cmd_line(ctx.processes, *bcdedit + " /deletevalue " + std::string(value), cmd_options);
        }
        log::info(kCommandsLogTarget, "HPET Fine-Tuning (p5) reverted: device re-enabled, BCD flags removed");
    }
    if (id == "nvidia_panel") {
        if (auto done = run_step(ctx, step::NvidiaRefresh{active}); !done) return done;
    }
    (void)set_hkcu_dword(ctx.registry, kOptimizerStatePath, state_name(id), active ? 1 : 0);
    return {};
}

}  // namespace od::tweaks
