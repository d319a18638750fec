/*
 * Lists, creates, applies and deletes restore points, deletes other shadow copies, and lists and
 * deletes Windows Backup versions. For an inventory, query_restore_inventory runs
 * read_restore_points on its own thread; that reads the points from WMI, matches storage files to
 * them for their sizes, and lists the leftover files with a shadow id where one fits. The deleting
 * and restoring actions first look their target up in a fresh list, then run a script or tool;
 * creating or removing a point and deleting a snapshot also list again to confirm. The backup part
 * parses wbadmin's text by its English or Spanish labels.
 */
#include "protection/security.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/console.h"
#include "platform/powershell.h"
#include "platform/ps_literal.h"

namespace od::protection {
namespace {

namespace wq = wmi_queries;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Restore-point type numbers that Windows names.
std::string restore_type_name(std::uint32_t type) {
    switch (type) {
        case 0: return "install";
        case 1: return "uninstall";
        case 10: return "driver";
        case 12: return "settings";
        case 13: return "cancelled";
        default: return "other";
    }
}

// Takes both integer kinds, as a JSON number may be held as either. Negative numbers, values above
// 4294967295 and other kinds give nothing instead of being cut to 32 bits.
std::optional<std::uint32_t> as_u32(const json::Value& value) {
    if (value.kind() == json::Kind::unsigned_integer && value.as_u64() <= 0xFFFFFFFFu) {
        return static_cast<std::uint32_t>(value.as_u64());
    }
    if (value.kind() == json::Kind::signed_integer && value.as_i64() >= 0 && value.as_i64() <= 0xFFFFFFFF) {
        return static_cast<std::uint32_t>(value.as_i64());
    }
    return std::nullopt;
}

}  // namespace

// Returns the trimmed standard output, which may be empty on success. A script has to end with a
// nonzero exit code to be reported as failed, which is why the scripts passed in set
// ErrorActionPreference to Stop.
std::expected<std::string, std::string> run_protection_script(platform::ProcessRunner& runner,
                                                              std::string_view script) {
    platform::PowerShellOptions options;
    options.flags = platform::ps_flags::hidden_noninteractive();
    options.decoding = platform::Decoding::utf8_lossy;
    auto run = platform::run_powershell_inline(runner, script, options);
    if (!run) return std::unexpected(run.error().message);
    const std::string out(od::text::trim(run->out));
    if (run->exit_code != 0) {
        // Both streams go into the message, since a script may explain its failure on either.
        return std::unexpected("Windows operation failed: " + std::string(od::text::trim(run->err)) + " " + out);
    }
    return out;
}

// Falls back to C: so that an inventory can still be attempted when the variable is not set.
std::string system_drive_or_default(const platform::Environment& environment) {
    return environment.get("SystemDrive").value_or("C:");
}

// ---- Inventory ---------------------------------------------------------------------------------

std::string display_date(std::string_view t) {
    if (t.size() < 14 || !std::all_of(t.begin(), t.begin() + 14, is_digit)) return std::string(t);
    std::string out;
    out.append(t.substr(0, 4)).append("-").append(t.substr(4, 2)).append("-").append(t.substr(6, 2));
    out.append(" ").append(t.substr(8, 2)).append(":").append(t.substr(10, 2)).append(":").append(t.substr(12, 2));
    return out;
}

// A type that is missing or not a 32-bit number leaves restore_point_type empty and the name
// "other", the same name an unlisted number gets.
RestorePoint to_restore_point(const wq::RawRestorePoint& row) {
    RestorePoint p;
    p.sequence_number = row.SequenceNumber;
    p.name = row.Description;
    p.date = display_date(row.CreationTime);
    p.restore_point_type = as_u32(row.RestorePointType);
    p.restore_type = p.restore_point_type ? restore_type_name(*p.restore_point_type) : "other";
    p.event_type = row.EventType;
    return p;
}

// Without an id the copy could not be named for deletion, and without a valid time it could not be
// matched to a storage file, so such a row is dropped.
std::optional<ShadowTime> parse_shadow_copy_row(const wq::RawShadowTime& row) {
    if (!row.ID || !row.InstallDate) return std::nullopt;
    auto time = parse_wmi_datetime(*row.InstallDate);
    if (!time) return std::nullopt;
    return ShadowTime{*row.ID, *time};
}

// strict decides what happens when the storage files cannot be measured: an error if set,
// otherwise the points without sizes and an empty list of other copies. The COM client is created
// here, so the whole function belongs on the one thread that query_restore_inventory gives it.
std::expected<RestoreInventory, std::string> read_restore_points(const ProtectionContext& context, bool strict) {
    auto client = context.wmi();
    auto connection = wq::open(*client, wq::restore_point_query.name_space);
    if (!connection) {
        const auto& error = connection.error();
        if (error.stage == wq::QueryStage::init_com) return std::unexpected("SystemRestore COM: " + error.text);
        return std::unexpected("SystemRestore WMI: " + error.text);
    }
    auto rows = wq::query_rows(**connection, wq::restore_point_query);
    if (!rows) return std::unexpected("SystemRestore inventory: " + rows.error());
    // WMI promises no order without a sort; this puts the smallest sequence number first.
    std::stable_sort(rows->begin(), rows->end(),
                     [](const auto& a, const auto& b) { return a.SequenceNumber < b.SequenceNumber; });

    RestoreInventory inventory;
    std::vector<RestorePointTime> times;
    for (const auto& row : *rows) {
        // A point whose time cannot be parsed is still listed, but it takes no part in the
        // matching and so gets no size.
        if (auto t = parse_wmi_datetime(row.CreationTime)) times.push_back({row.SequenceNumber, *t});
        inventory.points.push_back(to_restore_point(row));
    }

    const std::string drive = system_drive_or_default(*context.environment);
    auto files = measure_restore_storage(*context.volume_storage, drive);
    if (!files) {
        if (strict) return std::unexpected("Windows snapshots could not be measured: " + files.error());
        od::log::warn(kLogTarget, "restore point sizes unavailable: " + files.error());
        return inventory;
    }
    // Sizes are matched by time: a point at 10:30:00 followed by one at 10:35:00 can take a file
    // created from 10:29:30 up to the second point's time. A point with no file in its window
    // keeps its size unset.
    const auto match = match_storage_files(times, *files);
    for (auto& point : inventory.points) {
        if (auto found = match.sizes.find(point.sequence_number); found != match.sizes.end()) {
            point.size_bytes = found->second;
        }
    }
    // Computed by its own call because the list is wanted newest first, while match.unmatched is
    // in ascending order.
    const auto unmatched = unmatched_storage_files(times, *files);
    // Returning here saves the second WMI query, whose ids would have no file to go with.
    if (unmatched.empty()) return inventory;
    std::vector<ShadowTime> shadows;
    // This query runs on a further thread with its own COM client. Its failure is logged even in
    // strict mode; the files are then listed without ids, and delete_other_snapshot finds nothing
    // to match.
    if (auto queried = query_shadow_copies(context)) {
        shadows = std::move(*queried);
    } else {
        od::log::warn(kLogTarget, "snapshot ids unavailable: " + queried.error());
    }
    std::vector<std::int64_t> point_times;
    for (const auto& t : times) point_times.push_back(t.time_ms);
    // ids runs parallel to unmatched, so both must be indexed together and neither may be
    // reordered in between.
    const auto ids = attribute_shadow_ids(point_times, unmatched, shadows);
    for (std::size_t i = 0; i < unmatched.size(); ++i) {
        inventory.other.push_back(ShadowCopy{unmatched[i].created_ms, unmatched[i].size_bytes, ids[i]});
    }
    return inventory;
}

// The stage of a failure picks the prefix of the message, which shows whether COM, the connection
// or the query itself went wrong. Rows that parse_shadow_copy_row refuses are left out without an
// error.
std::expected<std::vector<ShadowTime>, std::string> read_shadow_copies(const ProtectionContext& context) {
    auto client = context.wmi();
    auto rows = wq::run(*client, wq::shadow_time_query);
    if (!rows) {
        const auto& error = rows.error();
        switch (error.stage) {
            case wq::QueryStage::init_com: return std::unexpected("VSS COM: " + error.text);
            case wq::QueryStage::connect: return std::unexpected("VSS WMI: " + error.text);
            case wq::QueryStage::query: return std::unexpected("Win32_ShadowCopy: " + error.text);
        }
    }
    std::vector<ShadowTime> times;
    for (const auto& row : *rows) {
        if (auto t = parse_shadow_copy_row(row)) times.push_back(std::move(*t));
    }
    return times;
}

// A thread of its own keeps COM setup away from the caller's thread. The reference to context
// stays valid because join waits for the worker; a worker that ends without a result is reported
// as a failed query.
std::expected<RestoreInventory, std::string> query_restore_inventory(const ProtectionContext& context, bool strict) {
    auto worker = od::spawn([&context, strict] { return read_restore_points(context, strict); });
    if (!worker) od::panic_message("restore-point inventory thread could not start: " + worker.error());
    auto result = worker->join();
    if (!result) return std::unexpected(std::string("SystemRestore query failed"));
    return std::move(*result);
}

// Called from read_restore_points as well, in which case the inventory thread waits here for a
// second worker.
std::expected<std::vector<ShadowTime>, std::string> query_shadow_copies(const ProtectionContext& context) {
    auto worker = od::spawn([&context] { return read_shadow_copies(context); });
    if (!worker) od::panic_message("shadow-copy query thread could not start: " + worker.error());
    auto result = worker->join();
    if (!result) return std::unexpected(std::string("VSS snapshot query failed"));
    return std::move(*result);
}

// ---- Actions -----------------------------------------------------------------------------------

std::string clean_description(std::string_view description) {
    std::string cleaned;
    std::size_t kept = 0;
    od::text::Utf8Decoder decoder(description);
    // The limit of 128 counts kept characters, not bytes or dropped ones, so the result may be
    // longer than 128 bytes but does not end in the middle of a UTF-8 sequence.
    while (!decoder.done() && kept < 128) {
        const char32_t c = decoder.next();
        const bool keep =
            c == U' ' || c == U'-' || c == U'.' || c == U'_' || (c != 0xFFFD && od::text::is_alphanumeric(c));
        if (!keep) continue;
        od::text::append_utf8(cleaned, c);
        ++kept;
    }
    if (cleaned.empty()) return "Orvane Restore Point";
    return cleaned;
}

// The script saves a registry value, sets it to 0, tries two ways to create the point, puts the
// value back and only then reports a failure. The description appears twice in it, and both places
// use the quoted form.
std::string creation_script(std::string_view cleaned_description) {
    const std::string quoted = platform::ps_quote(cleaned_description);
    std::string s;
    s += "$ErrorActionPreference = 'Stop'\n";
    // Windows skips a new restore point when another was made recently; a creation frequency of 0
    // lifts that limit for the length of the script.
    s += "$key = 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore'\n";
    s += "$name = 'SystemRestorePointCreationFrequency'\n";
    // These flags record how far the preparation came, so that the last part undoes just what was
    // really changed.
    s += "$readable = $false; $existed = $false; $oldData = $null; $oldKind = $null; $written = $false\n";
    s += "try {\n";
    s += "    $item = Get-Item -LiteralPath $key\n";
    s += "    $readable = $true\n";
    s += "    if ($item.GetValueNames() -contains $name) {\n";
    s += "        $existed = $true\n";
    // The old data is read without expanding variables, so a text such as %NAME% goes back as it
    // was and not as its current expansion.
    s += "        $oldData = $item.GetValue($name, $null, "
         "[Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)\n";
    s += "        $oldKind = $item.GetValueKind($name)\n";
    s += "    }\n";
    // If the key cannot be read nothing is written to it, but the creation is still attempted
    // under the existing frequency.
    s += "} catch { $readable = $false }\n";
    s += "if ($readable) {\n";
    s += "    try { New-ItemProperty -LiteralPath $key -Name $name -PropertyType DWord -Value 0 -Force | Out-Null; "
         "$written = $true } catch { $written = $false }\n";
    s += "}\n";
    s += "$failure = $null\n";
    s += "try {\n";
    // An error here leads to the WMI method in the catch block. That one reports failure through
    // ReturnValue instead of an exception, so a nonzero value is thrown by hand; its type 12 is
    // the one restore_type_name calls "settings".
    s += "    Checkpoint-Computer -Description " + quoted + " -RestorePointType 'MODIFY_SETTINGS' -ErrorAction Stop\n";
    s += "} catch {\n";
    s += "    try {\n";
    s += "        $result = ([wmiclass]'\\\\.\\root\\default:SystemRestore').CreateRestorePoint(" + quoted +
         ", 12, 100)\n";
    s +=
        "        if ($result.ReturnValue -ne 0) { throw ('WMI CreateRestorePoint returned ' + $result.ReturnValue) }\n";
    // The failure is stored instead of ending the script, because the registry value must be put
    // back first.
    s += "    } catch { $failure = $_.Exception.Message }\n";
    s += "}\n";
    // A value that existed returns with its former data and kind; one that did not is removed, so
    // the 0 does not remain as a setting of its own.
    s += "if ($readable -and $written) {\n";
    s += "    try {\n";
    s +=
        "        if ($existed) { New-ItemProperty -LiteralPath $key -Name $name -PropertyType $oldKind -Value $oldData "
        "-Force | Out-Null }\n";
    s += "        else { Remove-ItemProperty -LiteralPath $key -Name $name -ErrorAction Stop }\n";
    s += "    } catch { }\n";
    s += "}\n";
    // Comes last, after the registry has been put back; exit code 1 is what create_restore_point
    // tests for.
    s += "if ($null -ne $failure) {\n";
    s += "    [Console]::Error.WriteLine('Failed to create restore point: ' + $failure)\n";
    s += "    exit 1\n";
    s += "}\n";
    return s;
}

// PowerShell has no command to remove a single restore point, so the script declares the Windows
// function and calls it. The function returns an error code instead of throwing, so a nonzero
// result is turned into an exception. The number is formatted from an integer and needs no
// quoting.
std::string removal_script(std::uint32_t n) {
    return "$ErrorActionPreference='Stop'; "
           "Add-Type -TypeDefinition 'using System.Runtime.InteropServices; public static class OrvaneRestore { "
           "[DllImport(\"srclient.dll\")] public static extern uint SRRemoveRestorePoint(uint sequenceNumber); }'; "
           "$result = [OrvaneRestore]::SRRemoveRestorePoint(" +
           std::to_string(n) + "); if ($result -ne 0) { throw ('SRRemoveRestorePoint failed: ' + $result) }";
}

// The function-local static gives callers in this process one shared mutex, built on first use. It
// is not recursive: code that holds it must not call create_restore_point.
std::mutex& restore_point_creation_lock() {
    static std::mutex lock;
    return lock;
}

std::expected<void, std::string> create_restore_point(const ProtectionContext& context, std::string_view description,
                                                      std::optional<std::uint32_t> size_gb) {
    const std::string cleaned = clean_description(description);
    // A requested size is refused before the lock is taken or anything is changed; resizing is the
    // separate job of set_restore_max_storage.
    if (size_gb)
        return std::unexpected(std::string("Change the shared storage limit separately before creating a point"));
    // A std::mutex is released during unwinding, so a failed creation never blocks the next one.
    std::lock_guard guard(restore_point_creation_lock());
    // Read while holding the lock, so that a point made by another call in this process is already
    // among the known numbers and is not taken for the result of this one.
    auto before = query_restore_inventory(context, false);
    if (!before) return std::unexpected(before.error());
    const auto known = collect_restore_sequence_numbers(before->points);
    // Protection is switched on for the system drive on each call, before the point is attempted.
    auto enabled = run_protection_script(
        *context.processes,
        "$ErrorActionPreference='Stop'; Enable-ComputerRestore -Drive ($env:SystemDrive + '\\') -ErrorAction Stop");
    if (!enabled) return std::unexpected(enabled.error());
    od::log::info(kLogTarget, "Creating restore point: " + cleaned);
    platform::PowerShellOptions options;
    options.flags = platform::ps_flags::hidden_noninteractive();
    options.decoding = platform::Decoding::utf8_lossy;
    auto run = platform::run_powershell_inline(*context.processes, creation_script(cleaned), options);
    if (!run) return std::unexpected(run.error().message);
    if (run->exit_code != 0) return std::unexpected("Failed to create restore point: " + run->err);
    // An exit code of 0 is not taken as proof, since Windows can skip a restore point without
    // raising an error. A fresh inventory is compared with the numbers known before.
    auto after = query_restore_inventory(context, false);
    if (!after) return std::unexpected(after.error());
    if (!any_sequence_in(after->points, known)) {
        return std::unexpected(std::string(
            "Windows did not create the restore point. Make sure System Protection is on for the system drive; if "
            "it is, wait a minute and try again."));
    }
    return {};
}

// Guards against acting on a stale list: the number must still be present at the moment of the
// action. Sizes do not matter here, so the inventory is not strict.
std::expected<void, std::string> ensure_restore_point_listed(const ProtectionContext& context, std::uint32_t n) {
    auto inventory = query_restore_inventory(context, false);
    if (!inventory) return std::unexpected(inventory.error());
    const bool listed = std::any_of(inventory->points.begin(), inventory->points.end(),
                                    [n](const RestorePoint& p) { return p.sequence_number == n; });
    if (!listed) return std::unexpected("Restore point " + std::to_string(n) + " no longer exists; refresh the list");
    return {};
}

std::expected<void, std::string> restore_system(const ProtectionContext& context, std::uint32_t n) {
    if (auto listed = ensure_restore_point_listed(context, n); !listed) return listed;
    // Restore-Computer restarts the machine to apply the point, and the switched-off confirmation
    // means no prompt appears first. A caller has to ask the user before it comes here.
    auto run =
        run_protection_script(*context.processes, "$ErrorActionPreference='Stop'; Restore-Computer -RestorePoint " +
                                                      std::to_string(n) + " -Confirm:$false -ErrorAction Stop");
    if (!run) return std::unexpected(run.error());
    return {};
}

std::expected<void, std::string> remove_restore_point(const ProtectionContext& context, std::uint32_t n) {
    if (auto listed = ensure_restore_point_listed(context, n); !listed) return listed;
    auto run = run_protection_script(*context.processes, removal_script(n));
    if (!run) return std::unexpected(run.error());
    // The list is read again because the script's success alone does not show that Windows dropped
    // the point. If this second reading fails, an error is returned although the removal may have
    // taken place.
    auto after = query_restore_inventory(context, false);
    if (!after) return std::unexpected(after.error());
    const bool still = std::any_of(after->points.begin(), after->points.end(),
                                   [n](const RestorePoint& p) { return p.sequence_number == n; });
    if (still) return std::unexpected(std::string("Windows still lists the restore point; refresh before retrying"));
    return {};
}

std::expected<void, std::string> delete_oldest_restore_point(const ProtectionContext& context) {
    auto inventory = query_restore_inventory(context, false);
    if (!inventory) return std::unexpected(inventory.error());
    if (inventory->points.empty()) return std::unexpected(std::string("No restore points found"));
    // Oldest means the smallest sequence number and not the earliest date, so points with
    // unreadable dates count too. The empty list was ruled out above, which makes the iterator
    // valid to dereference.
    const auto oldest = std::min_element(
        inventory->points.begin(), inventory->points.end(),
        [](const RestorePoint& a, const RestorePoint& b) { return a.sequence_number < b.sequence_number; });
    return remove_restore_point(context, oldest->sequence_number);
}

std::expected<void, std::string> delete_other_snapshot(const ProtectionContext& context, std::string_view shadow_id) {
    // The id becomes part of a command line, so after trimming it must have the exact form of a
    // braced GUID.
    const std::string id(od::text::trim(shadow_id));
    if (!is_braced_guid(id)) return std::unexpected(std::string("Invalid snapshot id"));
    // Strict, because without measured files the list of other copies would be empty and a
    // measuring error would be reported as a vanished snapshot.
    auto inventory = query_restore_inventory(context, true);
    if (!inventory) return std::unexpected(inventory.error());
    // The search covers other and not points: those ids come from copies outside the restore
    // points' time windows, so a snapshot tied to a restore point is refused here. Entries without
    // an id are skipped.
    const bool listed = std::any_of(inventory->other.begin(), inventory->other.end(), [&id](const ShadowCopy& c) {
        return c.shadow_id && equal_ascii_ci(*c.shadow_id, id);
    });
    if (!listed) return std::unexpected(std::string("This snapshot is no longer in the list; refresh before retrying"));
    platform::ProcessRequest request = tool_request("vssadmin.exe", {"delete", "shadows", "/shadow=" + id, "/quiet"});
    auto run = platform::run_decoded(*context.processes, request, platform::Decoding::oem);
    if (!run) return std::unexpected(run.error().message);
    if (run->exit_code != 0)
        return std::unexpected("Windows could not delete the snapshot: " + run->out + " " + run->err);
    // Confirmed against the shadow copies themselves, which is a more direct check than another
    // inventory with its matching by time.
    auto shadows = query_shadow_copies(context);
    if (!shadows) return std::unexpected(shadows.error());
    const bool still =
        std::any_of(shadows->begin(), shadows->end(), [&id](const ShadowTime& s) { return equal_ascii_ci(s.id, id); });
    if (still) return std::unexpected(std::string("Windows still lists the snapshot; refresh before retrying"));
    return {};
}

// ---- Windows Backup ----------------------------------------------------------------------------

std::string normalize_backup_label(std::string_view text) {
    text = od::text::trim(text);
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const std::string folded = map_backup_name_chars(od::text::to_lower(text));
    std::string out;
    bool in_space = false;
    od::text::Utf8Decoder decoder(folded);
    while (!decoder.done()) {
        const char32_t c = decoder.next();
        if (od::text::is_white_space(c)) {
            in_space = true;
            continue;
        }
        // A space is written only once a further character follows, which joins runs of whitespace
        // into one and leaves none at either end.
        if (in_space && !out.empty()) out.push_back(' ');
        in_space = false;
        od::text::append_utf8(out, c);
    }
    return out;
}

// "Volumes, Files,, " gives two items, "Volumes" and "Files"; empty pieces are dropped.
std::vector<std::string> split_recoverable_items(std::string_view value) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // Equality is allowed because a comma at the end puts start at the size of the text, where
    // substr still gives an empty piece.
    while (start <= value.size()) {
        const auto comma = value.find(',', start);
        const auto end = comma == std::string_view::npos ? value.size() : comma;
        const auto piece = od::text::trim(value.substr(start, end - start));
        if (!piece.empty()) items.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

namespace {

// The lines are views into text, which must outlive them. Both \n and \r\n endings are handled,
// and a final line break adds no empty line at the end.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Whether the line says the catalogue is empty; nothing when it ends the scan.
enum class ScanLine { no_backups, banner, other };

// "ERROR - No backup was found." loses the word "error", the separators after it and the final
// stop, leaving a text that can be compared exactly. The phrases are known in English and Spanish;
// in another language the line counts as other.
ScanLine classify_scan_line(std::string_view line) {
    std::string n = normalize_backup_label(line);
    if (n.starts_with("error")) {
        n.erase(0, 5);
        std::size_t cut = 0;
        while (cut < n.size()) {
            if (n[cut] == ' ' || n[cut] == ':' || n[cut] == '-' || n[cut] == '\t') {
                // The branch below matches the three UTF-8 bytes of an en dash, which must be
                // skipped together.
                ++cut;
            } else if (n.compare(cut, 3, "\xE2\x80\x93") == 0) {
                cut += 3;
            } else {
                break;
            }
        }
        n.erase(0, cut);
    }
    while (n.ends_with('.')) n.pop_back();
    if (n == "no backup was found" || n == "no backups were found" ||
        n == "no se encontro ninguna copia de seguridad" || n == "no se encontraron copias de seguridad") {
        return ScanLine::no_backups;
    }
    // The banner test starts again from the full line, so that removing an "error" prefix cannot
    // turn an error message into a banner.
    const std::string plain = normalize_backup_label(line);
    if (plain.starts_with("wbadmin ") || (plain.size() >= 13 && plain.starts_with("(c) copyright")) ||
        (plain.size() >= 10 && plain.starts_with("copyright "))) {
        return ScanLine::banner;
    }
    return ScanLine::other;
}

// True when at least one line says so and the remaining lines are blank or banners. One unknown
// line in either stream makes it false, so a real error next to the phrase is not mistaken for an
// empty catalogue. No output at all is false too.
bool scan_says_no_backups(std::string_view out, std::string_view err) {
    bool no_backups = false;
    for (std::string_view stream : {out, err}) {
        for (auto line : split_lines(stream)) {
            line = od::text::trim(line);
            if (line.empty()) continue;
            switch (classify_scan_line(line)) {
                case ScanLine::no_backups: no_backups = true; break;
                case ScanLine::banner: break;
                case ScanLine::other: return false;
            }
        }
    }
    return no_backups;
}

std::string joined_outputs(std::string_view out, std::string_view err) {
    const auto o = od::text::trim(out);
    const auto e = od::text::trim(err);
    if (o.empty()) return std::string(e);
    if (e.empty()) return std::string(o);
    return std::string(o) + "\n" + std::string(e);
}

bool one_of(const std::string& label, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), label) != names.end();
}

}  // namespace

// The order of the checks matters: an empty catalogue is a valid result whatever the exit code, so
// it is tested before a nonzero code becomes an error. After that, "backup time" opens an entry
// and the labels following it fill that entry until the next one.
std::expected<std::vector<WindowsBackupVersion>, std::string> parse_wbadmin_versions(std::string_view out,
                                                                                     std::string_view err,
                                                                                     int exit_code) {
    if (scan_says_no_backups(out, err)) return std::vector<WindowsBackupVersion>{};
    if (exit_code != 0) return std::unexpected("Cannot enumerate backups: " + joined_outputs(out, err));
    std::vector<WindowsBackupVersion> entries;
    std::optional<WindowsBackupVersion> open;
    // Runs when a new entry begins and once more after the last line, or the final entry would be
    // lost. An entry without a version is an error because delete_backup could not address it.
    auto close_entry = [&]() -> std::expected<void, std::string> {
        if (!open) return {};
        if (open->version.empty()) return std::unexpected(std::string("Incomplete Windows backup catalog entry"));
        entries.push_back(std::move(*open));
        open.reset();
        return {};
    };
    for (auto line : split_lines(out)) {
        line = od::text::trim(line);
        // Splitting at the first colon keeps later ones in the value: "Backup time: 1/5/2024
        // 10:30" gives "1/5/2024 10:30".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string label = normalize_backup_label(line.substr(0, colon));
        const std::string value(od::text::trim(line.substr(colon + 1)));
        if (one_of(label, {"backup time", "hora de copia de seguridad", "hora de la copia de seguridad"})) {
            if (auto closed = close_entry(); !closed) return std::unexpected(closed.error());
            open = WindowsBackupVersion{};
            open->date = value;
        } else if (!open) {
            continue;
        } else if (one_of(label, {"version identifier", "identificador de version"})) {
            open->version = value;
        } else if (one_of(label, {"backup location", "location", "ubicacion", "ubicacion de copia de seguridad",
                                  "ubicacion de la copia de seguridad"})) {
            open->location = value;
        } else if (one_of(label, {"can recover", "se puede recuperar", "puede recuperar"})) {
            open->items = split_recoverable_items(value);
        }
    }
    if (auto closed = close_entry(); !closed) return std::unexpected(closed.error());
    // No entry at this point means the labels were not recognised, as with another display
    // language. Returning an empty list would wrongly say that there are no backups.
    if (entries.empty()) {
        return std::unexpected(std::string(
            "Windows backup output could not be parsed in this language. Open Backup and Restore to inspect the "
            "catalog."));
    }
    // Text on the error stream rejects the list even with exit code 0, since the entries may then
    // be incomplete.
    if (!od::text::trim(err).empty()) return std::unexpected("Cannot enumerate backups: " + joined_outputs(out, err));
    return entries;
}

std::expected<std::vector<WindowsBackupVersion>, std::string> list_windows_backups(const ProtectionContext& context) {
    platform::ProcessRequest request = tool_request("wbadmin.exe", {"get", "versions"});
    auto run = platform::run_decoded(*context.processes, request, platform::Decoding::oem);
    if (!run) return std::unexpected(run.error().message);
    return parse_wbadmin_versions(run->out, run->err, run->exit_code);
}

// The version must equal one that wbadmin has just listed, character for character, so free text
// does not reach the command line. The catalogue is not read again afterwards; success rests on
// the exit code.
std::expected<void, std::string> delete_backup(const ProtectionContext& context, std::string_view version) {
    auto listed = list_windows_backups(context);
    if (!listed) return std::unexpected(listed.error());
    const bool present = std::any_of(listed->begin(), listed->end(),
                                     [version](const WindowsBackupVersion& v) { return v.version == version; });
    if (!present) return std::unexpected(std::string("Backup version no longer exists; refresh the catalog"));
    platform::ProcessRequest request =
        tool_request("wbadmin.exe", {"delete", "backup", "-version:" + std::string(version), "-quiet"});
    auto run = context.processes->run(request);
    if (!run) return std::unexpected(run.error().message);
    if (run->exit_code != 0) return std::unexpected(platform::decode_output(run->err, platform::Decoding::utf8_lossy));
    return {};
}

std::expected<void, std::string> open_backup_panel(const ProtectionContext& context) {
    od::log::info(kLogTarget, "Executing CMD: control /name Microsoft.BackupAndRestore");
    platform::ProcessRequest request = tool_request("control.exe", {"/name", "Microsoft.BackupAndRestore"});
    // Success means that the process was started; what happens in the window later is not
    // observed.
    auto started = context.processes->start_detached(request);
    if (!started) return std::unexpected(started.error().message);
    return {};
}

std::expected<void, std::string> open_system_protection(const ProtectionContext& context) {
    platform::ProcessRequest request = tool_request("SystemPropertiesProtection.exe", {});
    auto started = context.processes->start_detached(request);
    if (!started) return std::unexpected("Cannot open System Protection: " + started.error().message);
    return {};
}

}  // namespace od::protection
