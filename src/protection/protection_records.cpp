#include "protection/protection_records.h"

#include <algorithm>

#include "base/text.h"
#include "records/record.h"

namespace od::protection {

constexpr auto describe(json::tag<RestorePoint>) {
    using json::field;
    using R = RestorePoint;
    return json::record<R>("RestorePoint", field("sequence_number", &R::sequence_number), field("name", &R::name),
                           field("date", &R::date), field("restore_type", &R::restore_type),
                           field("restore_point_type", &R::restore_point_type), field("event_type", &R::event_type),
                           field("size", &R::size), field("size_bytes", &R::size_bytes));
}

constexpr auto describe(json::tag<ShadowCopy>) {
    using json::field;
    using R = ShadowCopy;
    return json::record<R>("ShadowCopy", field("created_at_ms", &R::created_at_ms), field("size_bytes", &R::size_bytes),
                           field("shadow_id", &R::shadow_id));
}

constexpr auto describe(json::tag<WindowsBackupVersion>) {
    using json::field;
    using R = WindowsBackupVersion;
    return json::record<R>("WindowsBackupVersion", field("version", &R::version), field("date", &R::date),
                           field("size", &R::size), field("location", &R::location), field("items", &R::items));
}

constexpr auto describe(json::tag<LocalBackup>) {
    using json::field;
    using R = LocalBackup;
    return json::record<R>("LocalBackup", field("id", &R::id), field("created", &R::created),
                           field("size_bytes", &R::size_bytes), field("registry_files", &R::registry_files));
}

constexpr auto describe(json::tag<StorageVolume>) {
    using json::field;
    using R = StorageVolume;
    return json::record<R>("StorageVolume", field("volume", &R::volume), field("storage_volume", &R::storage_volume),
                           field("drive_letter", &R::drive_letter),
                           field("storage_drive_letter", &R::storage_drive_letter), field("used_bytes", &R::used_bytes),
                           field("allocated_bytes", &R::allocated_bytes), field("maximum_bytes", &R::maximum_bytes),
                           field("unlimited", &R::unlimited));
}

constexpr auto describe(json::tag<StorageSnapshot>) {
    using json::field;
    using R = StorageSnapshot;
    return json::record<R>("StorageSnapshot", field("id", &R::id), field("volume", &R::volume),
                           field("created_at", &R::created_at), field("state", &R::state));
}

constexpr auto describe(json::tag<RestoreStorage>) {
    using json::field;
    using R = RestoreStorage;
    return json::record<R>("RestoreStorage", field("used_bytes", &R::used_bytes),
                           field("allocated_bytes", &R::allocated_bytes),
                           field("system_maximum_bytes", &R::system_maximum_bytes), field("volumes", &R::volumes),
                           field("source", &R::source), field("wmi_storage_error", &R::wmi_storage_error),
                           field("volume_metadata_error", &R::volume_metadata_error), field("snapshots", &R::snapshots),
                           field("snapshot_error", &R::snapshot_error));
}

constexpr auto describe(json::tag<ComArea>) {
    using json::field;
    using R = ComArea;
    return json::record<R>("ComArea", field("volume", &R::volume), field("storage_volume", &R::storage_volume),
                           field("used_bytes", &R::used_bytes), field("allocated_bytes", &R::allocated_bytes),
                           field("maximum_bytes", &R::maximum_bytes));
}

constexpr auto describe(json::tag<ComResponse>) {
    using json::field;
    using R = ComResponse;
    return json::record<R>("ComResponse", field("volumes", &R::volumes),
                           field("system_maximum_bytes", &R::system_maximum_bytes).with_default());
}

std::string to_json(const std::vector<RestorePoint>& points) { return json::to_json(points); }
std::string to_json(const std::vector<ShadowCopy>& copies) { return json::to_json(copies); }
std::string to_json(const std::vector<WindowsBackupVersion>& versions) { return json::to_json(versions); }
std::string to_json(const std::vector<LocalBackup>& backups) { return json::to_json(backups); }
std::string to_json(const RestoreStorage& storage) { return json::to_json(storage); }

std::optional<std::string> read_com_area(std::string_view text, ComArea& out) {
    auto read = json::from_text<ComArea>(text);
    if (!read) return read.error();
    out = std::move(*read);
    return std::nullopt;
}

std::optional<std::string> read_com_response(std::string_view text, ComResponse& out) {
    auto read = json::from_text<ComResponse>(text);
    if (!read) return read.error();
    out = std::move(*read);
    return std::nullopt;
}

std::string map_backup_name_chars(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + len > text.size()) len = text.size() - i;
        const std::string_view piece = text.substr(i, len);
        i += len;
        if (len == 2) {
            const unsigned cp =
                ((static_cast<unsigned char>(piece[0]) & 0x1Fu) << 6) | (static_cast<unsigned char>(piece[1]) & 0x3Fu);
            if (cp >= 0x300 && cp <= 0x36F) continue;
            switch (cp) {
                case 0xE0:
                case 0xE1:
                case 0xE4: out.push_back('a'); continue;
                case 0xE8:
                case 0xE9:
                case 0xEB: out.push_back('e'); continue;
                case 0xEC:
                case 0xED:
                case 0xEF: out.push_back('i'); continue;
                case 0xF2:
                case 0xF3:
                case 0xF6: out.push_back('o'); continue;
                case 0xF9:
                case 0xFA:
                case 0xFC: out.push_back('u'); continue;
                default: break;
            }
        }
        out.append(piece);
    }
    return out;
}

std::vector<std::uint32_t> collect_restore_sequence_numbers(const std::vector<RestorePoint>& points) {
    std::vector<std::uint32_t> numbers;
    numbers.reserve(points.size());
    for (const auto& p : points) numbers.push_back(p.sequence_number);
    return numbers;
}

bool any_sequence_in(const std::vector<RestorePoint>& points, const std::vector<std::uint32_t>& known) {
    for (const auto& p : points) {
        if (std::find(known.begin(), known.end(), p.sequence_number) == known.end()) return true;
    }
    return false;
}

bool has_manifest_file(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        const auto cut = path.find_last_of("\\/");
        const std::string_view name =
            cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
        if (name == "manifest.json") return true;
    }
    return false;
}

bool equal_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool any_shadow_id_matches(const std::vector<std::string>& ids, std::string_view id) {
    for (const auto& listed : ids) {
        if (equal_ascii_ci(listed, id)) return true;
    }
    return false;
}

}  // namespace od::protection
