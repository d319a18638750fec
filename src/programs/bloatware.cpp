/*
 * Lists the packages and desktop programs that a user may want gone, and removes the chosen ones.
 * A scan runs a PowerShell script, labels its packages from the curated database, then adds rows
 * for OneDrive and for registered programs that match a database pattern. Removal works from names
 * alone, and a name's prefix decides between a registered uninstaller and the removal script. Its
 * order matters: names are filtered, service keys are exported and the manifest is written before
 * anything is uninstalled or disabled.
 */
#include "programs/bloatware.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/powershell.h"
#include "backups/backup_services.h"
#include "programs/leftover_identity.h"
#include "programs/leftover_removal.h"
#include "programs/leftover_walk.h"
#include "records/record.h"

namespace od::programs {

// The first four fields carry no default, so a database entry is expected to supply them; the
// descriptions, flags and services may be left out.
constexpr auto describe(json::tag<CuratedApp>) {
    using json::field;
    using C = CuratedApp;
    return json::record<C>("CuratedApp", field("patterns", &C::patterns), field("displayName", &C::displayName),
                           field("category", &C::category), field("impact", &C::impact),
                           field("descriptionEn", &C::descriptionEn).with_default(),
                           field("descriptionEs", &C::descriptionEs).with_default(),
                           field("safeToRemove", &C::safeToRemove).with_default(),
                           field("preSelected", &C::preSelected).with_default(),
                           field("relatedServices", &C::relatedServices).with_default());
}

// This entry has no preSelected or relatedServices, so rows built from it leave those two members
// unset.
constexpr auto describe(json::tag<Win32Pattern>) {
    using json::field;
    using W = Win32Pattern;
    return json::record<W>("Win32Pattern", field("pattern", &W::pattern), field("displayName", &W::displayName),
                           field("category", &W::category), field("impact", &W::impact),
                           field("descriptionEn", &W::descriptionEn).with_default(),
                           field("descriptionEs", &W::descriptionEs).with_default(),
                           field("safeToRemove", &W::safeToRemove).with_default());
}

// Neither list has a default, so a database without desktop programs still needs its win32 key.
constexpr auto describe(json::tag<BloatDb>) {
    using json::field;
    return json::record<BloatDb>("BloatDb", field("apps", &BloatDb::apps), field("win32", &BloatDb::win32));
}

// One description serves both the scan script's output and the rows exchanged as JSON. The second
// spellings accept the script's Name, PackageFullName and InstallLocation; the script already
// writes publisher in the member's spelling.
constexpr auto describe(json::tag<AppxPackage>) {
    using json::field;
    using A = AppxPackage;
    return json::record<A>(
        "AppxPackage", field("name", &A::name).also("Name"),
        field("package_full_name", &A::package_full_name).also("PackageFullName"),
        field("install_location", &A::install_location).also("InstallLocation").with_default(),
        field("origin", &A::origin).with_default(), field("display_name", &A::display_name).with_default(),
        field("publisher", &A::publisher).with_default(), field("category", &A::category).with_default(),
        field("impact", &A::impact).with_default(), field("description_en", &A::description_en).with_default(),
        field("description_es", &A::description_es).with_default(),
        field("safe_to_remove", &A::safe_to_remove).with_default(),
        field("pre_selected", &A::pre_selected).with_default(),
        field("related_services", &A::related_services).with_default(),
        field("uninstall_string", &A::uninstall_string).with_default(),
        field("quiet_uninstall_string", &A::quiet_uninstall_string).with_default());
}

namespace {

// Mirrors the object that kScanScript prints, so its two keys and these members have to change
// together.
struct ScanOut {
    std::vector<AppxPackage> packages;
    std::vector<std::string> provisioned;
};

constexpr auto describe(json::tag<ScanOut>) {
    using json::field;
    return json::record<ScanOut>("ScanOut", field("packages", &ScanOut::packages).with_default(),
                                 field("provisioned", &ScanOut::provisioned).with_default());
}

// Read from the results file that kRemoveScript writes as its last step.
struct RemovalAnswer {
    bool ok = false;
};

constexpr auto describe(json::tag<RemovalAnswer>) {
    return json::record<RemovalAnswer>("RemovalAnswer", json::field("ok", &RemovalAnswer::ok));
}

// The name reaches the script inside a JSON file and not as part of a command line, so PowerShell
// handles it as data and does not parse it as code.
struct RemovalRequest {
    std::string name;
};

constexpr auto describe(json::tag<RemovalRequest>) {
    return json::record<RemovalRequest>("RemovalRequest", json::field("name", &RemovalRequest::name));
}

// The current user's packages that are not only staged, without frameworks and packages that
// Windows will not remove, and the provisioned packages' names.
constexpr std::string_view kScanScript =
    R"PS([Console]::OutputEncoding = [System.Text.Encoding]::UTF8
$pk = @(Get-AppxPackage -ErrorAction SilentlyContinue | Where-Object { [string]$_.Status -ne 'Staged' -and -not $_.IsFramework -and -not $_.NonRemovable -and [string]$_.SignatureKind -ne 'System' } | ForEach-Object { [ordered]@{ Name = [string]$_.Name; PackageFullName = [string]$_.PackageFullName; InstallLocation = [string]$_.InstallLocation; publisher = [string]$_.Publisher } })
$pv = @(Get-AppxProvisionedPackage -Online -ErrorAction SilentlyContinue | ForEach-Object { [string]$_.DisplayName })
ConvertTo-Json -InputObject ([ordered]@{ packages = $pk; provisioned = $pv }) -Depth 4 -Compress)PS";

// One name from the request file: the package for this user, for all users, provisioned and as a
// capability, then whether it is gone; or OneDrive through its own set-up program. Names are
// compared with -eq, never used as a pattern.
constexpr std::string_view kRemoveScript = R"PS(param([string]$RequestFile, [string]$ResultsFile)
$ErrorActionPreference = 'Continue'
$r = [System.IO.File]::ReadAllText($RequestFile, (New-Object System.Text.UTF8Encoding($false))) | ConvertFrom-Json
$n = [string]$r.name
$ok = $false
if ($n -eq 'win32::onedrive') {
    $setup = Join-Path $env:SystemRoot 'System32\OneDriveSetup.exe'
    if (-not (Test-Path -LiteralPath $setup)) { $setup = Join-Path $env:SystemRoot 'SysWOW64\OneDriveSetup.exe' }
    Get-Process -Name OneDrive -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue
    if (Test-Path -LiteralPath $setup) {
        $p = Start-Process -FilePath $setup -ArgumentList '/uninstall' -Wait -PassThru -WindowStyle Hidden
        $ok = ($p.ExitCode -eq 0)
    }
} else {
    Get-AppxPackage | Where-Object { $_.Name -eq $n } | ForEach-Object { try { Remove-AppxPackage -Package $_.PackageFullName -ErrorAction Stop } catch { } }
    Get-AppxPackage -AllUsers | Where-Object { $_.Name -eq $n } | ForEach-Object { try { Remove-AppxPackage -Package $_.PackageFullName -AllUsers -ErrorAction Stop } catch { } }
    Get-AppxProvisionedPackage -Online | Where-Object { $_.DisplayName -eq $n } | ForEach-Object { try { Remove-AppxProvisionedPackage -Online -PackageName $_.PackageName -ErrorAction Stop | Out-Null } catch { } }
    try { Get-WindowsCapability -Online | Where-Object { $_.Name.Split('~')[0] -eq $n -and [string]$_.State -eq 'Installed' } | Remove-WindowsCapability -Online -ErrorAction Stop | Out-Null } catch { }
    $ok = -not (Get-AppxPackage | Where-Object { $_.Name -eq $n })
}
[System.IO.File]::WriteAllText($ResultsFile, (ConvertTo-Json -InputObject ([ordered]@{ ok = $ok }) -Compress), (New-Object System.Text.UTF8Encoding($false)))
)PS";

// Never offered: removing them breaks the Store, installing, web views or other packages.
constexpr std::array<std::string_view, 9> kNeverListed = {
    "microsoftwindowsstore",    "microsoftdesktopappinstaller", "microsoftedge",   "webview",
    "microsoftvclibs",          "microsoftnetnative",           "microsoftuixaml", "microsoftwindowsappruntime",
    "microsoftstorepurchaseapp"};

// A pattern matches when its squashed form occurs anywhere in one of the squashed names. The first
// app in database order wins, so a short pattern placed early takes packages that a longer, later
// one would also match. The pointer refers into db and is valid only while db is neither destroyed
// nor changed.
const CuratedApp* find_curated(const BloatDb& db, const std::string& name, const std::string& full_name,
                               const std::string& display_name) {
    const std::string a = squashed(name), b = squashed(full_name), c = squashed(display_name);
    for (const auto& app : db.apps) {
        for (const auto& pattern : app.patterns) {
            const std::string p = squashed(pattern);
            // An empty string is found in every string, so without this skip one blank pattern
            // would claim every package.
            if (p.empty()) continue;
            if (a.find(p) != std::string::npos || b.find(p) != std::string::npos ||
                (!c.empty() && c.find(p) != std::string::npos)) {
                return &app;
            }
        }
    }
    return nullptr;
}

// curated_win32_rows puts this in front of a pattern to form a row name, and remove_bloatware cuts
// it off again. Both must use the same text or the name goes to the wrong removal route.
constexpr std::string_view kWin32Prefix = "win32::db::";

// Only an answer that says ok counts as success. A run that fails, leaves no result or writes
// unreadable JSON gives false, so the caller reports the name as failed.
bool remove_package(const ProgramsContext& context, const std::string& name) {
    platform::ScriptFile file;
    file.script = std::string(kRemoveScript);
    file.stem = "orvane_bloatware_remove";
    file.args = {std::string("-RequestFile"),
                 platform::InputFile{"orvane_bloatware_request", "json", json::to_json(RemovalRequest{name})},
                 std::string("-ResultsFile"), platform::ResultFilePath{}};
    platform::PowerShellOptions options;
    // The limit spans the whole script, including its wait for the OneDrive set-up program.
    options.time_limit = std::chrono::minutes(10);
    auto ran = platform::run_powershell_file(context.processes, file, options);
    if (!ran || !ran->result) return false;
    auto answer = json::from_text<RemovalAnswer>(platform::strip_byte_order_marks(od::text::utf8_lossy(*ran->result)));
    return answer && answer->ok;
}

// Uninstalls every registered program whose display name contains the pattern, using a fresh
// inventory and not the rows of an earlier scan. It returns true only if at least one uninstaller
// ran and all of them succeeded. The first failure ends the loop, so programs uninstalled before
// it stay removed although the result is false.
bool remove_win32(const BloatwareContext& context, std::string_view pattern) {
    if (!context.uninstall) return false;
    // The same guard as the Programs tab: one uninstaller at a time, none while one we started
    // still runs, and each waited for with every helper it leaves behind.
    std::unique_lock guard(context.uninstall->guard, std::try_to_lock);
    // A busy guard makes this name fail at once instead of waiting. Once taken, the guard is kept
    // through the inventory and all the uninstallers below.
    if (!guard.owns_lock()) {
        log::warn(kLogTarget, "bloatware: " + std::string(kAlreadyRunning));
        return false;
    }
    auto programs = run_program_inventory_script(context.programs);
    if (!programs) return false;
    const std::string wanted = squashed(pattern);
    bool any = false;
    for (const auto& program : *programs) {
        // The test for an empty pattern is vital here: an empty string is found in every display
        // name, so the loop would otherwise uninstall every registered program.
        if (wanted.empty() || squashed(program.displayName).find(wanted) == std::string::npos) continue;
        // The quiet command is preferred, and one made only of white space counts as absent. Both
        // choices are members of program, so the reference stays valid through the loop body.
        const std::string& line = od::text::trim(program.quietUninstallString).empty() ? program.uninstallString
                                                                                       : program.quietUninstallString;
        auto command = parse_uninstall_command(line, context.programs.files);
        if (!command) return false;
        auto code = start_and_wait_uninstaller(context.programs, context.uninstall, *command, program.displayName,
                                               context.timing);
        if (!code) {
            log::warn(kLogTarget, "bloatware: " + program.displayName + ": " + code.error());
            return false;
        }
        if (!is_success_exit(*code)) return false;
        any = true;
    }
    // With no matching program this is false, so a name whose program has already gone is reported
    // as failed.
    return any;
}

}  // namespace

// The shared form for comparing names: both sides of a match must pass through it, or differences
// in spelling would hide the match.
std::string squashed(std::string_view text) { return compact_identity_name(text); }

std::expected<BloatDb, std::string> read_bloat_db(std::string_view text) { return json::from_text<BloatDb>(text); }

std::expected<std::vector<AppxPackage>, std::string> read_appx_packages(std::string_view text) {
    return json::from_text<std::vector<AppxPackage>>(text);
}

std::string appx_packages_json(const std::vector<AppxPackage>& rows) { return json::to_json(rows); }

// Output that cannot be parsed gives an empty list and a log entry, not an error, so
// scan_bloatware can still add its desktop rows. Rows keep the order in which the script listed
// the packages.
std::vector<AppxPackage> describe_packages(const BloatDb& db, std::string_view script_output) {
    std::vector<AppxPackage> rows;
    auto out = json::from_text<ScanOut>(platform::strip_byte_order_marks(script_output));
    if (!out) {
        // The log gets at most 200 bytes. The cut can fall inside a UTF-8 character, which the
        // lossy conversion below then repairs.
        const std::string raw(script_output.substr(0, std::min<std::size_t>(script_output.size(), 200)));
        log::warn(kLogTarget,
                  "Failed to parse bloatware scan JSON: " + out.error() + ". Raw: " + od::text::utf8_lossy(raw));
        return rows;
    }
    std::vector<std::string> provisioned;
    // These are squashed once up front, because the loop below compares its squashed key with them
    // for each package outside the database.
    for (const auto& name : out->provisioned) provisioned.push_back(squashed(name));
    for (auto& package : out->packages) {
        const std::string key = squashed(package.name);
        // The entries of kNeverListed are compared as written, so a new one must already be in
        // squashed form. They match anywhere in the key, so "webview" also rules out longer names
        // that contain it. This test comes before the curated lookup, so a database entry cannot
        // bring such a package back.
        if (key.empty() || std::any_of(kNeverListed.begin(), kNeverListed.end(),
                                       [&](std::string_view never) { return key.find(never) != std::string::npos; })) {
            continue;
        }
        // A new row is filled instead of passing the parsed package on, so labels such as origin,
        // impact and safe_to_remove come from the code below and not from the script's output.
        AppxPackage row;
        row.name = package.name;
        row.package_full_name = package.package_full_name;
        row.install_location = package.install_location;
        row.publisher = package.publisher;
        // kScanScript prints no display name, so its packages match on the name or the full name.
        if (const CuratedApp* app = find_curated(db, package.name, package.package_full_name, package.display_name)) {
            row.origin = "curated";
            row.display_name = app->displayName;
            row.category = app->category;
            row.impact = app->impact;
            row.description_en = app->descriptionEn;
            row.description_es = app->descriptionEs;
            row.safe_to_remove = app->safeToRemove;
            // Both flags are required: an entry with preSelected true and safeToRemove false gives
            // a row that is not ticked in advance.
            row.pre_selected = app->safeToRemove && app->preSelected;
            row.related_services = app->relatedServices;
        } else {
            // This compares whole squashed names, unlike the substring match for curated apps, so
            // a provisioned name that is merely part of a longer one does not count.
            const bool preinstalled = std::find(provisioned.begin(), provisioned.end(), key) != provisioned.end();
            row.origin = preinstalled ? "preinstalled" : "user";
            row.display_name = package.name;
            row.category = "other";
            // For packages outside the database the impact rests only on whether Windows
            // provisions them: "low" if so, otherwise "unknown".
            row.impact = preinstalled ? "low" : "unknown";
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Gives at most one row per database pattern, in database order, and none for a pattern without a
// registered match.
std::vector<AppxPackage> curated_win32_rows(const BloatDb& db, const std::vector<InstalledProgram>& programs) {
    std::vector<AppxPackage> rows;
    for (const auto& pattern : db.win32) {
        const std::string wanted = squashed(pattern.pattern);
        // A blank pattern would match the first program in the list, whatever it is.
        if (wanted.empty()) continue;
        for (const auto& program : programs) {
            if (squashed(program.displayName).find(wanted) == std::string::npos) continue;
            AppxPackage row;
            // The name holds the pattern as the database spells it, not the program's name.
            // remove_win32 squashes it again and searches the inventory anew.
            row.name = std::string(kWin32Prefix) + pattern.pattern;
            row.install_location = program.installLocation;
            row.origin = "win32";
            row.display_name = pattern.displayName;
            row.publisher = program.publisher;
            row.category = pattern.category;
            row.impact = pattern.impact;
            row.description_en = pattern.descriptionEn;
            row.description_es = pattern.descriptionEs;
            row.safe_to_remove = pattern.safeToRemove;
            row.uninstall_string = program.uninstallString;
            row.quiet_uninstall_string = program.quietUninstallString;
            rows.push_back(std::move(row));
            // The first match supplies the publisher, folder and uninstall commands. A second row
            // for the same pattern would carry the same name, and removal could not tell the two
            // apart.
            break;
        }
    }
    return rows;
}

// Only a PowerShell run that fails makes the whole scan fail. If the program inventory cannot be
// read, its rows are left out and the others are still returned.
std::expected<std::vector<AppxPackage>, std::string> scan_bloatware(const BloatwareContext& context) {
    const ProgramsContext& programs = context.programs;
    auto ran = platform::run_powershell_inline(programs.processes, kScanScript);
    if (!ran) return std::unexpected("Failed to execute powershell: " + ran.error().message);
    std::vector<AppxPackage> rows = describe_packages(context.db, ran->out);

    // OneDrive is a desktop program with a set-up program of its own.
    std::vector<std::string> places;
    // Each variable is looked up separately, and an unset one only drops its own places from the
    // list.
    if (auto root = programs.environment.get("SystemRoot")) {
        places.push_back(platform::winpath::join(*root, "System32\\OneDriveSetup.exe"));
        places.push_back(platform::winpath::join(*root, "SysWOW64\\OneDriveSetup.exe"));
    }
    if (auto local = programs.environment.get("LOCALAPPDATA")) {
        places.push_back(platform::winpath::join(*local, "Microsoft\\OneDrive\\OneDrive.exe"));
    }
    if (auto files = programs.environment.get("ProgramFiles")) {
        places.push_back(platform::winpath::join(*files, "Microsoft OneDrive\\OneDrive.exe"));
    }
    // One existing path is enough, and several still give a single row because the places are only
    // tested, not listed.
    if (std::any_of(places.begin(), places.end(), [&](const std::string& p) { return programs.files.exists(p); })) {
        AppxPackage row;
        row.name = std::string(kOneDriveName);
        row.origin = "win32";
        row.display_name = "Microsoft OneDrive";
        row.publisher = "Microsoft Corporation";
        row.category = "microsoft";
        row.impact = "medium";
        row.description_en = "Cloud file sync; starts with Windows.";
        row.description_es = "Sincronización de archivos en la nube; se inicia con Windows.";
        row.safe_to_remove = true;
        rows.push_back(std::move(row));
    }
    if (auto registered = run_program_inventory_script(programs)) {
        auto win32 = curated_win32_rows(context.db, *registered);
        // The registered programs go after the package and OneDrive rows; their strings are moved,
        // as win32 is not used again.
        rows.insert(rows.end(), std::make_move_iterator(win32.begin()), std::make_move_iterator(win32.end()));
    }
    return rows;
}

// Refuses quotes, characters that PowerShell or a command line treats specially, and control
// characters. The cast matters where char is signed: byte 0xC3 would be -61, fall below 0x20 and
// reject every name with an accented letter.
bool unsafe_app_name(std::string_view name) {
    return name.find_first_of("\"$&';<>`|") != std::string_view::npos ||
           std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Returns the accepted names whose removal did not succeed. A name refused by the filter is logged
// and appears neither in the work nor in the result. If the backup cannot be prepared, all
// accepted names come back as failed.
std::vector<std::string> remove_bloatware(const BloatwareContext& context, const std::vector<std::string>& names) {
    const ProgramsContext& programs = context.programs;
    std::vector<std::string> failed;
    std::vector<std::string> accepted;
    for (const auto& name : names) {
        if (name.empty() || unsafe_app_name(name)) {
            log::warn(kLogTarget, "Skipping potentially unsafe app name: " + name);
            continue;
        }
        accepted.push_back(name);
    }
    // Stopping here avoids creating a backup folder when there is nothing to remove.
    if (accepted.empty()) return failed;

    // The backup comes first: what is removed, and the keys of the services that get disabled.
    std::vector<std::pair<std::string, std::vector<std::string>>> services_of;
    std::vector<std::string> all_services;
    for (const auto& name : accepted) {
        std::vector<std::string> services;
        // Only the name is at hand here, so the other two arguments are empty and match no
        // pattern.
        if (const CuratedApp* app = find_curated(context.db, name, "", "")) {
            for (const auto& service : app->relatedServices) {
                // An invalid service name is dropped before it can become part of a registry path
                // or an argument of sc.exe.
                if (LeftoverProtection::service_name_valid(service)) services.push_back(service);
            }
        }
        for (const auto& s : services) {
            // Two apps can share a service; listing it once means its key is exported once.
            if (std::find(all_services.begin(), all_services.end(), s) == all_services.end()) all_services.push_back(s);
        }
        // An entry is added even when the app has no services, because the removal loop below runs
        // over this list.
        services_of.emplace_back(name, std::move(services));
    }
    // A failure to get the root is carried into folder, so the single test below covers both
    // steps.
    auto root = backups::ensure_local_backup_root(context.folders);
    auto folder = root ? backups::create_backup_folder(*root, backups::local_backup_stamp(programs.clock.wall_now()))
                       : std::expected<std::filesystem::path, platform::OsError>(std::unexpected(root.error()));
    if (!folder) {
        log::warn(kLogTarget, "bloatware: no backup folder, nothing removed: " + folder.error().text());
        // Nothing has been changed yet at this point, so the whole list is reported as not
        // removed.
        return accepted;
    }
    std::vector<std::string> exported;
    unsigned n = 0;
    for (const auto& service : all_services) {
        // The counter rises for every attempt, including a failed one, so three services get the
        // numbers 0, 1 and 2 and no two exports share a number.
        if (backups::export_registry_key(programs.processes, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + service,
                                         *folder, n++)) {
            exported.push_back(service);
        }
    }
    json::Object manifest;
    manifest.insert_or_assign("created", json::Value(utc_timestamp(programs.clock.wall_now())));
    json::Array packages, disabled;
    for (const auto& name : accepted) packages.emplace_back(name);
    // The manifest names only services whose key was saved. If the export works for one of two
    // services, that one alone is listed here and disabled later.
    for (const auto& service : exported) disabled.emplace_back(service);
    manifest.insert_or_assign("packages", json::Value(std::move(packages)));
    manifest.insert_or_assign("services", json::Value(std::move(disabled)));
    // The manifest must be on disk before the first removal, since it is the record of what this
    // run set out to remove and disable. A failed write therefore ends the run with everything
    // still installed.
    if (!platform::write_file_atomic(*folder / "manifest.json",
                                     json::to_json(json::Value(std::move(manifest)), json::Style::pretty))) {
        log::warn(kLogTarget, "bloatware: backup manifest could not be written; nothing removed");
        return accepted;
    }

    for (const auto& [name, services] : services_of) {
        bool ok = false;
        // For "win32::db::Foo" the 11 characters of the prefix are cut and "Foo" is searched for
        // in the inventory. "win32::onedrive" lacks the "db::" part, so it goes to the removal
        // script, which has a branch for it.
        if (name.starts_with(kWin32Prefix)) {
            ok = remove_win32(context, std::string_view(name).substr(kWin32Prefix.size()));
        } else {
            ok = remove_package(programs, name);
        }
        // A failed name does not end the loop; the remaining names are still tried.
        if (!ok) failed.push_back(name);
        // sc.exe expects "start=" and its value as two separate arguments. Its outcome is not
        // added to failed, which reports on removals only.
        for (const auto& service : services) {
            // A service whose key could not be saved is left as it is.
            if (std::find(exported.begin(), exported.end(), service) == exported.end()) continue;
            (void)platform::run_console_tool(programs.processes, platform::SystemTool{"sc.exe"},
                                             {"config", service, "start=", "disabled"});
        }
    }
    return failed;
}

}  // namespace od::programs
