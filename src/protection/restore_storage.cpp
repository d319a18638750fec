/*
 * Builds the inventory of shadow-copy storage areas and reads or resizes the limit for the system
 * drive. query_vss_storage starts a thread for read_shadow_storage, which asks WMI first and turns
 * to a PowerShell script when the storage rows fail. Both sources become StorageVolume entries and
 * pass through build_restore_storage, so the same checks apply to them. Drive letters are joined
 * on afterwards through volume_key, and that step may replace the system maximum the script
 * reported. Errors in the volume or snapshot rows are recorded in the result, while errors in the
 * storage data end the query.
 */
#include "protection/restore_storage.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "base/panic.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/console.h"

namespace od::protection {
namespace {

namespace wq = wmi_queries;

// A row's MaxSpace of this value means no limit; build_restore_storage also uses it as the ceiling
// for its sums.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// Bytes outside A to Z stay as they are and the length is kept, so an offset found in a lowered
// copy also fits the original text; parse_volume_device_id depends on that.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_ws(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string parse_volume_device_id(std::string_view text) {
    const auto at = lowered(text).find(".deviceid=");
    if (at == std::string::npos) return std::string(text);
    const std::string_view rest = trim_ws(text.substr(at + 10));
    // Two characters are the minimum, so that a lone quote does not count as both the opening and
    // the closing one.
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::string(text);
    std::string inner(rest.substr(1, rest.size() - 2));
    std::string unescaped;
    // Doubled backslashes are undone from the left, skipping the second of a pair so that it is
    // not read again: four become two, not one.
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '\\') {
            unescaped.push_back('\\');
            ++i;
        } else {
            unescaped.push_back(inner[i]);
        }
    }
    std::string result;
    // Escaped quotes need a pass of their own over the first result; a backslash before any other
    // character stays.
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        if (unescaped[i] == '\\' && i + 1 < unescaped.size() && unescaped[i + 1] == '"') {
            result.push_back('"');
            ++i;
        } else {
            result.push_back(unescaped[i]);
        }
    }
    return result;
}

std::string volume_key(std::string_view text) {
    std::string id = parse_volume_device_id(text);
    while (!id.empty() && id.back() == '\\') id.pop_back();
    return lowered(id);
}

StorageVolume shadow_storage_row_to_volume(const wq::RawShadowStorage& row) {
    StorageVolume v;
    v.volume = parse_volume_device_id(row.Volume);
    v.storage_volume = parse_volume_device_id(row.DiffVolume);
    v.used_bytes = row.UsedSpace;
    v.allocated_bytes = row.AllocatedSpace;
    // The no-limit value sets a flag instead of maximum_bytes, where it would look like a real
    // byte count.
    if (row.MaxSpace == kUnlimited) {
        v.unlimited = true;
    } else {
        v.maximum_bytes = row.MaxSpace;
    }
    return v;
}

// One bad entry rejects the whole list, so a caller does not receive partial totals. An empty list
// is accepted.
std::expected<RestoreStorage, std::string> build_restore_storage(std::vector<StorageVolume> volumes,
                                                                 std::string source) {
    // Maps a pair of volume keys to an index in kept; an index stays right when the vector grows,
    // where a pointer could dangle.
    std::map<std::pair<std::string, std::string>, std::size_t> seen;
    std::vector<StorageVolume> kept;
    for (auto& v : volumes) {
        // Used must fit in allocated, and allocated in the maximum if there is one: 5 used and 8
        // allocated pass with a maximum of 8 or 10 and fail with 7.
        if (trim_ws(v.volume).empty() || trim_ws(v.storage_volume).empty() || v.used_bytes > v.allocated_bytes ||
            (v.maximum_bytes && *v.maximum_bytes < v.allocated_bytes)) {
            return std::unexpected(std::string("Invalid shared VSS storage association"));
        }
        auto key = std::make_pair(volume_key(v.volume), volume_key(v.storage_volume));
        // A repeated pair with equal numbers is dropped, or its bytes would be summed twice.
        // Different numbers for one pair leave no way to tell which is right, so they are an
        // error.
        if (auto found = seen.find(key); found != seen.end()) {
            const auto& k = kept[found->second];
            if (k.used_bytes == v.used_bytes && k.allocated_bytes == v.allocated_bytes &&
                k.maximum_bytes == v.maximum_bytes) {
                continue;
            }
            return std::unexpected(std::string("Conflicting shared VSS storage associations"));
        }
        // This has to come before push_back: kept.size() is then still the index the new entry
        // will get.
        seen.emplace(std::move(key), kept.size());
        kept.push_back(std::move(v));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const StorageVolume& a, const StorageVolume& b) {
        if (a.volume != b.volume) return a.volume < b.volume;
        return a.storage_volume < b.storage_volume;
    });
    RestoreStorage storage;
    for (const auto& v : kept) {
        // The room left is compared before the addition, since an unsigned sum would wrap to a
        // small number without notice.
        if (v.used_bytes > kUnlimited - storage.used_bytes) {
            return std::unexpected(std::string("VSS used byte count overflow"));
        }
        storage.used_bytes += v.used_bytes;
        if (v.allocated_bytes > kUnlimited - storage.allocated_bytes) {
            return std::unexpected(std::string("VSS allocated byte count overflow"));
        }
        storage.allocated_bytes += v.allocated_bytes;
    }
    storage.volumes = std::move(kept);
    storage.source = std::move(source);
    return storage;
}

// Expects the volumes to be filled already. A volume with no matching row gets no letter, and with
// no entry on the system drive the system maximum keeps the value it had before the call.
void assign_drive_letters(RestoreStorage& storage, const std::vector<wq::RawVolume>& rows,
                          std::string_view system_drive) {
    auto letter_of = [&rows](std::string_view reference) -> std::optional<std::string> {
        const std::string key = volume_key(reference);
        for (const auto& row : rows) {
            if (volume_key(row.DeviceID) == key) return row.DriveLetter;
        }
        return std::nullopt;
    };
    for (auto& v : storage.volumes) {
        v.drive_letter = letter_of(v.volume);
        v.storage_drive_letter = letter_of(v.storage_volume);
        // -1 stands for no limit. A maximum beyond the signed 64-bit range is cleared, because a
        // cast would make it negative and get_restore_max_storage_gb would then report that no
        // fixed limit exists.
        if (v.drive_letter && equal_ascii_ci(*v.drive_letter, system_drive)) {
            if (v.unlimited) {
                storage.system_maximum_bytes = -1;
            } else if (v.maximum_bytes &&
                       *v.maximum_bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                storage.system_maximum_bytes = static_cast<std::int64_t>(*v.maximum_bytes);
            } else {
                storage.system_maximum_bytes.reset();
            }
        }
    }
}

std::string_view vss_storage_script() {
    // The included file supplies the string literal at compile time, and the include directive
    // needs a line of its own. Static storage keeps the returned view valid after the call.
    static constexpr std::string_view kScript =
#include "protection/vss_storage_script.ps1.inc"
        ;
    return kScript;
}

std::expected<ComStorage, std::string> parse_com_storage(std::string_view output) {
    ComResponse response;
    if (auto error = read_com_response(output, response)) {
        return std::unexpected("Invalid VSS COM storage response: " + *error);
    }
    if (response.system_maximum_bytes && *response.system_maximum_bytes < -1) {
        return std::unexpected(std::string("Invalid system VSS maximum byte count"));
    }
    ComStorage storage;
    storage.system_maximum_bytes = response.system_maximum_bytes;
    for (auto& area : response.volumes) {
        StorageVolume v;
        v.volume = std::move(area.volume);
        v.storage_volume = std::move(area.storage_volume);
        v.used_bytes = area.used_bytes;
        v.allocated_bytes = area.allocated_bytes;
        // In the reply -1 means no limit and 0 or more is a byte count; a lower value rejects the
        // whole reply. How the sizes relate to each other is checked later, in
        // build_restore_storage.
        if (area.maximum_bytes == -1) {
            v.unlimited = true;
        } else if (area.maximum_bytes >= 0) {
            v.maximum_bytes = static_cast<std::uint64_t>(area.maximum_bytes);
        } else {
            return std::unexpected(std::string("Invalid VSS maximum byte count"));
        }
        storage.volumes.push_back(std::move(v));
    }
    return storage;
}

std::expected<RestoreStorage, std::string> read_shadow_storage(const ProtectionContext& context) {
    auto client = context.wmi();
    auto rows = wq::shadow_storage_rows(*client);
    // An error at this level ends the query without trying the script; the fallback below is for
    // the case where just the storage rows failed.
    if (!rows) {
        const auto& error = rows.error();
        if (error.stage == wq::QueryStage::init_com) return std::unexpected("VSS COM: " + error.text);
        return std::unexpected("VSS WMI: " + error.text);
    }
    RestoreStorage storage;
    if (rows->storage) {
        std::vector<StorageVolume> volumes;
        for (const auto& row : *rows->storage) volumes.push_back(shadow_storage_row_to_volume(row));
        auto built = build_restore_storage(std::move(volumes), "wmi");
        if (!built) return std::unexpected(built.error());
        storage = std::move(*built);
    } else {
        // The WMI error is kept even when the script succeeds, so the result shows why its source
        // is "vss_com". If the script fails to run, the message carries both errors.
        const std::string wmi_error = rows->storage.error();
        auto output = run_protection_script(*context.processes, vss_storage_script());
        if (!output) {
            return std::unexpected("Win32_ShadowStorage: " + wmi_error + "; VSS fallback: " + output.error());
        }
        auto parsed = parse_com_storage(*output);
        if (!parsed) return std::unexpected(parsed.error());
        auto built = build_restore_storage(std::move(parsed->volumes), "vss_com");
        if (!built) return std::unexpected(built.error());
        storage = std::move(*built);
        // Set before the drive letters are assigned: an entry on the system drive then overrides
        // this value, and otherwise the script's figure remains.
        storage.system_maximum_bytes = parsed->system_maximum_bytes;
        storage.wmi_storage_error = wmi_error;
    }
    // Missing drive letters or snapshots do not void the storage figures, so from here on errors
    // are stored beside the data.
    if (rows->volumes) {
        assign_drive_letters(storage, *rows->volumes, context.environment->get("SystemDrive").value_or(""));
    } else {
        storage.volume_metadata_error = rows->volumes.error();
    }
    if (rows->copies) {
        for (auto& copy : *rows->copies) {
            storage.snapshots.push_back(StorageSnapshot{std::move(copy.ID), std::move(copy.VolumeName),
                                                        std::move(copy.InstallDate), copy.State});
        }
    } else {
        storage.snapshot_error = rows->copies.error();
    }
    return storage;
}

std::expected<RestoreStorage, std::string> query_vss_storage(const ProtectionContext& context) {
    // Capturing the context by reference works because join waits for the worker before this
    // function returns.
    auto worker = od::spawn([&context] { return read_shadow_storage(context); });
    if (!worker) od::panic_message("VSS inventory thread could not start: " + worker.error());
    auto result = worker->join();
    if (!result) return std::unexpected(std::string("VSS inventory query failed"));
    return std::move(*result);
}

std::expected<std::uint32_t, std::string> get_restore_max_storage_gb(const ProtectionContext& context) {
    auto storage = query_vss_storage(context);
    if (!storage) return std::unexpected(storage.error());
    if (!storage->system_maximum_bytes) {
        return std::unexpected(std::string("No VSS storage association exists for the Windows system volume"));
    }
    if (*storage->system_maximum_bytes < 0) {
        return std::unexpected(std::string("System volume VSS storage currently has no fixed limit"));
    }
    // Rounds down: 11274289152 bytes, or 10.5 GB, gives 10, and anything under one full GB gives
    // 0. Negative values have already been turned away, so the unsigned cast keeps the number.
    const auto gb = static_cast<std::uint64_t>(*storage->system_maximum_bytes) / 1073741824u;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(gb, std::numeric_limits<std::uint32_t>::max()));
}

std::expected<void, std::string> set_restore_max_storage(const ProtectionContext& context, std::uint32_t gb) {
    if (gb < 1 || gb > 1024) return std::unexpected(std::string("Storage limit must be between 1 and 1024 GB"));
    auto drive = context.environment->get("SystemDrive");
    if (!drive) return std::unexpected(std::string("environment variable not found"));
    // The drive becomes part of the tool's arguments, so it must be exactly one ASCII letter and a
    // colon; "C:\" is refused.
    const bool letter = drive->size() == 2 && (*drive)[1] == ':' &&
                        (((*drive)[0] >= 'a' && (*drive)[0] <= 'z') || ((*drive)[0] >= 'A' && (*drive)[0] <= 'Z'));
    if (!letter) return std::unexpected(std::string("Invalid Windows system drive"));
    // /for and /on name the same drive, so this addresses the association whose storage lies on
    // the system drive itself.
    platform::ProcessRequest request = tool_request(
        "vssadmin.exe",
        {"resize", "shadowstorage", "/for=" + *drive, "/on=" + *drive, "/maxsize=" + std::to_string(gb) + "GB"});
    auto run = platform::run_decoded(*context.processes, request, platform::Decoding::oem);
    if (!run) return std::unexpected(run.error().message);
    if (run->exit_code != 0) return std::unexpected("Cannot resize shared storage: " + run->out + " " + run->err);
    return {};
}

}  // namespace od::protection
