#include "maintenance/startup_apps.h"

#include "base/text.h"
#include "platform/powershell.h"
#include "platform/ps_literal.h"
#include "records/record.h"

namespace od::maintenance {

namespace {

// The entries as the list and the switch both gather them. Names are read by the registry
// key's own methods, which take a name as it is: Get-ItemProperty -Name would read a name such as
// "Tool [x64]" as a wildcard pattern, and its property list hides values named like its own
// PSPath members.
constexpr std::string_view kGatherScript = R"PS($ErrorActionPreference = 'SilentlyContinue'
try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false) } catch {}
$rows = New-Object 'System.Collections.Generic.Dictionary[string,object]' ([StringComparer]::OrdinalIgnoreCase)
$order = New-Object System.Collections.ArrayList
# An entry is its name in the approval key that decides its state: the same name under the Run keys
# of both hives is two entries, each switched in its own hive. A packaged task's state is the HKCU
# Run key's, so it is one entry with an HKCU Run value of its name.
function Get-AppKey([string]$name, [string]$type) {
    $place = $type
    if ($type -ceq 'UWP') { $place = 'HKCU' }
    return $place + '|' + $name
}
function Add-App([string]$name, [bool]$enabled, [string]$type) {
    if ([string]::IsNullOrEmpty($name)) { return }
    $k = Get-AppKey $name $type
    if ($rows.ContainsKey($k)) { return }
    $rows[$k] = [pscustomobject]@{ name = $name; enabled = $enabled; type = $type }
    [void]$order.Add($k)
}
function Open-Key([string]$path) {
    try { return (Get-Item -LiteralPath $path -ErrorAction Stop) } catch { return $null }
}
function Test-Approved($key, [string]$name) {
    if ($null -eq $key) { return $true }
    $data = $key.GetValue($name)
    if ($null -eq $data -or @($data).Count -eq 0) { return $true }
    return (@($data)[0] -eq 2)
}
function Get-Names($key) {
    if ($null -eq $key) { return @() }
    return @($key.GetValueNames())
}
$approved = 'Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved'
$runs = @(
    @('HKCU', 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run', ('HKCU:\' + $approved + '\Run')),
    @('HKLM', 'HKLM:\Software\Microsoft\Windows\CurrentVersion\Run', ('HKLM:\' + $approved + '\Run')),
    @('HKLM32', 'HKLM:\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Run', ('HKLM:\' + $approved + '\Run32'))
)
foreach ($r in $runs) {
    $state = Open-Key $r[2]
    foreach ($n in (@(Get-Names (Open-Key $r[1])) + @(Get-Names $state))) {
        $type = $r[0]
        # A packaged task's value lives in HKCU's key alone; a machine entry named with "!" is a
        # program like any other, switched in its own hive.
        if ($type -ceq 'HKCU' -and $n.Contains('!')) { $type = 'UWP' }
        Add-App $n (Test-Approved $state $n) $type
    }
}
$folders = @(
    @('UserStartup', ($env:APPDATA + '\Microsoft\Windows\Start Menu\Programs\Startup'), ('HKCU:\' + $approved + '\StartupFolder')),
    @('CommonStartup', ($env:ProgramData + '\Microsoft\Windows\Start Menu\Programs\Startup'), ('HKLM:\' + $approved + '\StartupFolder'))
)
foreach ($f in $folders) {
    $state = Open-Key $f[2]
    $names = @()
    try { $names += @(Get-ChildItem -LiteralPath $f[1] -File -ErrorAction Stop | ForEach-Object { $_.Name }) } catch {}
    $names += @(Get-Names $state)
    foreach ($n in $names) { Add-App $n (Test-Approved $state $n) $f[0] }
}
$packages = 'HKCU:\Software\Classes\Local Settings\Software\Microsoft\Windows\CurrentVersion\AppModel\SystemAppData'
try {
    foreach ($family in @(Get-ChildItem -LiteralPath $packages -ErrorAction Stop)) {
        foreach ($task in @(Get-ChildItem -LiteralPath $family.PSPath -ErrorAction SilentlyContinue)) {
            $state = $task.GetValue('State')
            if ($null -ne $state) { Add-App ($family.PSChildName + '!' + $task.PSChildName) ($state -eq 1) 'UWP' }
        }
    }
} catch {}
)PS";

// One JSON object a line: a name holding "|" or a line break is one entry like any other.
constexpr std::string_view kListTail = R"PS($spotify = $false
foreach ($k in $order) { if ($rows[$k].name -like '*Spotify*') { $spotify = $true } }
if (-not $spotify -and (Test-Path -LiteralPath ($env:APPDATA + '\Spotify\Spotify.exe'))) { Add-App 'Spotify' $false 'HKCU-Synth' }
foreach ($k in $order) { [Console]::Out.WriteLine((ConvertTo-Json -InputObject $rows[$k] -Compress)) }
)PS";

const std::string kListScript = std::string(kGatherScript) + std::string(kListTail);

struct ListedApp {
    std::string name;
    bool enabled = false;
    std::string type;
};
constexpr auto describe(od::json::tag<ListedApp>) {
    using od::json::field;
    return od::json::record<ListedApp>("StartupApp", field("name", &ListedApp::name),
                                       field("enabled", &ListedApp::enabled), field("type", &ListedApp::type));
}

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

}  // namespace

std::string_view startup_apps_list_script() { return kListScript; }

std::vector<StartupApp> parse_startup_apps(std::string_view output) {
    std::vector<StartupApp> apps;
    for (std::string_view line : text::lines(platform::strip_byte_order_marks(output))) {
        if (text::trim(line).empty()) continue;
        auto app = json::from_text<ListedApp>(line);
        if (!app || app->name.empty()) continue;
        apps.emplace_back(std::move(app->name), app->enabled, std::move(app->type));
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
    // Only an entry that the list shows under that name and type is switched, and the value is
    // read back: a name the list does not hold (one trimmed or otherwise changed on its way)
    // would write a value that switches nothing. Name and type are compared exactly: "hklm" would
    // choose HKCU's key below and switch nothing. A refused write ends the script with its message
    // on standard error and a non-zero exit code.
    std::string script(kGatherScript);
    script += "$name = " + platform::ps_quote(name) + "\n$type = " + platform::ps_quote(location_type) +
              "\n$data = [byte[]](" + data + ")\n";
    script +=
        "$entry = Get-AppKey $name $type\n"
        "if (-not $rows.ContainsKey($entry) -or $rows[$entry].name -cne $name -or $rows[$entry].type -cne $type) {\n"
        "    [Console]::Error.WriteLine('Start-up entry not found: ' + $name)\n"
        "    exit 1\n"
        "}\n"
        "try {\n"
        "    if (-not (Test-Path -LiteralPath " +
        key + ")) { New-Item -Path " + key +
        " -Force -ErrorAction Stop | Out-Null }\n"
        "    Set-ItemProperty -LiteralPath " +
        key +
        " -Name $name -Value $data -Type Binary -ErrorAction Stop\n"
        "    $written = (Get-Item -LiteralPath " +
        key +
        " -ErrorAction Stop).GetValue($name)\n"
        "    if ($null -eq $written -or (@($written) -join ',') -ne ($data -join ',')) { throw ('The start-up "
        "state of ' + $name + ' was not written') }\n"
        "} catch {\n"
        "    [Console]::Error.WriteLine($_.Exception.Message)\n"
        "    exit 1\n"
        "}\n";
    return script;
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
