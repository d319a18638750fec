/*
 * Runs the inventory script, parses the JSON it leaves in a result file into InstalledProgram
 * records, then adds two flags and sorts the list. run_program_inventory_script drives these steps
 * in order and returns at the first one that fails, so a caller gets either a finished list or one
 * error text. complete_inventory works from the parsed texts and the file system alone.
 * find_program_by_name_ci is a separate lookup in a list already read.
 */
#include "programs/leftovers.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/powershell.h"
#include "programs/managed_uninstaller.h"

namespace od::programs {

namespace {

// Windows' own list leaves out system components and updates that belong to another entry
// (ParentKeyName); so does this one. Every text is a string, "" for a missing value.
constexpr std::string_view kScript = R"PS(param([string]$ResultsFile)
$ErrorActionPreference = 'Stop'
$roots = @(
    @{ Hive = 'HKLM'; Provider = 'Registry::HKEY_LOCAL_MACHINE'; Path = 'SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' },
    @{ Hive = 'HKLM'; Provider = 'Registry::HKEY_LOCAL_MACHINE'; Path = 'SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall' },
    @{ Hive = 'HKCU'; Provider = 'Registry::HKEY_CURRENT_USER'; Path = 'SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' },
    @{ Hive = 'HKCU'; Provider = 'Registry::HKEY_CURRENT_USER'; Path = 'SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall' }
)
function Get-Text($value) { if ($null -eq $value) { '' } else { [string]$value } }
$rows = New-Object System.Collections.Generic.List[object]
$seen = @{}
foreach ($root in $roots) {
    $base = $root.Provider + '\' + $root.Path
    if (-not (Test-Path -LiteralPath $base)) { continue }
    foreach ($sub in @(Get-ChildItem -LiteralPath $base -ErrorAction SilentlyContinue)) {
        $p = Get-ItemProperty -LiteralPath $sub.PSPath -ErrorAction SilentlyContinue
        if ($null -eq $p) { continue }
        $name = Get-Text $p.DisplayName
        if ([string]::IsNullOrWhiteSpace($name)) { continue }
        if ($p.SystemComponent -eq 1) { continue }
        if (-not [string]::IsNullOrWhiteSpace((Get-Text $p.ParentKeyName))) { continue }
        $key = $root.Hive + '\' + $root.Path + '\' + $sub.PSChildName
        if ($seen.ContainsKey($key.ToLowerInvariant())) { continue }
        $seen[$key.ToLowerInvariant()] = $true
        $size = [uint64]0
        if ($null -ne $p.EstimatedSize) {
            try { $size = [uint64][BitConverter]::ToUInt32([BitConverter]::GetBytes([int32]$p.EstimatedSize), 0) } catch { $size = [uint64]0 }
        }
        $rows.Add([ordered]@{
            key = $key
            displayName = $name
            publisher = Get-Text $p.Publisher
            installLocation = Get-Text $p.InstallLocation
            uninstallString = Get-Text $p.UninstallString
            quietUninstallString = Get-Text $p.QuietUninstallString
            displayIcon = Get-Text $p.DisplayIcon
            installDate = Get-Text $p.InstallDate
            displayVersion = Get-Text $p.DisplayVersion
            estimatedSizeKb = $size
        })
    }
}
$json = ConvertTo-Json -InputObject @($rows.ToArray()) -Depth 3 -Compress
if ($rows.Count -eq 0) { $json = '[]' }
[System.IO.File]::WriteAllText($ResultsFile, $json, (New-Object System.Text.UTF8Encoding($false)))
)PS";

// Text that trims to nothing counts as missing, so an uninstall value of spaces alone is no
// command.
bool blank(std::string_view text) { return od::text::trim(text).empty(); }

// Either of two signs is enough: the install folder is gone, or the uninstaller's program is gone.
// A folder that still exists does not settle it, as the second test then runs.
bool is_orphaned(const InstalledProgram& program, const platform::FileSystem& files) {
    std::string location(od::text::trim(program.installLocation));
    std::erase(location, '"');
    // The second trim takes blanks that stood inside the quotes: "  C:\App  " in quotes loses the
    // quotes first and only then its outer spaces.
    location = std::string(od::text::trim(location));
    // A value such as "C:" or a bare word without a slash is no usable folder. It is not looked up
    // and the uninstaller decides instead.
    if (location.size() > 2 && location.find_first_of("\\/") != std::string::npos && !files.exists(location)) {
        return true;
    }
    // The uninstaller's own program; a bare "MsiExec.exe" is the system's and says nothing.
    if (auto exe = uninstaller_path_text(program.uninstallString); exe && platform::winpath::is_absolute(*exe)) {
        return !files.exists(*exe);
    }
    // With no path that can be checked there is no evidence of missing files, so the program is
    // not flagged.
    return false;
}

}  // namespace

void complete_inventory(std::vector<InstalledProgram>& programs, const platform::FileSystem& files) {
    for (auto& p : programs) {
        p.isOrphaned = is_orphaned(p, files);
        // One usable command is enough: an entry with only a quiet uninstall string still has an
        // uninstaller.
        p.noUninstaller = blank(p.uninstallString) && blank(p.quietUninstallString);
    }
    // Names are compared in lower case and the key breaks ties. Two entries named "Foo" and "foo"
    // are equal by name, so the one under HKCU comes before the one under HKLM.
    std::stable_sort(programs.begin(), programs.end(), [](const InstalledProgram& a, const InstalledProgram& b) {
        const std::string la = od::text::to_lower(a.displayName);
        const std::string lb = od::text::to_lower(b.displayName);
        if (la != lb) return la < lb;
        return a.key < b.key;
    });
}

std::expected<std::vector<InstalledProgram>, std::string> run_program_inventory_script(const ProgramsContext& context) {
    platform::ScriptFile file;
    file.script = std::string(kScript);
    file.stem = "orvane_programs_scan";
    platform::PowerShellOptions options;
    options.time_limit = std::chrono::minutes(5);
    auto ran = platform::run_powershell_file(context.processes, file, options);
    if (!ran) {
        // Failing to write the script has its own message. Other failures at this level mean there
        // is no exit code to report, hence the -1 in the log.
        if (ran.error().stage == platform::ScriptFileStage::write_script)
            return std::unexpected("could not write scan script");
        od::log::warn(kLogTarget, "programs scan exit=-1 stderr=" + ran.error().message);
        return std::unexpected("program scan failed to run: " + ran.error().message);
    }
    // The exit code is tested before the result, so a script that failed is reported with its own
    // error output rather than as an unreadable list.
    if (ran->process.exit_code != 0) {
        od::log::warn(kLogTarget,
                      "programs scan exit=" + std::to_string(ran->process.exit_code) + " stderr=" + ran->process.err);
        return std::unexpected("program scan failed to run: " +
                               platform::exit_failure_text("the script", ran->process));
    }
    if (!ran->result) return std::unexpected("could not parse program list: " + ran->result.error());
    // The script writes UTF-8 without a byte order mark; one that turns up anyway is removed here,
    // before the parser sees the text.
    auto programs = read_installed_programs(platform::strip_byte_order_marks(od::text::utf8_lossy(*ran->result)));
    if (!programs) {
        od::log::warn(kLogTarget, "programs scan: bad JSON: " + programs.error());
        return std::unexpected("could not parse program list: " + programs.error());
    }
    // The script's rows carry neither flag, so the list is incomplete until this call has run.
    complete_inventory(*programs, context.files);
    return programs;
}

// Matches the registry key, not the display name. The list is taken by value so that the match can
// be moved out; a caller that still needs its list passes a copy.
std::optional<InstalledProgram> find_program_by_name_ci(std::vector<InstalledProgram> programs, std::string_view key) {
    for (auto& p : programs) {
        // The sizes must be compared first, because std::equal reads as many characters from key
        // as p.key has.
        if (p.key.size() == key.size() && std::equal(p.key.begin(), p.key.end(), key.begin(), [](char a, char b) {
                auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
                return low(a) == low(b);
            })) {
            return std::move(p);
        }
    }
    return std::nullopt;
}

}  // namespace od::programs
