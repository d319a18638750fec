#include "maintenance/startup_apps.h"

#include "base/text.h"
#include "platform/powershell.h"
#include "platform/ps_literal.h"

namespace od::maintenance {

namespace {

constexpr std::string_view kListScript = R"PS($ErrorActionPreference = 'SilentlyContinue'
try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false) } catch {}
$rows = @{}
$order = New-Object System.Collections.ArrayList
function Add-App($name, $enabled, $type) {
    if ([string]::IsNullOrEmpty($name)) { return }
    if ($rows.ContainsKey($name)) { return }
    $rows[$name] = ([string]$name + '|' + [string][bool]$enabled + '|' + [string]$type)
    [void]$order.Add($name)
}
function Test-Approved($key, $name) {
    $data = $null
    try { $data = (Get-ItemProperty -LiteralPath $key -Name $name -ErrorAction Stop).$name } catch { $data = $null }
    if ($null -eq $data -or @($data).Count -eq 0) { return $true }
    return (@($data)[0] -eq 2)
}
$providerNames = @('PSPath', 'PSParentPath', 'PSChildName', 'PSDrive', 'PSProvider')
function Get-Names($key) {
    $names = @()
    try {
        if (Test-Path -LiteralPath $key) {
            $props = Get-ItemProperty -LiteralPath $key -ErrorAction Stop
            foreach ($p in $props.PSObject.Properties) { if ($providerNames -notcontains $p.Name) { $names += $p.Name } }
        }
    } catch {}
    return $names
}
$approved = 'Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved'
$runs = @(
    @('HKCU', 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run', ('HKCU:\' + $approved + '\Run')),
    @('HKLM', 'HKLM:\Software\Microsoft\Windows\CurrentVersion\Run', ('HKLM:\' + $approved + '\Run')),
    @('HKLM32', 'HKLM:\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Run', ('HKLM:\' + $approved + '\Run32'))
)
foreach ($r in $runs) {
    foreach ($n in (@(Get-Names $r[1]) + @(Get-Names $r[2]))) {
        $type = $r[0]
        if ($n.Contains('!')) { $type = 'UWP' }
        Add-App $n (Test-Approved $r[2] $n) $type
    }
}
$folders = @(
    @('UserStartup', ($env:APPDATA + '\Microsoft\Windows\Start Menu\Programs\Startup'), ('HKCU:\' + $approved + '\StartupFolder')),
    @('CommonStartup', ($env:ProgramData + '\Microsoft\Windows\Start Menu\Programs\Startup'), ('HKLM:\' + $approved + '\StartupFolder'))
)
foreach ($f in $folders) {
    $names = @()
    try { $names += @(Get-ChildItem -LiteralPath $f[1] -File -ErrorAction Stop | ForEach-Object { $_.Name }) } catch {}
    $names += @(Get-Names $f[2])
    foreach ($n in $names) { Add-App $n (Test-Approved $f[2] $n) $f[0] }
}
$packages = 'HKCU:\Software\Classes\Local Settings\Software\Microsoft\Windows\CurrentVersion\AppModel\SystemAppData'
try {
    foreach ($family in @(Get-ChildItem -LiteralPath $packages -ErrorAction Stop)) {
        foreach ($task in @(Get-ChildItem -LiteralPath $family.PSPath -ErrorAction SilentlyContinue)) {
            $state = $null
            try { $state = (Get-ItemProperty -LiteralPath $task.PSPath -Name State -ErrorAction Stop).State } catch { $state = $null }
            if ($null -ne $state) { Add-App ($family.PSChildName + '!' + $task.PSChildName) ($state -eq 1) 'UWP' }
        }
    }
} catch {}
$spotify = $false
foreach ($n in $order) { if ($n -like '*Spotify*') { $spotify = $true } }
if (-not $spotify -and (Test-Path -LiteralPath ($env:APPDATA + '\Spotify\Spotify.exe'))) { Add-App 'Spotify' $false 'HKCU-Synth' }
$out = @()
foreach ($n in $order) { $out += $rows[$n] }
[Console]::Out.Write(($out -join '|||'))
)PS";

constexpr std::string_view kApprovedRoot = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved";
constexpr std::string_view kEnabledData = "02 00 00 00 00 00 00 00 00 00 00 00";
constexpr std::string_view kDisabledData = "03 00 00 00 00 00 00 00 00 00 00 00";

std::string approved_key(std::string_view location_type) {
    const std::string root(kApprovedRoot);
    if (location_type == "HKLM") return "HKLM:\\" + root + "\\Run";
    if (location_type == "HKLM32") return "HKLM:\\" + root + "\\Run32";
    if (location_type == "UserStartup") return "HKCU:\\" + root + "\\StartupFolder";
    if (location_type == "CommonStartup") return "HKLM:\\" + root + "\\StartupFolder";
    return "HKCU:\\" + root + "\\Run";
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + separator.size());
    }
    return parts;
}

}  // namespace

std::string_view startup_apps_list_script() { return kListScript; }

std::vector<StartupApp> parse_startup_apps(std::string_view output) {
    std::vector<StartupApp> apps;
    const std::string_view trimmed = text::trim(output);
    if (trimmed.empty()) return apps;
    for (std::string_view record : split(trimmed, "|||")) {
        const auto fields = split(record, "|");
        if (fields.size() != 3) continue;
        apps.emplace_back(std::string(text::trim(fields[0])), text::trim(fields[1]) == "True",
                          std::string(text::trim(fields[2])));
    }
    return apps;
}

std::string startup_app_switch_script(std::string_view name, bool enabled, std::string_view location_type) {
    if (location_type == "HKCU-Synth") {
        const std::string run = "'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run'";
        if (enabled) {
            return "$exe = $env:APPDATA + '\\Spotify\\Spotify.exe'\n"
                   "if (Test-Path -LiteralPath $exe) { Set-ItemProperty -LiteralPath " +
                   run + " -Name 'Spotify' -Value ('\"' + $exe + '\" --autostart'); 'OK' } else { 'SKIP' }";
        }
        return "Remove-ItemProperty -LiteralPath " + run + " -Name 'Spotify' -ErrorAction SilentlyContinue\n'OK'";
    }
    std::string data(enabled ? kEnabledData : kDisabledData);
    for (char& c : data) {
        if (c == ' ') c = ',';
    }
    const std::string key = "'" + approved_key(location_type) + "'";
    // A refused write must not pass for a switched entry: it ends the script with its message on
    // standard error and a non-zero exit code.
    return "try {\n"
           "    if (-not (Test-Path -LiteralPath " +
           key + ")) { New-Item -Path " + key +
           " -Force -ErrorAction Stop | Out-Null }\n"
           "    Set-ItemProperty -LiteralPath " +
           key + " -Name " + platform::ps_quote(name) + " -Value ([byte[]](" + data +
           ")) -Type Binary -ErrorAction Stop\n"
           "} catch {\n"
           "    [Console]::Error.WriteLine($_.Exception.Message)\n"
           "    exit 1\n"
           "}";
}

std::expected<std::vector<StartupApp>, std::string> get_startup_apps(platform::ProcessRunner& runner) {
    auto outcome = platform::run_powershell_inline(runner, kListScript);
    if (!outcome) return std::unexpected(outcome.error().text());
    return parse_startup_apps(outcome->out);
}

std::expected<void, std::string> set_startup_app_status(platform::ProcessRunner& runner, std::string_view name,
                                                        bool enabled, std::string_view location_type) {
    const std::string script = startup_app_switch_script(name, enabled, location_type);
    platform::PowerShellOptions options;
    if (location_type != "HKCU-Synth") {
        options.log_target = std::string(kSystemToolsLogTarget);
        options.log_prefix = "Executing PowerShell (Set Startup App): ";
    }
    auto outcome = platform::run_powershell_inline(runner, script, options);
    if (!outcome) return std::unexpected(outcome.error().text());
    if (outcome->exit_code != 0) return std::unexpected(outcome->err);
    return {};
}

}  // namespace od::maintenance
