// The cleanup options as data: each step's PowerShell text and what the stand-in does for it.
//
// Every step that builds a path from an environment variable runs only when that variable is
// set: with TEMP empty, "$env:TEMP\*" is "\*", the root of the current drive, and the script runs
// as administrator. A tool is started by its full path under the Windows folder, never by a bare
// name that the search order could find first in the working folder or along PATH.

#include <array>

#include "maintenance/system_tools.h"

namespace od::maintenance {
namespace {

constexpr StandInStep rm(std::string_view var, std::string_view path, bool recurse) {
    return StandInStep{StepAction::remove, var, path, recurse, {}, {}};
}
// Marks work that only Windows can do. The text becomes the subject of the warning "<what> is not
// available on this system", so it is worded to start that sentence.
constexpr StandInStep missing(std::string_view what) {
    return StandInStep{StepAction::unavailable, {}, {}, false, {}, what};
}

// The last path part is a pattern, so the contents go and the Temp folders themselves stay. TEMP
// is the user's folder and WINDIR\Temp the system's; each has its own guard, so one unset variable
// does not stop the other step.
constexpr std::array kTemp{
    CleanupStep{R"(if ($env:TEMP) { Remove-Item -Path $env:TEMP\* -Recurse -Force -ErrorAction SilentlyContinue })",
                rm("TEMP", "*", true)},
    CleanupStep{
        R"(if ($env:WINDIR) { Remove-Item -Path "$env:WINDIR\Temp\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("WINDIR", R"(Temp\*)", true)},
};

// The Chromium browsers are cleaned in their "Default" profile only. Firefox names its profile
// folders itself, so that step lists them and applies cache2\* inside each one: base holds the
// folder of the profiles and path what goes inside each. Places added here also belong in the
// browser total of the size report.
constexpr std::array kBrowser{
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\Google\Chrome\User Data\Default\Cache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(Google\Chrome\User Data\Default\Cache\*)", true)},
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\Google\Chrome\User Data\Default\Code Cache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(Google\Chrome\User Data\Default\Code Cache\*)", true)},
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\Google\Chrome\User Data\Default\GPUCache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(Google\Chrome\User Data\Default\GPUCache\*)", true)},
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\Microsoft\Edge\User Data\Default\Cache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(Microsoft\Edge\User Data\Default\Cache\*)", true)},
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\Microsoft\Edge\User Data\Default\Code Cache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(Microsoft\Edge\User Data\Default\Code Cache\*)", true)},
    CleanupStep{
        R"(if ($env:APPDATA) { Get-ChildItem "$env:APPDATA\Mozilla\Firefox\Profiles" -Directory -ErrorAction SilentlyContinue | ForEach-Object { Remove-Item "$($_.FullName)\cache2\*" -Recurse -Force -ErrorAction SilentlyContinue } })",
        StandInStep{StepAction::profile_caches, "APPDATA", R"(cache2\*)", true, R"(Mozilla\Firefox\Profiles)", {}}},
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\BraveSoftware\Brave-Browser\User Data\Default\Cache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(BraveSoftware\Brave-Browser\User Data\Default\Cache\*)", true)},
    CleanupStep{
        R"(if ($env:APPDATA) { Remove-Item -Path "$env:APPDATA\Opera Software\Opera Stable\Cache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("APPDATA", R"(Opera Software\Opera Stable\Cache\*)", true)},
};

constexpr std::array kPrefetch{
    CleanupStep{
        R"(if ($env:WINDIR) { Remove-Item -Path "$env:WINDIR\Prefetch\*" -Force -ErrorAction SilentlyContinue })",
        rm("WINDIR", R"(Prefetch\*)", false)},
};

constexpr std::array kInetTemp{
    CleanupStep{
        R"(if ($env:SystemRoot) { & (Join-Path $env:SystemRoot 'System32\rundll32.exe') InetCpl.cpl,ClearMyTracksByProcess 8 })",
        missing("Clearing the temporary Internet files through Internet Options")},
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\Microsoft\Windows\INetCache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(Microsoft\Windows\INetCache\*)", true)},
};

// Logs is emptied with its subfolders. In inf and Panther only the *.log entries may go, because
// those folders also hold files that are not logs; widening either pattern would delete them.
constexpr std::array kLogFiles{
    CleanupStep{
        R"(if ($env:WINDIR) { Remove-Item -Path "$env:WINDIR\Logs\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("WINDIR", R"(Logs\*)", true)},
    CleanupStep{
        R"(if ($env:WINDIR) { Remove-Item -Path "$env:WINDIR\inf\*.log" -Force -ErrorAction SilentlyContinue })",
        rm("WINDIR", R"(inf\*.log)", false)},
    CleanupStep{
        R"(if ($env:WINDIR) { Remove-Item -Path "$env:WINDIR\Panther\*.log" -Force -ErrorAction SilentlyContinue })",
        rm("WINDIR", R"(Panther\*.log)", false)},
};

constexpr std::array kDnsCache{
    CleanupStep{R"(if ($env:SystemRoot) { & (Join-Path $env:SystemRoot 'System32\ipconfig.exe') /flushdns })",
                missing("Flushing the DNS cache")},
};

// The pattern keeps the removal to the thumbnail databases; other files in the Explorer folder,
// such as icon caches, are left alone.
constexpr std::array kThumbnails{
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\Microsoft\Windows\Explorer\thumbcache_*.db" -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(Microsoft\Windows\Explorer\thumbcache_*.db)", false)},
};

constexpr std::array kEventLogs{
    CleanupStep{
        R"(Get-WinEvent -ListLog * -ErrorAction SilentlyContinue | Where-Object { $_.RecordCount -gt 0 } | ForEach-Object { try { Clear-EventLog -LogName $_.LogName -ErrorAction SilentlyContinue } catch {} })",
        missing("Clearing the event logs")},
    CleanupStep{
        R"(if ($env:SystemRoot) { $wevtutil = Join-Path $env:SystemRoot 'System32\wevtutil.exe'; & $wevtutil el 2>$null | ForEach-Object { & $wevtutil cl $_ 2>$null } })",
        missing("wevtutil")},
};

constexpr std::array kFontCache{
    CleanupStep{
        R"(if ($env:WINDIR) { Stop-Service -Name FontCache -Force -ErrorAction SilentlyContinue; Remove-Item -Path "$env:WINDIR\ServiceProfiles\LocalService\AppData\Local\FontCache\*" -Recurse -Force -ErrorAction SilentlyContinue; Start-Service -Name FontCache -ErrorAction SilentlyContinue })",
        rm("WINDIR", R"(ServiceProfiles\LocalService\AppData\Local\FontCache\*)", true),
        missing("Stopping and starting the FontCache service")},
};

// No path is built from a variable, so no guard is needed. -Force suppresses the confirmation
// question, which a hidden run could not answer.
constexpr std::array kRecycleBin{
    CleanupStep{R"(Clear-RecycleBin -Force -ErrorAction SilentlyContinue)", missing("Emptying the Recycle Bin")},
};

// Three kinds of dump: small system dumps, the user's program dumps, and the single full memory
// dump. The last is one named file rather than a folder's contents, hence remove_file with a plain
// name in place of a pattern.
constexpr std::array kCrashDumps{
    CleanupStep{
        R"(if ($env:WINDIR) { Remove-Item -Path "$env:WINDIR\Minidump\*" -Force -ErrorAction SilentlyContinue })",
        rm("WINDIR", R"(Minidump\*)", false)},
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\CrashDumps\*" -Force -Recurse -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(CrashDumps\*)", true)},
    CleanupStep{
        R"(if ($env:WINDIR) { if (Test-Path "$env:WINDIR\MEMORY.DMP") { Remove-Item "$env:WINDIR\MEMORY.DMP" -Force -ErrorAction SilentlyContinue } })",
        StandInStep{StepAction::remove_file, "WINDIR", "MEMORY.DMP", false, {}, {}}},
};

constexpr std::array kSteamCache{
    CleanupStep{
        R"(if (${env:ProgramFiles(x86)}) { $d = "${env:ProgramFiles(x86)}\Steam\appcache\httpcache"; if (Test-Path $d) { Remove-Item -Path "$d\*" -Recurse -Force -ErrorAction SilentlyContinue } }; if ($env:PROGRAMFILES) { $d = "$env:PROGRAMFILES\Steam\appcache\httpcache"; if (Test-Path $d) { Remove-Item -Path "$d\*" -Recurse -Force -ErrorAction SilentlyContinue } })",
        rm("ProgramFiles(x86)", R"(Steam\appcache\httpcache\*)", true),
        rm("PROGRAMFILES", R"(Steam\appcache\httpcache\*)", true)},
};

// Same order as the font cache: stop the update service, empty its download folder, start it
// again. Splitting this into separate steps would allow the removal to run while the service still
// uses the files.
constexpr std::array kUpdateCache{
    CleanupStep{
        R"(if ($env:WINDIR) { Stop-Service -Name wuauserv -Force -ErrorAction SilentlyContinue; Remove-Item -Path "$env:WINDIR\SoftwareDistribution\Download\*" -Recurse -Force -ErrorAction SilentlyContinue; Start-Service -Name wuauserv -ErrorAction SilentlyContinue })",
        rm("WINDIR", R"(SoftwareDistribution\Download\*)", true),
        missing("Stopping and starting the wuauserv service")},
};

// Each vendor folder is guarded and removed by itself, so a machine with only one vendor's driver
// passes over the others without an error. The Direct3D caches of the same vendors belong to the
// directx_cache option.
constexpr std::array kShaderCache{
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\NVIDIA\GLCache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(NVIDIA\GLCache\*)", true)},
    CleanupStep{
        R"(if ($env:PROGRAMDATA) { Remove-Item -Path "$env:PROGRAMDATA\NVIDIA Corporation\NV_Cache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("PROGRAMDATA", R"(NVIDIA Corporation\NV_Cache\*)", true)},
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\AMD\VkCache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(AMD\VkCache\*)", true)},
};

// With -Recurse the subfolders of Recent go as well, and Windows keeps its jump lists there, so
// this clears more than the plain list of recent shortcuts.
constexpr std::array kRecentFiles{
    CleanupStep{
        R"(if ($env:APPDATA) { Remove-Item -Path "$env:APPDATA\Microsoft\Windows\Recent\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("APPDATA", R"(Microsoft\Windows\Recent\*)", true)},
};

// A block of lines: it starts and ends with a line feed, so joining it with "; " stays valid.
constexpr std::array kEmptyFolders{
    CleanupStep{
        "\nfunction Remove-EmptyDirs([string]$dir) {\n"
        "    Get-ChildItem -LiteralPath $dir -Directory -Force -ErrorAction SilentlyContinue | ForEach-Object {\n"
        "        Remove-EmptyDirs $_.FullName\n"
        "        if (-not (Get-ChildItem -LiteralPath $_.FullName -Force -ErrorAction SilentlyContinue)) {\n"
        "            Remove-Item -LiteralPath $_.FullName -Force -Recurse -ErrorAction SilentlyContinue\n"
        "        }\n"
        "    }\n"
        "}\n"
        "if ($env:TEMP) { if (Test-Path -LiteralPath $env:TEMP) { Remove-EmptyDirs $env:TEMP } }\n"
        "if ($env:WINDIR) { if (Test-Path -LiteralPath \"$env:WINDIR\\Temp\") { Remove-EmptyDirs \"$env:WINDIR\\Temp\" "
        "} }\n",
        StandInStep{StepAction::empty_folders, {}, {}, true, {}, {}}},
};

// The system's own Direct3D shader cache and the two vendors' caches. They share the NVIDIA and
// AMD parent folders with shader_cache, so each path names the exact cache folder and never the
// parent.
constexpr std::array kDirectXCache{
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\D3DSCache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(D3DSCache\*)", true)},
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\NVIDIA\DXCache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(NVIDIA\DXCache\*)", true)},
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\AMD\DxcCache\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(AMD\DxcCache\*)", true)},
};

// Single quotes keep "$PatchCache$" a name: in double quotes "$PatchCache" would be a variable.
constexpr std::array kOldInstallers{
    CleanupStep{
        R"(if ($env:WINDIR) { $d = Join-Path $env:WINDIR 'Installer\$PatchCache$'; if (Test-Path -LiteralPath $d) { Get-ChildItem -LiteralPath $d -Force -ErrorAction SilentlyContinue | Remove-Item -Recurse -Force -ErrorAction SilentlyContinue } })",
        rm("WINDIR", R"(Installer\$PatchCache$\*)", true)},
};

// Reports are kept both per user and for the whole machine; the same path is emptied below each of
// the two base folders.
constexpr std::array kErrorReporting{
    CleanupStep{
        R"(if ($env:LOCALAPPDATA) { Remove-Item -Path "$env:LOCALAPPDATA\Microsoft\Windows\WER\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("LOCALAPPDATA", R"(Microsoft\Windows\WER\*)", true)},
    CleanupStep{
        R"(if ($env:PROGRAMDATA) { Remove-Item -Path "$env:PROGRAMDATA\Microsoft\Windows\WER\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("PROGRAMDATA", R"(Microsoft\Windows\WER\*)", true)},
};

constexpr std::array kDeliveryOptimization{
    CleanupStep{
        R"(if ($env:WINDIR) { Remove-Item -Path "$env:WINDIR\SoftwareDistribution\DeliveryOptimization\*" -Recurse -Force -ErrorAction SilentlyContinue })",
        rm("WINDIR", R"(SoftwareDistribution\DeliveryOptimization\*)", true)},
    CleanupStep{R"(Delete-DeliveryOptimizationCache -Force -ErrorAction SilentlyContinue)",
                missing("Delete-DeliveryOptimizationCache")},
};

// Ties each option id to its steps. The spans point into the arrays above, which live as long as
// the program. The ids are also the keys of the size report for options that have an estimate, so
// renaming one means renaming it there. The count must match the list: a 20 left too high would
// add a blank option with an empty id.
constexpr std::array<CleanupOption, 20> kOptions{{
    {"temp", kTemp},
    {"browser", kBrowser},
    {"prefetch", kPrefetch},
    {"inettemp", kInetTemp},
    {"log_files", kLogFiles},
    {"dns_cache", kDnsCache},
    {"thumbnails", kThumbnails},
    {"event_logs", kEventLogs},
    {"font_cache", kFontCache},
    {"recycle_bin", kRecycleBin},
    {"crash_dumps", kCrashDumps},
    {"steam_cache", kSteamCache},
    {"update_cache", kUpdateCache},
    {"shader_cache", kShaderCache},
    {"recent_files", kRecentFiles},
    {"empty_folders", kEmptyFolders},
    {"directx_cache", kDirectXCache},
    {"old_installers", kOldInstallers},
    {"error_reporting", kErrorReporting},
    {"delivery_optimization", kDeliveryOptimization},
}};

}  // namespace

// The view covers static data, so callers may keep it and the pointers taken from it.
std::span<const CleanupOption> cleanup_options() { return kOptions; }

// A linear search with an exact, case-sensitive match; null for an unknown id, which the caller
// has to check.
const CleanupOption* find_cleanup_option(std::string_view id) {
    for (const auto& option : kOptions) {
        if (option.id == id) return &option;
    }
    return nullptr;
}

// Flattens the chosen options into one list, in the order given and with each option's own step
// order kept. An id given twice puts its steps in twice.
std::vector<const CleanupStep*> cleanup_steps_for(std::span<const std::string> options) {
    std::vector<const CleanupStep*> steps;
    for (const auto& id : options) {
        const CleanupOption* option = find_cleanup_option(id);
        // An unknown id is passed over without a report: "dns_cache", "nope", "temp" gives 1 + 0 +
        // 2 = 3 steps.
        if (!option) continue;
        // The loop variable must stay a reference. The stored address then points at the static
        // step; with a copy it would dangle after each round.
        for (const auto& step : option->steps) steps.push_back(&step);
    }
    return steps;
}

// The separator goes between steps only, so three steps get two of them, and an empty list gives
// an empty script. Each step must therefore be a complete statement that stays valid in front of
// "; ".
std::string join_cleanup_script(std::span<const CleanupStep* const> steps) {
    std::string script;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) script += "; ";
        script += steps[i]->script;
    }
    return script;
}

}  // namespace od::maintenance
