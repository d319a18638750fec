#include "protection/restore_point_size.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/civil_date.h"

namespace od::protection {
namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int digits_value(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int y, int m) {
    static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::optional<std::int64_t> parse_wmi_datetime(std::string_view text) {
    if (text.size() < 25) return std::nullopt;
    text = text.substr(0, 25);
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return std::nullopt;
    }
    if (!all_digits(text.substr(0, 14)) || text[14] != '.') return std::nullopt;
    std::string_view micros = text.substr(15, 6);
    if (micros[0] == '+') micros.remove_prefix(1);
    if (!all_digits(micros)) return std::nullopt;
    const int year = digits_value(text.substr(0, 4));
    const int month = digits_value(text.substr(4, 2));
    const int day = digits_value(text.substr(6, 2));
    const int hour = digits_value(text.substr(8, 2));
    const int minute = digits_value(text.substr(10, 2));
    const int second = digits_value(text.substr(12, 2));
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month)) {
        return std::nullopt;
    }
    if (hour >= 24 || minute >= 60 || second >= 60) return std::nullopt;
    const char sign = text[21];
    if (sign != '+' && sign != '-') return std::nullopt;
    std::string_view offset_text = text.substr(22, 3);
    int offset = 0;
    if (offset_text[0] == '+' || offset_text[0] == '-') {
        if (!all_digits(offset_text.substr(1))) return std::nullopt;
        offset = digits_value(offset_text.substr(1));
        if (offset_text[0] == '-') offset = -offset;
    } else {
        if (!all_digits(offset_text)) return std::nullopt;
        offset = digits_value(offset_text);
    }
    std::int64_t ms = base::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400000 +
                      (static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second) * 1000 +
                      digits_value(micros) / 1000;
    if (sign == '+') {
        ms -= static_cast<std::int64_t>(offset) * 60000;
    } else {
        ms += static_cast<std::int64_t>(offset) * 60000;
    }
    return ms;
}

bool is_storage_file(std::string_view name, std::int64_t end_of_file) {
    static constexpr std::string_view kSuffix = "{3808876b-c176-4e48-b7ae-04046e6cc752}";
    if (end_of_file <= 0 || name.size() != 76) return false;
    std::string lowered(name);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered.front() == '{' && lowered[37] == '}' && lowered.ends_with(kSuffix);
}

std::expected<std::vector<StorageFile>, std::string> measure_restore_storage(platform::VolumeStorage& storage,
                                                                             std::string_view drive) {
    while (drive.ends_with('\\')) drive.remove_suffix(1);
    if (drive.size() != 2 || drive[1] != ':') return std::unexpected(std::string("Invalid system drive"));
    auto listing = storage.open_system_volume_information(drive);
    if (!listing) return std::unexpected(std::move(listing.error()));
    std::vector<std::uint8_t> buffer(platform::kDirectoryBufferBytes);
    std::vector<StorageFile> files;
    for (int calls = 0;; ++calls) {
        if (calls + 1 > kMaxListingCalls) {
            return std::unexpected(std::string("System Volume Information listing did not end"));
        }
        auto read = (*listing)->read(buffer, calls == 0);
        if (!read) {
            if (read.error() == platform::kErrorNoMoreFiles) break;
            return std::unexpected("Directory read failed (" + std::to_string(read.error()) + ")");
        }
        for (const auto& entry : platform::walk_directory_buffer(buffer)) {
            if (!is_storage_file(entry.name, entry.end_of_file)) continue;
            files.push_back(StorageFile{entry.creation_time / 10000 - 11644473600000,
                                        static_cast<std::uint64_t>(entry.end_of_file)});
        }
    }
    return files;
}

StorageMatch match_storage_files(std::vector<RestorePointTime> points, std::vector<StorageFile> files) {
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.time_ms < b.time_ms; });
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.created_ms < b.created_ms; });
    StorageMatch match;
    std::vector<bool> used(files.size(), false);
    std::size_t j = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const auto& p = points[k];
        while (j < files.size() && files[j].created_ms < p.time_ms - kWindowBeforePointMs) ++j;
        std::int64_t end = p.time_ms + kWindowAfterPointMs;
        if (k + 1 < points.size()) end = std::min(end, points[k + 1].time_ms);
        if (j < files.size() && files[j].created_ms <= end) {
            match.sizes[p.sequence_number] = files[j].size_bytes;
            used[j] = true;
            ++j;
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!used[i]) match.unmatched.push_back(files[i]);
    }
    return match;
}

std::vector<StorageFile> unmatched_storage_files(const std::vector<RestorePointTime>& points,
                                                 const std::vector<StorageFile>& files) {
    auto unmatched = match_storage_files(points, files).unmatched;
    std::stable_sort(unmatched.begin(), unmatched.end(),
                     [](const auto& a, const auto& b) { return a.created_ms > b.created_ms; });
    return unmatched;
}

bool is_braced_guid(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

std::vector<std::optional<std::string>> attribute_shadow_ids(const std::vector<std::int64_t>& point_times,
                                                             const std::vector<StorageFile>& files,
                                                             const std::vector<ShadowTime>& shadows) {
    std::vector<ShadowTime> candidates;
    for (const auto& s : shadows) {
        if (!is_braced_guid(s.id)) continue;
        const bool in_window = std::any_of(point_times.begin(), point_times.end(), [&](std::int64_t t) {
            return s.time_ms >= t - kWindowBeforePointMs && s.time_ms <= t + kWindowAfterPointMs;
        });
        if (!in_window) candidates.push_back(s);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.time_ms < b.time_ms; });
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].created_ms < files[b].created_ms; });
    std::vector<bool> used(candidates.size(), false);
    std::vector<std::optional<std::string>> ids(files.size());
    for (std::size_t index : order) {
        const std::int64_t created = files[index].created_ms;
        std::optional<std::size_t> choice;
        std::int64_t best = 0;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            if (used[c]) continue;
            const std::int64_t distance =
                candidates[c].time_ms > created ? candidates[c].time_ms - created : created - candidates[c].time_ms;
            if (distance > kShadowDistanceMs) continue;
            if (!choice || distance < best) {
                choice = c;
                best = distance;
            }
        }
        if (choice) {
            used[*choice] = true;
            ids[index] = candidates[*choice].id;
        }
    }
    return ids;
}

}  // namespace od::protection
