/*
 * Finds what a program left on the system and removes chosen items. A scan settles the program's
 * tokens, runs a PowerShell script for registry, task and service matches, filters its items
 * through the protection rules, then walks the known roots for files and folders. Deletion
 * rebuilds those rules from a fresh inventory, writes a manifest, and backs up or recycles each
 * item it accepts. Forced removal stops processes in the install folder, then chains scan and
 * deletion for the strong items. Scan and deletion refuse to start while UninstallState::running
 * is set. LeftoverSelection keeps offered items so that a later pick works on the stored copies.
 */
#include "programs/leftover_removal.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/admin_folder.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/path_place.h"
#include "platform/powershell.h"
#include "backups/backup_services.h"
#include "programs/leftover_records.h"

namespace od::programs {

namespace winpath = platform::winpath;

// The partial flag and the warnings travel with the items, so a reader can tell a scan that was
// cut short from one that found little.
constexpr auto describe(json::tag<LeftoverScanResult>) {
    using json::field;
    using R = LeftoverScanResult;
    return json::record<R>("LeftoverScanResult", field("items", &R::items), field("scanMs", &R::scanMs),
                           field("warnings", &R::warnings), field("partial", &R::partial));
}

// The deleted and failed lists hold the text lines made by item_line and failure_line, not whole
// items.
constexpr auto describe(json::tag<LeftoverDeleteResult>) {
    using json::field;
    using R = LeftoverDeleteResult;
    return json::record<R>("LeftoverDeleteResult", field("deleted", &R::deleted), field("failed", &R::failed),
                           field("backupDir", &R::backupDir));
}

// Here remaining holds whole items, the ones forced removal did not try to delete because their
// confidence was not "strong"; deleted and failed are text lines taken over from the deletion.
constexpr auto describe(json::tag<ForceRemoveResult>) {
    using json::field;
    using R = ForceRemoveResult;
    return json::record<R>("ForceRemoveResult", field("killedProcesses", &R::killedProcesses),
                           field("deleted", &R::deleted), field("failed", &R::failed),
                           field("backupDir", &R::backupDir), field("remaining", &R::remaining));
}

namespace {

// What the script writes to its results file: one object with an items array. The script wraps the
// list in @(...), so a scan with no match or a single match still yields an array.
struct RegistryScanPayload {
    std::vector<LeftoverItem> items;
};

constexpr auto describe(json::tag<RegistryScanPayload>) {
    return json::record<RegistryScanPayload>("RegistryScanPayload", json::field("items", &RegistryScanPayload::items));
}

// What the script is told, as its input file.
struct ScanTokens {
    // Compact names. The script accepts an alias of 3 or more characters when it equals the
    // compacted name, and one of 5 or more when the name contains it.
    std::vector<std::string> aliases;
    // Looked for inside lower-cased registry data, task actions and service image paths; a hit
    // makes the item strong.
    std::vector<std::string> guids;
    // The script trims trailing backslashes and uses the folder only from 4 characters up, so a
    // drive root, cut to "c:", matches no data at all.
    std::string installLocation;
    std::string programKey;
};

constexpr auto describe(json::tag<ScanTokens>) {
    using json::field;
    // The script reads these names as properties of $t. It does not set strict mode, so a name
    // changed here alone would read as null there without an error, and that token would simply
    // stop matching.
    return json::record<ScanTokens>(
        "ScanTokens", field("aliases", &ScanTokens::aliases), field("guids", &ScanTokens::guids),
        field("installLocation", &ScanTokens::installLocation), field("programKey", &ScanTokens::programKey));
}

// Registry keys and values, tasks and services named like the program (weak) or whose data names
// the install folder or a product GUID (strong). The tokens arrive only as data in the tokens file.
constexpr std::string_view kScanScript = R"PS(param([string]$TokensFile, [string]$ResultsFile, [string]$Deep = '0')
$ErrorActionPreference = 'Stop'
$t = [System.IO.File]::ReadAllText($TokensFile, (New-Object System.Text.UTF8Encoding($false))) | ConvertFrom-Json
$aliases = @($t.aliases | Where-Object { $_ })
$guids = @($t.guids | Where-Object { $_ } | ForEach-Object { ([string]$_).ToLowerInvariant() })
$folder = ([string]$t.installLocation).ToLowerInvariant().TrimEnd('\')
$levels = if ($Deep -eq '1') { 3 } else { 2 }
$denied = @('microsoft', 'classes', 'policies', 'wow6432node', 'registeredapplications')
$items = New-Object System.Collections.Generic.List[object]
function Compact([string]$s) {
    if (-not $s) { return '' }
    $d = $s.ToLowerInvariant().Normalize([Text.NormalizationForm]::FormD)
    $kept = $d.ToCharArray() | Where-Object { [Globalization.CharUnicodeInfo]::GetUnicodeCategory($_) -ne 'NonSpacingMark' }
    (($kept -join '') -replace '[^a-z0-9]', '')
}
function NameMatches([string]$name) {
    $c = Compact $name
    foreach ($a in $aliases) {
        if ($a.Length -ge 3 -and $c -eq $a) { return $true }
        if ($a.Length -ge 5 -and $c.Contains($a)) { return $true }
    }
    return $false
}
function DataMatches([string]$data) {
    if (-not $data) { return $false }
    $l = $data.ToLowerInvariant().Replace('\\', '\')
    if ($folder.Length -ge 4 -and $l.Contains($folder)) { return $true }
    foreach ($g in $guids) { if ($l.Contains($g)) { return $true } }
    return $false
}
function Add($kind, $path, $detail, $strong, $value) {
    $items.Add([ordered]@{ kind = $kind; path = $path; detail = $detail; confidence = $(if ($strong) { 'strong' } else { 'weak' }); value = [string]$value })
}
function KeyData($key) {
    $texts = foreach ($n in $key.GetValueNames()) { [string]$key.GetValue($n, $null, 'DoNotExpandEnvironmentNames') }
    $texts -join "`n"
}
function Visit($hive, $hiveName, $base, $rel, $level) {
    $path = if ($rel) { "$base\$rel" } else { $base }
    $key = $hive.OpenSubKey($path)
    if ($null -eq $key) { return }
    try {
        foreach ($sub in $key.GetSubKeyNames()) {
            if ($level -eq 1 -and $denied -contains $sub.ToLowerInvariant()) { continue }
            $child = if ($rel) { "$rel\$sub" } else { $sub }
            if (NameMatches $sub) {
                $strong = $false
                $ck = $hive.OpenSubKey("$base\$child")
                if ($null -ne $ck) { try { $strong = DataMatches (KeyData $ck) } finally { $ck.Close() } }
                $why = if ($strong) { 'registry key values name the install folder or a product GUID' } else { 'registry key name matches the program name' }
                Add 'registry' "$hiveName\$base\$child" $why $strong ''
            } elseif ($level -lt $levels) {
                Visit $hive $hiveName $base $child ($level + 1)
            }
        }
    } finally { $key.Close() }
}
$hives = @(@([Microsoft.Win32.Registry]::CurrentUser, 'HKCU'), @([Microsoft.Win32.Registry]::LocalMachine, 'HKLM'))
foreach ($h in $hives) {
    foreach ($base in @('Software', 'Software\WOW6432Node')) { Visit $h[0] $h[1] $base '' 1 }
    foreach ($run in @('Software\Microsoft\Windows\CurrentVersion\Run', 'Software\Microsoft\Windows\CurrentVersion\RunOnce',
                       'Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Run', 'Software\WOW6432Node\Microsoft\Windows\CurrentVersion\RunOnce')) {
        $key = $h[0].OpenSubKey($run)
        if ($null -eq $key) { continue }
        try {
            foreach ($n in $key.GetValueNames()) {
                if (-not $n) { continue }
                $data = [string]$key.GetValue($n, $null, 'DoNotExpandEnvironmentNames')
                if (DataMatches $data) { Add 'registry-value' "$($h[1])\$run" 'start-up value points into the app folder' $true $n }
                elseif (NameMatches $n) { Add 'registry-value' "$($h[1])\$run" 'start-up value name matches the program name' $false $n }
            }
        } finally { $key.Close() }
    }
}
$own = [string]$t.programKey
if ($own -match '^(HKLM|HKCU)\\(.+)$') {
    $hive = if ($Matches[1] -eq 'HKLM') { [Microsoft.Win32.Registry]::LocalMachine } else { [Microsoft.Win32.Registry]::CurrentUser }
    $k = $hive.OpenSubKey($Matches[2])
    if ($null -ne $k) { $k.Close(); Add 'registry' $own 'the program''s own uninstall entry' $true '' }
}
try {
    foreach ($task in @(Get-ScheduledTask -ErrorAction SilentlyContinue)) {
        if ($task.TaskPath -like '\Microsoft\*') { continue }
        $actions = ($task.Actions | ForEach-Object { "$($_.Execute) $($_.Arguments)" }) -join "`n"
        $full = $task.TaskPath + $task.TaskName
        if (DataMatches $actions) { Add 'task' $full 'task action points into the app folder' $true '' }
        elseif (NameMatches $task.TaskName) { Add 'task' $full 'task name matches the program name' $false '' }
    }
} catch { }
$services = [Microsoft.Win32.Registry]::LocalMachine.OpenSubKey('SYSTEM\CurrentControlSet\Services')
if ($null -ne $services) {
    try {
        foreach ($name in $services.GetSubKeyNames()) {
            $sk = $services.OpenSubKey($name)
            if ($null -eq $sk) { continue }
            try {
                $image = [string]$sk.GetValue('ImagePath', $null, 'DoNotExpandEnvironmentNames')
                if (-not $image) { continue }
                if (DataMatches $image) { Add 'service' $name 'service binary points into the app folder' $true '' }
                elseif ((NameMatches $name) -or (NameMatches ([string]$sk.GetValue('DisplayName')))) { Add 'service' $name 'service name matches the program name' $false '' }
            } finally { $sk.Close() }
        }
    } finally { $services.Close() }
}
$json = ConvertTo-Json -InputObject ([ordered]@{ items = @($items.ToArray()) }) -Depth 4 -Compress
[System.IO.File]::WriteAllText($ResultsFile, $json, (New-Object System.Text.UTF8Encoding($false)))
)PS";

bool blank(std::string_view text) { return od::text::trim(text).empty(); }

using text::ascii_lower;

// The ledger's records of this boot name this folder: Windows still has work to do there.
std::expected<void, std::string> check_ledger(const ProgramsContext& context, std::string_view install_location) {
    // Blanks and quotes are trimmed and the path is normalised on both sides, so that a folder
    // written in another way in the ledger is still recognised.
    const std::string folder = normal_path_form(trim_blanks_and_quotes(install_location));
    // Without an install folder there is nothing to compare, so the check passes and the ledger is
    // not read.
    if (folder.empty()) return {};
    // A context without a boot time source takes the same path as a failed query: the caller is
    // refused, because the ledger's records cannot be matched to this boot.
    auto boot = context.boot_time ? context.boot_time() : std::unexpected(std::string("no boot time source"));
    if (!boot) {
        log::warn(kLogTarget, "leftovers: boot time unavailable: " + boot.error());
        return std::unexpected(std::string(kLedgerUnavailable));
    }
    // An unreadable ledger also stops the caller instead of counting as an empty one.
    auto records = load_ledger(context.registry, *boot);
    if (!records) return std::unexpected(records.error());
    for (const auto& record : *records) {
        const std::string recorded = trim_blanks_and_quotes(record.install_location);
        // One matching record is enough to refuse. Equal text is tried first; the file system is
        // asked only when the two spellings differ.
        if (normal_path_form(recorded) == folder || platform::same_place(context.files, recorded, folder)) {
            return std::unexpected(std::string(kPendingRemoval));
        }
    }
    return {};
}

// The folders of every registered program but the one the key names.
std::vector<std::string> other_program_folders(const ProgramsContext& context,
                                               const std::vector<InstalledProgram>& programs,
                                               std::string_view own_key) {
    // The result becomes the program_folders part of the protection rules, which is how a scan or
    // deletion for one program learns where the others live.
    std::vector<std::string> folders;
    for (const auto& program : programs) {
        // An empty own_key skips no program, so the list then also holds the folder of the program
        // being cleaned up, if it is still registered.
        if (!own_key.empty() && text::equals_ascii_ignore_case(program.key, own_key)) continue;
        std::string folder = trim_blanks_and_quotes(program.installLocation);
        if (folder.empty()) {
            // A program that registered no folder gets one inferred from its executables. If that
            // fails too, it adds nothing to the list.
            if (auto inferred = scan_program_folders(program, context.files, context.environment)) folder = *inferred;
        }
        if (!folder.empty()) folders.push_back(std::move(folder));
    }
    return folders;
}

// Gathers what the protection rules are built from. Scan, deletion and forced removal each call
// this after their own inventory run, so the rules reflect the programs registered at that moment
// and are not carried from one step to the next.
LeftoverProtection build_protection(const LeftoverContext& context, std::vector<std::string> program_folders) {
    ProtectionInput input;
    // The same roots that scan_leftovers walks.
    for (auto& root : resolve_known_roots(context.programs.environment, context.programs.files)) {
        input.walk_roots.push_back(std::move(root.path));
    }
    for (const auto folder :
         {platform::KnownFolder::documents, platform::KnownFolder::desktop, platform::KnownFolder::startup,
          platform::KnownFolder::roaming_app_data, platform::KnownFolder::local_app_data,
          platform::KnownFolder::program_data, platform::KnownFolder::temp, platform::KnownFolder::program_files}) {
        // A known folder that cannot be resolved is left out, and the rules are built from the
        // rest.
        if (auto path = context.folders.known(folder)) input.known_folders.push_back(platform::path_to_utf8(*path));
    }
    input.program_folders = std::move(program_folders);
    input.own_folders = context.own_folders;
    return LeftoverProtection(context.programs.environment, context.programs.files, std::move(input));
}

// The image a service starts, from its key; nothing when it names none.
std::optional<std::string> service_image(platform::Registry& registry, std::string_view name) {
    // The name becomes part of a registry path here, which is why item_allowed tests it with
    // service_name_valid before calling.
    auto key = registry.open(platform::Hive::local_machine, "SYSTEM\\CurrentControlSet\\Services\\" + std::string(name),
                             platform::key_access::read);
    if (!key) return std::nullopt;
    auto value = (*key)->get_value("ImagePath");
    if (!value) return std::nullopt;
    auto text = value->as_string();
    if (!text) return std::nullopt;
    // ImagePath can carry quotes and arguments, so the first executable path in it is taken:
    // "C:\App\svc.exe" -run gives C:\App\svc.exe. A driver image ending in .sys gives no path, and
    // item_allowed then refuses that service.
    auto paths = extract_executable_paths(*text);
    if (paths.empty()) return std::nullopt;
    return paths.front();
}

// The gate that script items pass in a scan and every item passes again in a deletion, so both
// follow the same rules. What is judged depends on the kind: the key path, the task path, the
// image a service starts, or the file path. A kind not listed here is refused.
bool item_allowed(const LeftoverProtection& protection, const ProgramsContext& context, const LeftoverItem& item,
                  std::string_view own_key) {
    // The middle argument is false where the whole key would go and true, as in the next case,
    // where a single value inside the key would go.
    if (item.kind == "registry") return protection.registry_allowed(item.path, false, own_key);
    // A value entry without a name is refused, since the name is what confines the deletion to one
    // value of the key.
    if (item.kind == "registry-value")
        return !item.value.empty() && protection.registry_allowed(item.path, true, own_key);
    // Judged by the task path alone; the protected folders play no part.
    if (item.kind == "task") return LeftoverProtection::task_allowed(item.path);
    if (item.kind == "service") {
        if (!LeftoverProtection::service_name_valid(item.path)) return false;
        auto image = service_image(context.registry, item.path);
        // A service whose image cannot be read is refused, because there is then no path to test
        // against the protected places.
        return image && !protection.is_protected(*image);
    }
    if (item.kind == "file" || item.kind == "folder") return is_safe_leftover_path(protection, item.path);
    return false;
}

// The text form used in result lists. Several values can share one key path, so a registry-value
// line also names the value, as in "registry-value HKCU\Software\App [Start]".
std::string item_line(const LeftoverItem& item) {
    if (item.kind == "registry-value") return item.kind + " " + item.path + " [" + item.value + "]";
    return item.kind + " " + item.path;
}

std::string failure_line(const LeftoverItem& item, std::string_view reason) {
    return item_line(item) + " \u2014 " + std::string(reason);
}

// Tests the form of an item before item_allowed judges its target. Deletion needs this because its
// items come from the caller and may hold any text.
bool valid_item(const LeftoverItem& item) {
    static constexpr std::string_view kKinds[] = {"registry", "registry-value", "task", "service", "file", "folder"};
    if (std::find(std::begin(kKinds), std::end(kKinds), item.kind) == std::end(kKinds)) return false;
    // A NUL inside the path would end it early wherever it is handed on as a C string, so the text
    // that was checked and the text acted on could differ.
    if (blank(item.path) || item.path.find('\0') != std::string::npos) return false;
    if (item.kind == "registry-value") return !item.value.empty() && item.value.find('\0') == std::string::npos;
    return true;
}

// A tool that could not be started and one that exited with a non-zero code are treated alike.
bool tool_succeeded(const std::expected<platform::DecodedOutput, platform::ProcessError>& ran) {
    return ran && ran->exit_code == 0;
}

}  // namespace

// Gives UTC in ISO 8601 form with whole seconds; fractions are cut off, not rounded. A moment
// 3,661 seconds after midnight ends in "T01:01:01Z".
std::string utc_timestamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // floor rounds towards the past, so even a time before the clock's epoch lands on its own day
    // and leaves a time of day that is not negative.
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(now - day)};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return buffer;
}

// The describe overloads of the result types are in this source file, so these functions are how
// code elsewhere gets their JSON.
std::string leftover_scan_result_json(const LeftoverScanResult& result) { return json::to_json(result); }
std::string leftover_delete_result_json(const LeftoverDeleteResult& result) { return json::to_json(result); }
std::string force_remove_result_json(const ForceRemoveResult& result) { return json::to_json(result); }

// Expects decoded text without a byte order mark; scan_leftovers sees to both before calling. The
// parser's error is passed on unchanged and the caller adds the context.
std::expected<std::vector<LeftoverItem>, std::string> read_registry_scan_payload(std::string_view text) {
    auto payload = json::from_text<RegistryScanPayload>(text);
    if (!payload) return std::unexpected(payload.error());
    return std::move(payload->items);
}

// The record kept beside the backups of what a deletion was asked to remove. It is written before
// the first removal and lists every requested item, including those that are later refused or
// fail; the outcome is found in the returned result, not here.
std::string leftover_manifest_json(std::string_view created, std::string_view install_location,
                                   std::string_view program_key, const std::vector<LeftoverItem>& items) {
    json::Object request;
    request.insert_or_assign("installLocation", json::Value(std::string(install_location)));
    request.insert_or_assign("programKey", json::Value(std::string(program_key)));
    json::Array list;
    for (const auto& item : items) {
        json::Object o;
        o.insert_or_assign("kind", json::Value(item.kind));
        o.insert_or_assign("path", json::Value(item.path));
        o.insert_or_assign("detail", json::Value(item.detail));
        o.insert_or_assign("confidence", json::Value(item.confidence));
        o.insert_or_assign("value", json::Value(item.value));
        list.emplace_back(std::move(o));
    }
    json::Object root;
    root.insert_or_assign("created", json::Value(std::string(created)));
    root.insert_or_assign("request", json::Value(std::move(request)));
    root.insert_or_assign("items", json::Value(std::move(list)));
    return json::to_json(json::Value(std::move(root)), json::Style::pretty);
}

// ---- Selection memory ------------------------------------------------------------------------

std::string selection_identity(std::string_view install_location, const LeftoverItem& item) {
    // The map key of an item, for example "c:\app|folder|c:\app\logs|". Case is folded because
    // Windows ignores it in paths and registry names. The install location is not normalised, so
    // remember and pick must be given the same spelling apart from case: "C:\App" and "C:\App\"
    // make different keys. Detail and confidence stay out, so a request that differs in them still
    // finds its entry.
    return od::text::to_lower(install_location) + "|" + item.kind + "|" + od::text::to_lower(item.path) + "|" +
           od::text::to_lower(item.value);
}

std::expected<void, std::string> LeftoverSelection::remember(const LeftoverScanRequest& request,
                                                             const std::vector<LeftoverItem>& items) {
    auto guard = entries_.lock();
    // A failed lock is reported as unavailable state; the map is not touched.
    if (!guard) return std::unexpected(std::string(kScanStateUnavailable));
    auto& map = **guard;
    const auto now = clock_.now();
    // Expired entries go first so that they do not count towards the limit below.
    std::erase_if(map, [&](const auto& entry) { return now - entry.second.entered >= kSelectionLifetime; });
    // Going over the limit drops all earlier entries, not just the oldest, so picks from earlier
    // scans then report an expired selection. An item already held is counted again: repeating a
    // scan of 300 remembered items tests 600 against the limit.
    if (map.size() + items.size() > kSelectionLimit) map.clear();
    for (const auto& item : items) {
        // Overwriting also renews the time, so a repeated scan extends the life of the items it
        // finds again.
        map.insert_or_assign(selection_identity(request.installLocation, item), Entry{item, request.programKey, now});
    }
    return {};
}

// Exchanges requested items for the ones remembered from a scan. A requested item serves only to
// form the lookup key; the returned copy, with its detail and confidence, is the stored one. It is
// all or nothing: one unknown, expired or foreign item fails the whole pick.
std::expected<LeftoverSelection::Picked, std::string> LeftoverSelection::pick(
    const std::vector<LeftoverItem>& requested, std::string_view install_location) {
    auto guard = entries_.lock();
    if (!guard) return std::unexpected(std::string(kScanStateUnavailable));
    auto& map = **guard;
    const auto now = clock_.now();
    Picked picked;
    // Optional rather than a plain string, so that an empty program key taken from the first item
    // still counts as set, and a later item with a non-empty key is refused as mixed.
    std::optional<std::string> key;
    for (const auto& item : requested) {
        const auto found = map.find(selection_identity(install_location, item));
        // An entry exactly as old as the lifetime already counts as expired. It stays in the map
        // until remember next clears it out.
        if (found == map.end() || now - found->second.entered >= kSelectionLifetime) {
            return std::unexpected(std::string(kSelectionExpired));
        }
        // A pick returns a single program key, so its items must share one. The install location
        // in the lookup key does not ensure this, since two programs can have the same location or
        // both have none.
        if (key && !text::equals_ascii_ignore_case(*key, found->second.programKey)) {
            return std::unexpected(std::string(kSelectionMixed));
        }
        if (!key) key = found->second.programKey;
        picked.items.push_back(found->second.item);
    }
    // An empty request gives an empty pick with an empty key, not an error.
    picked.programKey = key.value_or("");
    return picked;
}

// Includes expired entries that remember has not yet dropped, and gives 0 when the lock fails.
std::size_t LeftoverSelection::size() {
    auto guard = entries_.lock();
    return guard ? (**guard).size() : 0;
}

// ---- Scan ------------------------------------------------------------------------------------

std::string_view leftover_scan_script() { return kScanScript; }

std::expected<LeftoverScanResult, std::string> scan_leftovers(const LeftoverContext& context, UninstallState& state,
                                                              const LeftoverScanRequest& request) {
    const ProgramsContext& programs = context.programs;
    const auto started = programs.clock.now();
    // Checked once, at the start: a running uninstaller is still removing things, and a scan
    // beside it would list entries about to vanish.
    if (state.running.load()) return std::unexpected(std::string(kScanWhileUninstalling));
    // Clears a stop request left from earlier work. It comes after the running check, so that a
    // scan refused during an uninstall leaves the flag as it was.
    state.cancel.store(false);
    if (blank(request.name)) return std::unexpected(std::string(kNameRequired));

    auto captured = state.identities.lookup(request);
    // The lookup has three outcomes: an error ends the scan, kept tokens are used as they are, and
    // an empty result means that they are derived from the request.
    if (!captured) return std::unexpected(captured.error());
    const LeftoverTokens tokens = captured->has_value() ? **captured : scan_leftover_files(request);
    const std::string install_location = normal_path_form(tokens.installLocation);

    // Comes before the inventory and the script, so a program whose removal still waits for a
    // restart is refused without starting either.
    if (auto ledger = check_ledger(programs, install_location); !ledger) return std::unexpected(ledger.error());

    // Without the inventory the folders of other programs would be unknown and could not be
    // protected, so its failure ends the scan.
    auto registered = run_program_inventory_script(programs);
    if (!registered) return std::unexpected(registered.error());
    const LeftoverProtection protection =
        build_protection(context, other_program_folders(programs, *registered, request.programKey));

    // Registry keys and values, tasks and services, by the script.
    const bool deep = ascii_lower(request.mode) == "deep";
    // The script gets only the tokens it matches with. The executables and path fragments stay
    // behind; the file walk below receives the full set.
    ScanTokens script_tokens{tokens.nameAliases, tokens.guids, install_location, request.programKey};
    platform::ScriptFile file;
    file.script = std::string(kScanScript);
    file.stem = "orvane_leftover_scan";
    // Parameter names and their values alternate, and the names must agree with the script's param
    // block.
    file.args = {std::string("-TokensFile"),
                 platform::InputFile{"orvane_leftover_tokens", "json", json::to_json(script_tokens)},
                 std::string("-ResultsFile"),
                 platform::ResultFilePath{},
                 std::string("-Deep"),
                 std::string(deep ? "1" : "0")};
    platform::PowerShellOptions options;
    // A deep scan has its own time limit because the script then goes three key levels below each
    // Software base instead of two.
    options.time_limit = deep ? context.timing.deep_script : context.timing.script;
    auto ran = platform::run_powershell_file(programs.processes, file, options);
    // Looked at before the run's own outcome, so a stop asked for meanwhile is reported as a stop
    // even if the script failed or finished.
    if (state.cancel.load()) return std::unexpected(std::string(kScriptStopped));
    if (!ran) {
        log::warn(kLogTarget, "leftovers: registry scan did not run: " + ran.error().message);
        // Running out of time gives the caller the same answer as a stop; the log line above keeps
        // the difference.
        if (ran.error().kind == platform::ProcessErrorKind::timed_out)
            return std::unexpected(std::string(kScriptStopped));
        return std::unexpected(std::string(kScriptFailed));
    }
    // An exit code of 0 is not enough: a run without a results file has failed too. The script's
    // error output goes to the log and not into the returned text.
    if (ran->process.exit_code != 0 || !ran->result) {
        log::warn(kLogTarget, "leftovers: registry scan exit=" + std::to_string(ran->process.exit_code) +
                                  " stderr=" + ran->process.err);
        return std::unexpected(std::string(kScriptFailed));
    }
    auto found = read_registry_scan_payload(platform::strip_byte_order_marks(od::text::utf8_lossy(*ran->result)));
    if (!found) {
        return std::unexpected(std::string(kScriptFailed) + "." + " Invalid leftover scan response: " + found.error());
    }

    LeftoverScanResult result;
    for (auto& item : *found) {
        if (item.kind == "file" || item.kind == "folder") continue;  // the walk's own work
        // Items that the rules refuse are dropped without a warning.
        if (item_allowed(protection, programs, item, request.programKey)) result.items.push_back(std::move(item));
    }

    // Files and folders, by the walk.
    std::unordered_set<std::string> seen;
    // The install folder is listed as strong because it exists and the rules allow it; no name
    // comparison is involved.
    if (!install_location.empty() && programs.files.exists(install_location) &&
        is_safe_leftover_path(protection, install_location)) {
        // Without captured tokens, the request's own spelling is shown instead of the lower-cased
        // one in the tokens.
        std::string shown =
            trim_blanks_and_quotes(captured->has_value() ? tokens.installLocation : request.installLocation);
        // The normal form is used only when the chosen spelling is empty. The loop that follows
        // cuts trailing separators but stops at three characters: "C:\App\\" becomes "C:\App",
        // while "C:\" keeps its backslash.
        if (shown.empty()) shown = install_location;
        while (shown.size() > 3 && (shown.back() == '\\' || shown.back() == '/')) shown.pop_back();
        result.items.push_back(
            LeftoverItem{"folder", shown, "the program's install folder is still there", "strong", ""});
        // Entered before the walks, which share this set, so that they can tell the folder is
        // already listed.
        seen.insert(normal_path_form(shown));
    }
    std::optional<std::string> system_root;
    if (auto root = programs.environment.get("SystemRoot")) system_root = normal_path_form(*root);
    const WalkContext walk{programs.files, programs.clock, state.cancel, protection, system_root};
    FileScanBudget budget;
    // One budget serves all the roots, so entries and time spent in an early root leave less for
    // the later ones. Its time starts here, so the inventory and the script are not charged to it.
    budget.started = programs.clock.now();
    for (const auto& root : resolve_known_roots(programs.environment, programs.files)) {
        collect_leftover_candidates(walk, root.path, root.depth, tokens, install_location, result.items, seen, budget);
        // Once the budget has stopped, the remaining roots are not visited.
        if (budget.stopped) break;
    }
    // A stopped walk is not an error: the items found so far are returned and marked as partial.
    // This includes a cancel during the walk, unlike one during the script, which ends the scan
    // with an error.
    if (budget.stopped) {
        result.partial = true;
        result.warnings.push_back("Filesystem search stopped at its time/entry limit or cancellation after " +
                                  std::to_string(budget.visited) + " entries");
    }
    // Unreadable folders add a warning but do not mark the result as partial.
    if (budget.unreadable > 0) {
        result.warnings.push_back(std::to_string(budget.unreadable) + " folders or entries could not be read");
    }
    // Covers the whole call, including the inventory and the script.
    result.scanMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(programs.clock.now() - started).count());
    return result;
}

// ---- Deletion --------------------------------------------------------------------------------

std::expected<LeftoverDeleteResult, std::string> delete_leftovers(const LeftoverContext& context, UninstallState& state,
                                                                  const std::vector<LeftoverItem>& items,
                                                                  const DeleteScope& scope) {
    const ProgramsContext& programs = context.programs;
    if (state.running.load()) return std::unexpected(std::string(kDeleteWhileUninstalling));
    LeftoverDeleteResult result;
    // Returns before the inventory and the backup folder, so an empty request creates nothing on
    // disk and names no backup folder.
    if (items.empty()) return result;
    // Checked here as well as in the scan, since the two are separate calls and the ledger may
    // have changed in between.
    if (auto ledger = check_ledger(programs, scope.install_location); !ledger) return std::unexpected(ledger.error());

    auto registered = run_program_inventory_script(programs);
    if (!registered) return std::unexpected(registered.error());
    // A caller that sets registered_key demands that this program be gone from the inventory.
    // Forced removal leaves it unset, because its program may well still be registered.
    if (scope.registered_key && !scope.registered_key->empty() &&
        find_program_by_name_ci(*registered, *scope.registered_key)) {
        return std::unexpected(std::string(kStillRegistered));
    }
    // own_key keeps the program's own folder out of the protected list; otherwise a program that
    // is still registered would shield its own leftovers.
    const LeftoverProtection protection =
        build_protection(context, other_program_folders(programs, *registered, scope.own_key));

    // The backup comes first: its folder and manifest, or nothing is removed.
    auto root = backups::ensure_local_backup_root(context.folders);
    if (!root) return std::unexpected(std::string(kManifestFailed) + root.error().text());
    auto folder = backups::create_backup_folder(*root, backups::local_backup_stamp(programs.clock.wall_now()));
    if (!folder) return std::unexpected(std::string(kManifestFailed) + folder.error().text());
    result.backupDir = platform::path_to_utf8(*folder);
    const std::string manifest = leftover_manifest_json(
        utc_timestamp(programs.clock.wall_now()), scope.install_location, scope.registered_key.value_or(""), items);
    // The manifest must be on disk before the loop starts; a failure here returns with nothing
    // removed, though the new folder stays.
    if (auto written = platform::write_file_atomic(*folder / "manifest.json", manifest); !written) {
        return std::unexpected(std::string(kManifestFailed) + written.error().text());
    }

    // These number the backup files within this folder. Both move on even when a backup fails, so
    // a later item cannot reuse the name of a half-written file.
    unsigned exports = 0;
    unsigned tasks = 0;
    // Each item stands alone: a refusal or failure adds a line to failed and the loop goes on with
    // the next.
    for (const auto& item : items) {
        if (!valid_item(item)) {
            result.failed.push_back(failure_line(item, "refused: invalid entry"));
            continue;
        }
        // Judged again even if a scan listed it, because the rules were rebuilt above and the
        // registry or a service's image may have changed since.
        if (!item_allowed(protection, programs, item, scope.own_key)) {
            result.failed.push_back(failure_line(item, kRefusedProtected));
            continue;
        }
        if (item.kind == "registry" || item.kind == "registry-value") {
            // For a registry-value item the path is the key that holds it, so the backup contains
            // the whole key although one value is deleted.
            if (!backups::export_registry_key(programs.processes, item.path, *folder, exports++)) {
                result.failed.push_back(failure_line(item, "backup failed; not deleted"));
                continue;
            }
            // With /v, reg.exe removes one value; without it, the key goes with everything below
            // it. /f suppresses the confirmation prompt, which would otherwise wait for an answer.
            std::vector<std::string> args{"delete", item.path};
            if (item.kind == "registry-value") {
                args.push_back("/v");
                args.push_back(item.value);
            }
            args.push_back("/f");
            const auto ran = platform::run_console_tool(programs.processes, platform::SystemTool{"reg.exe"}, args);
            if (tool_succeeded(ran)) {
                result.deleted.push_back(item_line(item));
            } else {
                result.failed.push_back(failure_line(item, "could not delete the registry entry"));
            }
        } else if (item.kind == "task") {
            platform::ConsoleOptions raw;
            // The output is taken undecoded, so the backup holds the very bytes that schtasks.exe
            // printed.
            raw.decoding = platform::Decoding::none;
            const auto xml = platform::run_console_tool(programs.processes, platform::SystemTool{"schtasks.exe"},
                                                        {"/query", "/tn", item.path, "/xml"}, raw);
            char name[32];
            // The number is padded to at least three digits, so the first backup is task-000.xml.
            std::snprintf(name, sizeof name, "task-%03u.xml", tasks++);
            // Empty output counts as a failed backup even with exit code 0, since there would be
            // nothing to restore the task from.
            if (!tool_succeeded(xml) || xml->out.empty() ||
                !platform::write_file_atomic(*folder / name, xml->out).has_value()) {
                result.failed.push_back(failure_line(item, "backup failed; not deleted"));
                continue;
            }
            const auto ran = platform::run_console_tool(programs.processes, platform::SystemTool{"schtasks.exe"},
                                                        {"/delete", "/tn", item.path, "/f"});
            if (tool_succeeded(ran)) {
                result.deleted.push_back(item_line(item));
            } else {
                result.failed.push_back(failure_line(item, "could not delete the scheduled task"));
            }
        } else if (item.kind == "service") {
            // The service's registry key is its backup. It shares the export counter with the
            // registry items, so their file numbers do not collide.
            if (!backups::export_registry_key(programs.processes,
                                              "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + item.path, *folder,
                                              exports++)) {
                result.failed.push_back(failure_line(item, "backup failed; not deleted"));
                continue;
            }
            // A running service is only marked for deletion; stopping it first lets it go now.
            (void)platform::run_console_tool(programs.processes, platform::SystemTool{"sc.exe"}, {"stop", item.path});
            // The result of the stop is ignored because it also fails for a service that is not
            // running; only this call decides whether the item counts as deleted.
            const auto ran =
                platform::run_console_tool(programs.processes, platform::SystemTool{"sc.exe"}, {"delete", item.path});
            if (tool_succeeded(ran)) {
                result.deleted.push_back(item_line(item));
            } else {
                result.failed.push_back(failure_line(item, "could not delete the service"));
            }
        } else {
            // The Recycle Bin is given the file the path names on this system.
            const auto native = programs.files.native_path(item.path);
            if (!native) {
                result.failed.push_back(failure_line(item, "could not send to Recycle Bin"));
                continue;
            }
            // Only files and folders reach this branch, as valid_item refuses unknown kinds. They
            // get no copy in the backup folder; the Recycle Bin is what keeps them.
            const auto moved = backups::recycle_paths(context.bin, {platform::path_to_utf8(*native)});
            // An empty answer is treated as a failed move.
            if (!moved.empty() && moved.front().moved) {
                result.deleted.push_back(item_line(item));
            } else {
                result.failed.push_back(failure_line(item, "could not send to Recycle Bin"));
            }
        }
    }
    return result;
}

// ---- Forced removal --------------------------------------------------------------------------

std::expected<ForceRemoveResult, std::string> kill_processes_in_folder(const LeftoverContext& context,
                                                                       UninstallState& state,
                                                                       const LeftoverScanRequest& request) {
    // Does more than stop processes: it stops those inside the install folder, scans for leftovers
    // and deletes the strong ones. The folder is checked first, because the stop acts on whatever
    // runs there.
    const ProgramsContext& programs = context.programs;
    if (state.running.load()) return std::unexpected(std::string(kScanWhileUninstalling));
    if (blank(request.name)) return std::unexpected(std::string(kNameRequired));
    const std::string location = trim_blanks_and_quotes(request.installLocation);

    // Processes are stopped only in the folder of the program the key names, as registered (or
    // as captured before its uninstaller ran), and never in a protected one.
    auto registered = run_program_inventory_script(programs);
    if (!registered) return std::unexpected(registered.error());
    // Stays empty when the key is blank or neither the inventory nor the captured identities know
    // the program; the check below then refuses.
    std::optional<std::string> known_folder;
    if (!blank(request.programKey)) {
        if (auto program = find_program_by_name_ci(*registered, request.programKey)) {
            known_folder = trim_blanks_and_quotes(program->installLocation);
            // The same inference is used for other programs' folders, so a program without a
            // registered folder can still be handled.
            if (known_folder->empty())
                known_folder = scan_program_folders(*program, programs.files, programs.environment);
        } else if (auto captured = state.identities.lookup(request); captured && captured->has_value()) {
            // Reached only when the program is no longer in the inventory, for example after its
            // uninstaller ran. A lookup error is not passed on; it leaves the folder unknown.
            known_folder = (**captured).installLocation;
        }
    }
    const LeftoverProtection protection =
        build_protection(context, other_program_folders(programs, *registered, request.programKey));
    // The requested folder must be the one known for the program, compared in normal form. The
    // length test refuses drive roots: "C:\" has 3 characters and fails, "C:\A" has 4 and passes.
    if (!known_folder || location.size() < 4 || normal_path_form(*known_folder) != normal_path_form(location) ||
        protection.is_protected(location)) {
        return std::unexpected(std::string(kForceRegistrationChanged));
    }

    ForceRemoveResult result;
    // Without a native path there is no folder to hold, so the stop is skipped and the scan still
    // runs.
    if (const auto native = programs.files.native_path(location)) {
        // The folder is opened once as itself and everything after is decided on that open: a
        // folder swapped for a junction between the check above and the stop below would
        // otherwise send the stop wherever the junction leads.
        auto held = context.process_list.hold_folder(*native);
        if (held) {
            // The place the protection rules judge must be the held folder itself.
            const auto place = programs.files.final_path(location);
            const auto place_native = place ? programs.files.native_path(*place) : std::nullopt;
            // The resolved place must exist, be the folder already held open, and be unprotected.
            // The location as written is tested once more because the folder may have been
            // replaced since the first check.
            if (!place_native || !(*held)->is(*place_native) || protection.is_protected(*place) ||
                protection.is_protected(location)) {
                return std::unexpected(std::string(kForceRegistrationChanged));
            }
            auto ended = (*held)->end_inside(1);
            if (ended) {
                result.killedProcesses = static_cast<std::uint32_t>(ended->size());
            } else {
                // Failing to stop the processes does not end the removal; files still in use can
                // then turn up in failed.
                log::warn(kLogTarget,
                          "force remove: cannot stop processes in " + location + ": " + ended.error().text());
            }
        } else if (held.error().not_found()) {
            // A missing folder has no processes to stop, but registry entries, tasks and services
            // may remain, so the work goes on.
            log::warn(kLogTarget, "force remove: cannot stop processes in " + location + ": " + held.error().text());
        } else {
            // A link or junction where the folder was, or a folder that cannot be opened as itself.
            log::warn(kLogTarget, "force remove: " + location + " refused: " + held.error().text());
            return std::unexpected(std::string(kForceRegistrationChanged));
        }
    }

    // The scan repeats the running check, clears the cancel flag, consults the ledger and takes
    // its own inventory. An error here is returned although processes may already have been
    // stopped.
    auto scanned = scan_leftovers(context, state, request);
    if (!scanned) return std::unexpected(scanned.error());
    std::vector<LeftoverItem> strong;
    for (auto& item : scanned->items) {
        // Strong items are deleted without asking; the rest rest on weaker evidence, such as a
        // similar name, and go back to the caller undecided.
        if (item.confidence == "strong") {
            strong.push_back(std::move(item));
        } else {
            result.remaining.push_back(std::move(item));
        }
    }
    // The empty registered_key lets the deletion proceed for a program that is still registered,
    // while own_key tells the rules which program is being removed.
    auto deleted = delete_leftovers(context, state, strong, DeleteScope{location, std::nullopt, request.programKey});
    if (deleted) {
        result.deleted = std::move(deleted->deleted);
        result.failed = std::move(deleted->failed);
        result.backupDir = std::move(deleted->backupDir);
    } else {
        // A refused deletion becomes a line in failed instead of an error, so the caller still
        // receives the process count and the remaining items.
        result.failed.push_back(deleted.error());
    }
    return result;
}

// ---- Commands --------------------------------------------------------------------------------

std::vector<std::string> own_program_folders(const platform::Folders& folders) {
    // Collects the folder of the running executable, the data folders and the backup root as UTF-8
    // paths, the form build_protection hands on as own_folders. A folder that cannot be determined
    // is left out, so the list can be shorter.
    std::vector<std::string> out;
    if (auto exe = platform::current_exe_path()) out.push_back(platform::path_to_utf8(exe->parent_path()));
    for (auto folder : {platform::app_data_dir(folders), platform::local_data_dir(folders),
                        platform::program_data_dir(folders), platform::local_backup_root(folders)}) {
        if (folder) out.push_back(platform::path_to_utf8(*folder));
    }
    return out;
}

}  // namespace od::programs
