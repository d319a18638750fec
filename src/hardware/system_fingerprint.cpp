#include "hardware/system_fingerprint.h"

#include <optional>
#include <utility>

#include "base/text.h"
#include "hardware/hardware_readers.h"
#include "platform/deadline_runner.h"
#include "platform/powershell.h"
#include "records/json_value.h"

namespace od::hardware {

// Every step silences its own errors, so a missing class or folder gives an empty field rather
// than a message in the output. The fields go out as one JSON object: the antivirus product names
// itself, and no name it picks can move the fields after it.
const std::string_view kFingerprintScript =
    "$ErrorActionPreference = 'SilentlyContinue'; "
    "$os = Get-CimInstance Win32_OperatingSystem | Select-Object -First 1; "
    "$edition = ''; if ($os.Caption) { $edition = ([string]$os.Caption).Replace('Microsoft ', '') }; "
    "$apps = @(); "
    "if (Test-Path 'C:\\Program Files (x86)\\Steam\\steam.exe') { $apps += 'Steam' }; "
    "if (Test-Path 'C:\\Program Files\\Epic Games') { $apps += 'EpicGames' }; "
    "if ($env:LOCALAPPDATA -and (Test-Path (Join-Path $env:LOCALAPPDATA 'Discord'))) { $apps += 'Discord' }; "
    "if (Test-Path 'C:\\Program Files\\obs-studio') { $apps += 'OBS' }; "
    "if ($env:APPDATA -and (Test-Path (Join-Path $env:APPDATA 'Streamlabs'))) { $apps += 'Streamlabs' }; "
    "if (Test-Path 'C:\\Program Files (x86)\\GOG Galaxy') { $apps += 'GOG' }; "
    "if (Test-Path 'C:\\Program Files (x86)\\Ubisoft\\Ubisoft Game Launcher') { $apps += 'Ubisoft' }; "
    "if (Test-Path 'C:\\Program Files (x86)\\Origin') { $apps += 'Origin' }; "
    "if (Test-Path 'C:\\Program Files\\EA\\EA Desktop') { $apps += 'EA' }; "
    "if (Test-Path 'C:\\Program Files (x86)\\Battle.net') { $apps += 'BattleNet' }; "
    "if ($env:LOCALAPPDATA -and (Test-Path (Join-Path $env:LOCALAPPDATA 'Overwolf'))) { $apps += 'Overwolf' }; "
    "if (Test-Path 'C:\\Program Files\\NVIDIA Corporation\\NVIDIA GeForce Experience') { $apps += 'GeForceExp' }; "
    "if (Test-Path 'C:\\Program Files\\AMD\\CNext\\CNext') { $apps += 'AMDAdrenalin' }; "
    "if (Test-Path 'C:\\Riot Games') { $apps += 'RiotGames' }; "
    "$gaming = $apps -join ','; "
    "$monitors = @(Get-CimInstance Win32_DesktopMonitor).Count; "
    "if ($monitors -eq 0) { $monitors = @(Get-CimInstance Win32_VideoController).Count }; "
    "$disk = Get-CimInstance Win32_LogicalDisk | Where-Object { $_.DeviceID -eq $env:SystemDrive } | "
    "Select-Object -First 1; "
    "$free = [math]::Round($disk.FreeSpace / 1GB, 1); "
    "$total = [math]::Round($disk.Size / 1GB, 1); "
    "try { "
    "$av = Get-CimInstance -Namespace root/SecurityCenter2 -ClassName AntivirusProduct -ErrorAction Stop | "
    "Select-Object -First 1; "
    "if ($av) { $antivirus = $av.displayName } else { $antivirus = 'WindowsDefender' } "
    "} catch { $antivirus = 'Unknown' }; "
    "[pscustomobject]@{ windows_edition = [string]$edition; gaming_apps = [string]$gaming; monitor_count = "
    "[string]$monitors; disk_free_gb = [string]$free; disk_total_gb = [string]$total; antivirus = [string]$antivirus } "
    "| ConvertTo-Json -Compress";

namespace {

// The trimmed output, or nothing when PowerShell could not run at all, was killed at the deadline
// or was not started after it (what a killed run printed does not count). The exit code does not
// matter: a query that fails inside PowerShell simply prints nothing.
std::optional<std::string> run_query(platform::DeadlineRunner& processes, std::string_view script) {
    platform::PowerShellOptions options;
    options.flags = platform::ps_flags::no_profile();
    options.time_limit = processes.limit();
    auto run = platform::run_powershell_inline(processes, script, options);
    if (!run) return std::nullopt;
    return std::string(text::trim(run->out));
}

}  // namespace

SystemFingerprint read_system_fingerprint(platform::ProcessRunner& processes, const platform::Environment& env,
                                          const platform::Clock& clock, std::chrono::milliseconds limit) {
    platform::DeadlineRunner bounded(processes, clock, limit);
    SystemFingerprint out;
    auto query = [&](std::size_t index, std::string_view key, std::string_view fallback) {
        out[std::string(key)] = run_query(bounded, kFingerprintQueries[index]).value_or(std::string(fallback));
    };
    query(0, "hwid", "");
    out["machine_name"] = env.get("COMPUTERNAME").value_or("Unknown");
    query(1, "os_version", "Unknown");
    query(2, "cpu", "Unknown");
    query(3, "ram_gb", "0");
    query(4, "gpu", "Unknown");
    out["app_version"] = kAppVersion;
    query(5, "screen_resolution", "Unknown");
    query(6, "system_language", "en-US");

    static constexpr std::pair<std::string_view, std::string_view> fields[] = {
        {"windows_edition", "Unknown"}, {"gaming_apps", ""},    {"monitor_count", "1"},
        {"disk_free_gb", "0"},          {"disk_total_gb", "0"}, {"antivirus", "Unknown"},
    };
    const auto combined = run_query(bounded, kFingerprintScript);
    if (!combined) {
        for (const auto& [key, fallback] : fields) out[std::string(key)] = "";
        out["windows_edition"] = "Unknown";
        out["antivirus"] = "Unknown";
        return out;
    }
    // A field the answer lacks, or gives as anything but a text, takes its own fallback.
    const auto answer = json::parse(platform::strip_byte_order_marks(*combined));
    for (const auto& [key, fallback] : fields) {
        const json::Value* member = answer && answer->is_object() ? answer->find(key) : nullptr;
        out[std::string(key)] = member && member->is_string() ? member->as_string() : std::string(fallback);
    }
    return out;
}

}  // namespace od::hardware
