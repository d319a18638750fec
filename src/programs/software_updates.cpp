/*
 * Finds installed packages and upgrades chosen ones by running one embedded PowerShell script,
 * once per scan and once per package to upgrade. A scan parses the script's JSON answer, merges
 * repeated rows and stores the snapshot in UpdateSnapshots under a fresh random id. An apply must
 * present that id; it resolves the requested packages against the stored snapshot and then
 * upgrades them one after another. A scan therefore has to come first, and a newer scan makes the
 * id of the older one useless. The stored snapshot, guarded by a mutex, is the only state that
 * lasts between calls.
 */
#include "programs/software_updates.h"

#include <algorithm>
#include <random>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/powershell.h"
#include "programs/managed_uninstaller.h"
#include "records/record.h"

namespace od::programs {

// These keys are the contract with kScript in both directions: the scan branch writes them, and
// the update branch reads id, name, installedVersion and availableVersion back from the request. A
// key renamed here has to be renamed in the script as well.
constexpr auto describe(json::tag<SoftwarePackage>) {
    using json::field;
    using P = SoftwarePackage;
    return json::record<P>("SoftwarePackage", field("id", &P::id), field("name", &P::name),
                           field("installedVersion", &P::installedVersion),
                           field("availableVersion", &P::availableVersion), field("source", &P::source),
                           field("canUpdate", &P::canUpdate));
}

// The scan branch writes each of these keys, with null where it has no value. It writes scanId as
// null every time; UpdateSnapshots::keep fills it in.
constexpr auto describe(json::tag<SoftwareSnapshot>) {
    using json::field;
    using S = SoftwareSnapshot;
    return json::record<S>("SoftwareSnapshot", field("ready", &S::ready), field("code", &S::code),
                           field("provider", &S::provider), field("packages", &S::packages),
                           field("skipped", &S::skipped), field("warning", &S::warning), field("scanId", &S::scanId));
}

// The update branch fills the same keys. exitCode stays null when the script stops before the
// upgrade command has returned, for example on an invalid package id or a changed version.
constexpr auto describe(json::tag<UpdateResult>) {
    using json::field;
    using U = UpdateResult;
    return json::record<U>("UpdateResult", field("id", &U::id), field("name", &U::name), field("status", &U::status),
                           field("beforeVersion", &U::beforeVersion), field("afterVersion", &U::afterVersion),
                           field("targetVersion", &U::targetVersion), field("exitCode", &U::exitCode),
                           field("detail", &U::detail));
}

std::expected<SoftwareSnapshot, std::string> read_software_snapshot(std::string_view text) {
    return json::from_text<SoftwareSnapshot>(text);
}
std::string software_snapshot_json(const SoftwareSnapshot& snapshot) { return json::to_json(snapshot); }
std::expected<UpdateResult, std::string> read_update_result(std::string_view text) {
    return json::from_text<UpdateResult>(text);
}
std::string update_results_json(const std::vector<UpdateResult>& results) { return json::to_json(results); }

// Sends the whole package row, because the script compares installedVersion with what is installed
// now and availableVersion with what it finds after the upgrade. The script tests the mode only
// for "scan" and takes the update path for any other value.
std::string update_request_json(const SoftwarePackage& package) {
    json::Object request{{"mode", json::Value("update")}, {"package", json::to_value(package)}};
    return json::to_text(json::Value(std::move(request)));
}

namespace {

// The package manager answers in its own terms; the script turns them into the snapshot and the
// update result. It is elevated: the tool and the module are taken only from the machine-wide
// folders, by full path, and the package id is checked and passed as one argument after --id.
constexpr std::string_view kScript = R"PS(param([string]$RequestFile, [string]$ResultsFile)
$ErrorActionPreference = 'Stop'
function Write-Result($value) {
    $json = ConvertTo-Json -InputObject $value -Depth 6 -Compress
    [System.IO.File]::WriteAllText($ResultsFile, $json, (New-Object System.Text.UTF8Encoding($false)))
}
function Find-WingetCli {
    $apps = Join-Path $env:ProgramFiles 'WindowsApps'
    $dirs = @(Get-ChildItem -LiteralPath $apps -Directory -Filter 'Microsoft.DesktopAppInstaller_*_x64__8wekyb3d8bbwe' -ErrorAction SilentlyContinue)
    $best = $dirs | Sort-Object { try { [version](($_.Name -split '_')[1]) } catch { [version]'0.0' } } -Descending | Select-Object -First 1
    if ($null -eq $best) { return $null }
    $exe = Join-Path $best.FullName 'winget.exe'
    if (Test-Path -LiteralPath $exe -PathType Leaf) { return $exe }
    return $null
}
function Import-WingetModule {
    $root = Join-Path $env:ProgramFiles 'WindowsPowerShell\Modules\Microsoft.WinGet.Client'
    $manifest = @(Get-ChildItem -LiteralPath $root -Recurse -Filter 'Microsoft.WinGet.Client.psd1' -ErrorAction SilentlyContinue) |
        Sort-Object { try { [version]$_.Directory.Name } catch { [version]'0.0' } } -Descending | Select-Object -First 1
    if ($null -eq $manifest) { return $false }
    try { Import-Module -Name $manifest.FullName -ErrorAction Stop | Out-Null; return $true } catch { return $false }
}
function Read-Table([string[]]$lines) {
    $header = -1
    for ($i = 0; $i -lt $lines.Count; $i++) { if ($lines[$i] -match '^\s*-{5,}\s*$') { $header = $i - 1; break } }
    if ($header -lt 0) { return @() }
    $h = $lines[$header]
    $cols = @()
    foreach ($m in [regex]::Matches($h, '\S+')) { $cols += [pscustomobject]@{ Name = $m.Value; Start = $m.Index } }
    $rows = @()
    for ($i = $header + 2; $i -lt $lines.Count; $i++) {
        $line = $lines[$i]
        if ($line.Trim().Length -eq 0 -or $line -match '^\d+ (upgrades|package)') { continue }
        $row = @{}
        for ($c = 0; $c -lt $cols.Count; $c++) {
            $start = $cols[$c].Start
            $end = if ($c + 1 -lt $cols.Count) { $cols[$c + 1].Start } else { $line.Length }
            if ($start -ge $line.Length) { $row[$c] = ''; continue }
            $row[$c] = $line.Substring($start, [Math]::Min($end, $line.Length) - $start).Trim()
        }
        $rows += ,$row
    }
    return $rows
}
# Windows PowerShell 5.1 hands each standard-error line of a native program whose error stream is
# redirected to the script as an error record, which 'Stop' turns into a terminating error: one
# warning from winget would end an upgrade halfway. The preference is 'Continue' for the call
# alone, and the records are dropped, so winget's exit code and standard output are what count.
function Invoke-Winget([string]$cli, [string[]]$arguments) {
    $ErrorActionPreference = 'Continue'
    $lines = @(& $cli @arguments 2>&1 | Where-Object { $_ -isnot [System.Management.Automation.ErrorRecord] } | ForEach-Object { [string]$_ })
    return [pscustomobject]@{ Code = [int64]$LASTEXITCODE; Lines = $lines }
}
function Get-CliInstalled([string]$cli, [string]$id) {
    $arguments = @('list', '--source', 'winget', '--accept-source-agreements', '--disable-interactivity')
    if ($id) { $arguments += @('--id', $id, '--exact') }
    $rows = Read-Table (Invoke-Winget $cli $arguments).Lines
    $list = @()
    foreach ($r in $rows) {
        if ($r.Count -lt 3 -or -not $r[1]) { continue }
        $list += [pscustomobject]@{ Id = $r[1]; Name = $r[0]; Version = $r[2]; Available = $(if ($r.Count -ge 5) { $r[3] } else { '' }) }
    }
    return $list
}
function Get-InstalledVersion([string]$id, [bool]$module, $cli) {
    if ($module) {
        $p = Get-WinGetPackage -Id $id -MatchOption Equals -Source winget -ErrorAction SilentlyContinue | Select-Object -First 1
        if ($null -ne $p) { return [string]$p.InstalledVersion }
        return $null
    }
    if ($cli) {
        $p = Get-CliInstalled $cli $id | Where-Object { $_.Id -eq $id } | Select-Object -First 1
        if ($null -ne $p) { return [string]$p.Version }
    }
    return $null
}
$request = [System.IO.File]::ReadAllText($RequestFile) | ConvertFrom-Json
$cli = Find-WingetCli
$module = Import-WingetModule
if ($request.mode -eq 'scan') {
    if (-not $module -and -not $cli) {
        Write-Result ([ordered]@{ ready = $false; code = 'WINGET_UNAVAILABLE'; provider = 'none'; packages = @(); skipped = 0; warning = $null; scanId = $null })
        exit 0
    }
    try {
        $packages = @()
        $skipped = 0
        $warning = $null
        if ($module) {
            $provider = 'microsoft_winget_client'
            foreach ($p in @(Get-WinGetPackage -Source winget)) {
                $available = $null
                if ($p.IsUpdateAvailable -and $p.AvailableVersions.Count -gt 0) { $available = [string]$p.AvailableVersions[0] }
                $packages += [ordered]@{ id = [string]$p.Id; name = [string]$p.Name; installedVersion = [string]$p.InstalledVersion; availableVersion = $available; source = 'winget'; canUpdate = [bool]($null -ne $available) }
            }
        } else {
            $provider = 'winget_cli'
            $installed = Get-CliInstalled $cli $null
            $upgrades = @(Read-Table (Invoke-Winget $cli @('upgrade', '--source', 'winget', '--accept-source-agreements', '--disable-interactivity')).Lines)
            $offers = @{}
            foreach ($u in $upgrades) {
                if ($u.Count -lt 4 -or -not $u[1]) { continue }
                if (@($installed | Where-Object { $_.Id -eq $u[1] }).Count -eq 1) { $offers[$u[1]] = $u[3] } else { $skipped++ }
            }
            foreach ($p in $installed) {
                $available = $null
                if ($offers.ContainsKey($p.Id)) { $available = [string]$offers[$p.Id] }
                $packages += [ordered]@{ id = $p.Id; name = $(if ($p.Name) { $p.Name } else { $p.Id }); installedVersion = $p.Version; availableVersion = $available; source = 'winget'; canUpdate = [bool]($null -ne $available) }
            }
            $warning = if ($skipped -gt 0) { 'CLI_CORRELATED_PACKAGES_ONLY' } else { 'MODULE_UNAVAILABLE_USING_CLI' }
        }
        Write-Result ([ordered]@{ ready = $true; code = 'OK'; provider = $provider; packages = @($packages); skipped = $skipped; warning = $warning; scanId = $null })
    } catch {
        Write-Result ([ordered]@{ ready = $false; code = [string]$_.Exception.Message; provider = 'winget'; packages = @(); skipped = 0; warning = $null; scanId = $null })
    }
    exit 0
}
$pkg = $request.package
$result = [ordered]@{ id = [string]$pkg.id; name = [string]$pkg.name; status = 'failed'; beforeVersion = [string]$pkg.installedVersion; afterVersion = $null; targetVersion = [string]$pkg.availableVersion; exitCode = $null; detail = $null }
if ([string]$pkg.id -notmatch '^[A-Za-z0-9][A-Za-z0-9._+-]*$') { $result.detail = 'INVALID_PACKAGE_ID'; Write-Result $result; exit 0 }
if (-not $module -and -not $cli) { $result.status = 'not_attempted'; $result.detail = 'WINGET_UNAVAILABLE'; Write-Result $result; exit 0 }
$now = Get-InstalledVersion $pkg.id $module $cli
if ($null -ne $now -and $now -ne [string]$pkg.installedVersion) {
    $result.status = 'changed'; $result.afterVersion = $now; $result.detail = 'PACKAGE_CHANGED_RESCAN'; Write-Result $result; exit 0
}
try {
    $reboot = $false
    if ($cli) {
        $code = (Invoke-Winget $cli @('upgrade', '--id', [string]$pkg.id, '--exact', '--source', 'winget', '--silent', '--accept-package-agreements', '--accept-source-agreements', '--disable-interactivity')).Code
        $ok = $code -eq 0 -or $code -eq 3010 -or $code -eq 1641
        $reboot = $code -eq 3010 -or $code -eq 1641
    } else {
        $r = Update-WinGetPackage -Id ([string]$pkg.id) -MatchOption Equals -Source winget -Mode Silent
        $code = [int64]$r.InstallerErrorCode
        $ok = [string]$r.Status -eq 'Ok'
        $reboot = [bool]$r.RebootRequired
    }
    $result.exitCode = $code
    if (-not $ok) { $result.detail = 'WINGET_UPGRADE_FAILED'; Write-Result $result; exit 0 }
    $after = Get-InstalledVersion $pkg.id $module $cli
    $result.afterVersion = $after
    if ($reboot) { $result.status = 'reboot_required' }
    elseif ($null -eq $after) { $result.status = 'unverified'; $result.detail = 'POSTCHECK_UNAVAILABLE' }
    elseif ($after -eq [string]$pkg.availableVersion) { $result.status = 'updated' }
    else { $result.status = 'unverified'; $result.detail = 'VERSION_NOT_CONFIRMED' }
} catch {
    $result.detail = [string]$_.Exception.Message
}
Write-Result $result
)PS";

// Runs kScript once and returns the text of its result file. The script reports a failed upgrade
// inside that file and still exits with 0, so an error from here means that the run itself went
// wrong: it could not be carried out, it ended with another exit code, or it left no readable
// result.
std::expected<std::string, std::string> run_script(const ProgramsContext& context, std::string request) {
    platform::ScriptFile file;
    file.script = std::string(kScript);
    file.stem = "orvane_software_updates";
    // The request travels in a file and only its path is an argument, so quotes or spaces in a
    // package name never reach the command line.
    file.args = {std::string("-RequestFile"), platform::InputFile{"orvane_update_request", "json", std::move(request)},
                 std::string("-ResultsFile"), platform::ResultFilePath{}};
    platform::PowerShellOptions options;
    // The limit holds for one run, and each package of an apply gets a run of its own: three
    // packages may take up to 90 minutes together.
    options.time_limit = std::chrono::minutes(30);
    auto ran = platform::run_powershell_file(context.processes, file, options);
    if (!ran) return std::unexpected(ran.error().message);
    if (ran->process.exit_code != 0) {
        // The script's error output goes to the log only; the caller gets the exit code.
        od::log::warn(kLogTarget, "software updates exit=" + std::to_string(ran->process.exit_code) +
                                      " stderr=" + ran->process.err);
        return std::unexpected("the update script failed (exit code " + std::to_string(ran->process.exit_code) + ")");
    }
    if (!ran->result) return std::unexpected(ran->result.error());
    // The copy into a std::string has to stay in this statement, while the temporary made by
    // utf8_lossy is still alive. The script writes UTF-8 without a byte order mark, so the
    // stripping normally finds nothing to remove.
    return std::string(platform::strip_byte_order_marks(od::text::utf8_lossy(*ran->result)));
}

}  // namespace

std::string_view software_updates_script() { return kScript; }

// Stores the snapshot whatever its ready flag says. One that is not ready has no packages, so a
// later apply with any id on it fails with kNoLongerEligible. If the lock cannot be had, nothing
// is stored and the previous snapshot stays.
std::expected<SoftwareSnapshot, std::string> UpdateSnapshots::keep(SoftwareSnapshot snapshot, std::string scan_id) {
    auto guard = kept_.lock();
    if (!guard) return std::unexpected(std::string("Software update state unavailable"));
    // The id is set before the copy is stored, so the kept snapshot and the returned one carry the
    // same id. The age counts from this moment, which leaves out the time the scan itself took.
    snapshot.scanId = std::move(scan_id);
    **guard = Kept{snapshot, clock_.now()};
    return snapshot;
}

// Returns a copy, so a scan that replaces the kept snapshot does not disturb an apply already
// under way. The id is not used up: it can be applied again within its lifetime. A package that
// went from 1.0 to 2.0 the first time is then reported as "changed" by the script, because the
// snapshot still says 1.0.
std::expected<SoftwareSnapshot, std::string> UpdateSnapshots::current(std::string_view scan_id) {
    auto guard = kept_.lock();
    if (!guard) return std::unexpected(std::string("Software update state unavailable"));
    const auto& kept = **guard;
    // The test for an empty slot must come first, since the other two read through it. The age
    // limit is exclusive: 29 minutes 59 seconds passes, exactly 30 minutes is stale. All three
    // cases give the same message, as the remedy is a new scan each time.
    if (!kept || kept->snapshot.scanId != scan_id || clock_.now() - kept->at >= kSnapshotLifetime) {
        return std::unexpected(std::string(kUpdateListStale));
    }
    return kept->snapshot;
}

// All or nothing: one id that cannot be updated fails the whole selection, so the caller starts no
// upgrade at all. With A and B updatable, the ids A, B, A give A, B. An empty list of ids gives an
// empty selection, not an error.
std::expected<std::vector<SoftwarePackage>, std::string> pick_eligible_update(const SoftwareSnapshot& snapshot,
                                                                              const std::vector<std::string>& ids) {
    std::vector<SoftwarePackage> picked;
    for (const auto& id : ids) {
        if (std::ranges::any_of(picked, [&](const SoftwarePackage& p) { return p.id == id; })) continue;
        // canUpdate belongs in the search itself, because one id can have several rows with
        // different installed versions. If X is listed as 1.0 without an update and as 2.0 with
        // one, the search passes over the first row and picks the second; checking the flag
        // afterwards would refuse X.
        auto it = std::find_if(snapshot.packages.begin(), snapshot.packages.end(),
                               [&](const SoftwarePackage& p) { return p.id == id && p.canUpdate; });
        if (it == snapshot.packages.end()) return std::unexpected(std::string(kNoLongerEligible));
        picked.push_back(*it);
    }
    return picked;
}

std::vector<SoftwarePackage> one_row_per_package(std::vector<SoftwarePackage> packages) {
    std::vector<SoftwarePackage> kept;
    for (auto& package : packages) {
        auto same = std::ranges::find_if(kept, [&](const SoftwarePackage& k) {
            return k.id == package.id && k.installedVersion == package.installedVersion;
        });
        // The row is moved from only after the search has compared it. The push may reallocate the
        // vector and invalidate the iterator, which is not used again in this round.
        if (same == kept.end()) {
            kept.push_back(std::move(package));
        } else if (package.canUpdate && !same->canUpdate) {
            *same = std::move(package);
        }
    }
    return kept;
}

std::string new_scan_id() {
    std::random_device random;
    std::string bytes;
    // Four draws of 4 bytes make 16 bytes, and two hexadecimal digits per byte make the 32 digits.
    // The byte order of the machine does not matter, as the id is only ever compared for equality.
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t v = random();
        bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    return od::text::hex_lower(bytes);
}

// A missing package manager is not an error here: it arrives as a snapshot with ready false and a
// code such as WINGET_UNAVAILABLE, and is kept like any other. Errors stand for a failed run, an
// unreadable answer or an unavailable lock, and they leave the previous snapshot in force.
std::expected<SoftwareSnapshot, std::string> software_updates_scan(const ProgramsContext& context,
                                                                   UpdateSnapshots& snapshots) {
    auto text = run_script(context, R"({"mode":"scan"})");
    if (!text) return std::unexpected("Software update scan failed: " + text.error());
    auto snapshot = read_software_snapshot(*text);
    if (!snapshot) return std::unexpected("Invalid software update scan response: " + snapshot.error());
    // Merging has to come before keeping, because an apply picks its packages from the kept rows.
    snapshot->packages = one_row_per_package(std::move(snapshot->packages));
    return snapshots.keep(std::move(*snapshot), new_scan_id());
}

// Reports every failure inside the result and never as an error, so that the caller's loop can go
// on with the next package.
UpdateResult update_one(const ProgramsContext& context, const SoftwarePackage& package) {
    // The values go in by position and must follow the field order of UpdateResult. This preset is
    // returned only when the script gives no usable answer; otherwise the script's own result
    // replaces it entirely.
    UpdateResult result{package.id,      package.name,
                        "not_attempted", package.installedVersion,
                        std::nullopt,    package.availableVersion.value_or(""),
                        std::nullopt,    std::nullopt};
    auto text = run_script(context, update_request_json(package));
    if (!text) {
        result.detail = "The update could not be started: " + text.error();
        return result;
    }
    // By now the script has ended normally and may have changed the installation, so an answer
    // that cannot be read counts as "failed" and no longer as "not_attempted".
    auto read = read_update_result(*text);
    if (!read) {
        result.status = "failed";
        result.detail = "Invalid update response: " + read.error();
        return result;
    }
    return std::move(*read);
}

// An error is returned only before the first upgrade, for a stale list or an ineligible id. After
// that each outcome stands in its own result: if the second of three packages fails, the third is
// still tried and three results come back.
std::expected<std::vector<UpdateResult>, std::string> software_updates_apply(const ProgramsContext& context,
                                                                             UpdateSnapshots& snapshots,
                                                                             std::string_view scan_id,
                                                                             const std::vector<std::string>& ids) {
    auto snapshot = snapshots.current(scan_id);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto packages = pick_eligible_update(*snapshot, ids);
    if (!packages) return std::unexpected(packages.error());
    std::vector<UpdateResult> results;
    // The packages run strictly one after another. The snapshot's lock is not held meanwhile, and
    // its age is not checked again, so a long series does not expire halfway.
    for (const auto& package : *packages) results.push_back(update_one(context, package));
    return results;
}

}  // namespace od::programs
