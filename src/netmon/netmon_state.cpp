#include "netmon/netmon_state.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/civil_date.h"
#include "base/text.h"
#include "platform/files.h"

namespace od::netmon {
namespace {

// The object form, which alone may carry the older `blocked` list.
struct PersistedObject {
    PolicyMap policies;
    DevicePolicy device;
    bool exclude_lan = true;
    UsageMap usage;
    bool paused = false;
    std::vector<std::string> blocked;
};

constexpr auto describe(json::tag<PersistedObject>) {
    using json::field;
    return json::record<PersistedObject>("Persisted", field("policies", &PersistedObject::policies).with_default(),
                                         field("device", &PersistedObject::device).with_default(),
                                         field("exclude_lan", &PersistedObject::exclude_lan).with_default(),
                                         field("usage", &PersistedObject::usage).with_default(),
                                         field("paused", &PersistedObject::paused).with_default(),
                                         field("blocked", &PersistedObject::blocked).with_default());
}

bool is_separator(char c) {
    // Linux image paths use "/": there both separators cut a name.
    return c == '\\' || (platform::kSystemPathStyle == platform::PathStyle::posix && c == '/');
}

// The stored file lies in the user's own folder, where any program of the user can put a link,
// a pipe or a huge file in its place: a year of 300 programs' history is about 3.6 MB, so 64 MiB
// is no real limit for the file the monitor writes.
constexpr std::size_t kStateFileCap = 64u << 20;

}  // namespace

// ---- Stored form ------------------------------------------------------------------------------

std::expected<Persisted, std::string> parse_persisted(std::string_view bytes) {
    const auto first = bytes.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && bytes[first] == '[') return json::from_text<Persisted>(bytes);
    auto read = json::from_text<PersistedObject>(bytes);
    if (!read) return std::unexpected(read.error());
    Persisted out{std::move(read->policies), read->device, read->exclude_lan, {}, read->paused};
    for (const std::string& path : read->blocked) {
        out.policies[text::to_lower(path)].blocked = true;
    }
    // Keys that differ only in case are one application: their days add up.
    for (auto& [key, days] : read->usage) {
        DayUsage& target = out.usage[text::to_lower(key)];
        for (const auto& [day, pair] : days) {
            UsagePair& slot = target[day];
            slot.first = saturating_add(slot.first, pair.first);
            slot.second = saturating_add(slot.second, pair.second);
        }
    }
    return out;
}

namespace {

bool plain_text(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
}

// One `"day":[recv,send]` member, built whole and appended once in the usual case of a short
// day text with nothing to escape.
void append_bucket(std::string& out, std::string_view day, const UsagePair& pair, bool first) {
    char buffer[96];
    // The longest such member: the comma, the day in quotes, ":[", two numbers of 20 digits at
    // most with the comma between them, and "]".
    static_assert(sizeof buffer >= 1 + (40 + 2) + 2 + (20 + 1 + 20) + 1);
    if (day.size() <= 40 && plain_text(day)) {
        char* p = buffer;
        if (!first) *p++ = ',';
        *p++ = '"';
        std::memcpy(p, day.data(), day.size());
        p += day.size();
        *p++ = '"';
        *p++ = ':';
        *p++ = '[';
        p = std::to_chars(p, buffer + sizeof buffer, pair.first).ptr;
        // GCC takes to_chars' failure, which ends at the end of the buffer, into this write; the
        // size above is why it cannot fail.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
        *p++ = ',';
#pragma GCC diagnostic pop
        p = std::to_chars(p, buffer + sizeof buffer, pair.second).ptr;
        *p++ = ']';
        out.append(buffer, static_cast<std::size_t>(p - buffer));
        return;
    }
    if (!first) out += ',';
    json::write_string(out, day);
    out += ":[";
    json::write_u64(out, pair.first);
    out += ',';
    json::write_u64(out, pair.second);
    out += ']';
}

}  // namespace

UsagePair& day_bucket(DayList& days, std::string_view day) {
    for (auto it = days.rbegin(); it != days.rend(); ++it) {
        if (it->first == day) return it->second;
        if (it->first < day) return days.emplace(it.base(), std::string(day), UsagePair{0, 0})->second;
    }
    return days.emplace(days.begin(), std::string(day), UsagePair{0, 0})->second;
}

const UsagePair* find_day(const DayList& days, std::string_view day) {
    for (auto it = days.rbegin(); it != days.rend(); ++it) {
        if (it->first == day) return &it->second;
        if (it->first < day) return nullptr;
    }
    return nullptr;
}

History history_from(UsageMap&& usage) {
    History out;
    out.reserve(usage.size());
    for (auto& [key, days] : usage) {
        DayList list(std::make_move_iterator(days.begin()), std::make_move_iterator(days.end()));
        std::ranges::sort(list, {}, &DayList::value_type::first);
        out.emplace(key, std::move(list));
    }
    return out;
}

void fill_stored_copy(StoredCopy& copy, const PolicyMap& policies, const DevicePolicy& device, bool exclude_lan,
                      const History& usage) {
    copy.policies.assign(policies.begin(), policies.end());
    copy.device = device;
    copy.exclude_lan = exclude_lan;
    copy.apps.clear();
    copy.buckets.clear();
    copy.day_text.clear();
    std::size_t buckets = 0;
    for (const auto& [key, days] : usage) buckets += days.size();
    copy.apps.reserve(usage.size());
    copy.buckets.reserve(buckets);
    copy.day_text.reserve(buckets * 10);
    for (const auto& [key, days] : usage) {
        copy.apps.push_back(StoredCopy::App{key, copy.buckets.size(), days.size()});
        for (const auto& [day, pair] : days) {
            copy.buckets.push_back(StoredCopy::Bucket{copy.day_text.size(), day.size(), pair});
            copy.day_text += day;
        }
    }
}

// Written in the maps' own order: sorting a year of history on every save would cost more than
// writing it.
void write_stored_copy(const StoredCopy& copy, bool paused, std::string& out) {
    out.clear();
    out.reserve(128 + 40 * copy.buckets.size() + 200 * copy.policies.size() + 64 * copy.apps.size());
    json::Writer w(out);
    w.begin_object();
    w.key("policies");
    w.begin_object();
    for (const auto& [key, policy] : copy.policies) {
        w.key(key);
        json::write(w, policy);
    }
    w.end_object();
    w.key("device");
    json::write(w, copy.device);
    w.key("exclude_lan");
    w.value(copy.exclude_lan);
    w.key("usage");
    // A year of history is most of the file: its buckets go straight to the text.
    w.raw("{");
    bool first_app = true;
    for (const StoredCopy::App& app : copy.apps) {
        if (!first_app) out += ',';
        first_app = false;
        json::write_string(out, app.key);
        out += ":{";
        for (std::size_t i = 0; i < app.count; ++i) {
            const StoredCopy::Bucket& b = copy.buckets[app.first + i];
            append_bucket(out, std::string_view(copy.day_text).substr(b.offset, b.length), b.pair, i == 0);
        }
        out += '}';
    }
    out += '}';
    w.key("paused");
    w.value(paused);
    w.end_object();
}

// ---- Keys ------------------------------------------------------------------------------------

std::string application_key(std::string_view image_path) { return text::to_lower(image_path); }

std::string file_name_of(std::string_view key) {
    for (std::size_t i = key.size(); i > 0; --i) {
        if (is_separator(key[i - 1])) return std::string(key.substr(i));
    }
    return std::string(key);
}

bool is_folder_key(std::string_view key) { return !key.empty() && is_separator(key.back()); }

std::string instance_identity(std::uint32_t pid, std::uint64_t created) {
    return std::to_string(pid) + ":" + std::to_string(created);
}

// ---- Dates -----------------------------------------------------------------------------------

namespace {

CivilDate date_of_time_t(std::time_t t) {
    std::tm local{};
    base::local_calendar(t, local);
    return CivilDate{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                     static_cast<unsigned>(local.tm_mday)};
}

}  // namespace

CivilDate local_date(std::chrono::system_clock::time_point when) {
    return date_of_time_t(std::chrono::system_clock::to_time_t(when));
}

CivilDate local_date_of_filetime(std::uint64_t filetime) {
    const long long seconds =
        static_cast<long long>(filetime / 10'000'000ULL) - static_cast<long long>(platform::kFiletimeUnixOffsetSeconds);
    return date_of_time_t(static_cast<std::time_t>(seconds));
}

CivilDate add_days(CivilDate date, long long days) {
    using namespace std::chrono;
    const sys_days base = year_month_day{year{date.year}, month{date.month}, day{date.day}};
    const year_month_day moved{base + std::chrono::days{days}};
    return CivilDate{static_cast<int>(moved.year()), static_cast<unsigned>(moved.month()),
                     static_cast<unsigned>(moved.day())};
}

std::string day_key(CivilDate date) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", date.year, date.month, date.day);
    return text;
}

// ---- The state -------------------------------------------------------------------------------

NetmonState::NetmonState(MonitorDeps d) : deps(std::move(d)), clock_origin(deps.clock->now()) {
    mode.value = "table";
    exclude_lan.value = true;
}

std::uint64_t NetmonState::now_ms() const {
    const auto elapsed = deps.clock->now() - clock_origin;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::optional<std::string> NetmonState::persistence_error() {
    std::lock_guard lock(persistence_error_slot.mutex);
    return persistence_error_slot.value;
}

std::optional<std::filesystem::path> NetmonState::state_file() {
    std::lock_guard lock(state_file_path.mutex);
    return state_file_path.value;
}

std::expected<void, std::string> NetmonState::load(commands::AppHandle& app) {
    std::lock_guard persistence(persistence_lock);
    if (state_file()) return {};

    const auto finish = [this](std::expected<void, std::string> result) {
        std::lock_guard lock(persistence_error_slot.mutex);
        persistence_error_slot.value = result ? std::nullopt : std::optional<std::string>(result.error());
        return result;
    };

    auto folder = app.app_data_dir();
    if (!folder) return finish(std::unexpected(folder.error()));
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return finish(std::unexpected(platform::os_error_from(ec).text()));
    const std::filesystem::path file = *folder / std::string(kStateFileName);

    auto bytes = platform::read_file_capped(file, kStateFileCap);
    if (!bytes && !bytes.error().not_found()) return finish(std::unexpected(bytes.error().text()));
    if (bytes) {
        auto stored = parse_persisted(*bytes);
        if (!stored) return finish(std::unexpected("Cannot read network history: " + stored.error()));
        {
            std::lock_guard lock(policies.mutex);
            policies.value = std::move(stored->policies);
        }
        {
            std::lock_guard lock(device.mutex);
            device.value = stored->device;
        }
        {
            std::lock_guard lock(exclude_lan.mutex);
            exclude_lan.value = stored->exclude_lan;
        }
        History loaded = history_from(std::move(stored->usage));
        {
            std::lock_guard lock(usage.mutex);
            usage.value.swap(loaded);
        }
        paused.store(stored->paused);
    }
    {
        std::lock_guard lock(state_file_path.mutex);
        state_file_path.value = file;
    }
    // Saves killed between writing and renaming leave their temporary files; no save runs while
    // this lock is held.
    platform::remove_atomic_write_leftovers(file);
    return finish({});
}

StoredCopy NetmonState::copy_stored() {
    StoredCopy copy;
    copy_stored(copy);
    return copy;
}

void NetmonState::copy_stored(StoredCopy& into) {
    std::lock_guard p(policies.mutex);
    std::lock_guard d(device.mutex);
    std::lock_guard e(exclude_lan.mutex);
    std::lock_guard u(usage.mutex);
    fill_stored_copy(into, policies.value, device.value, exclude_lan.value, usage.value);
}

void NetmonState::save() {
    std::lock_guard persistence(persistence_lock);
    std::optional<std::filesystem::path> file = state_file();
    if (!file) return;

    // Flat copies under the locks, so the capture threads wait only for the copy; the writing
    // and the file work happen after they are released.
    copy_stored(save_copy);
    write_stored_copy(save_copy, paused.load(), save_text);
    const std::string& bytes = save_text;
    // The replacement is flushed, folder included, so a crash leaves the old or the new file.
    auto written = platform::write_file_atomic(*file, bytes);
    std::lock_guard lock(persistence_error_slot.mutex);
    if (written) {
        persistence_error_slot.value.reset();
    } else {
        persistence_error_slot.value = "Cannot save network history: " + written.error().text();
    }
}

NetmonState& system_netmon() {
    static NetmonState state(MonitorDeps{platform::default_process_identity_source(), platform::default_socket_tables(),
                                         platform::default_clock()});
    return state;
}

}  // namespace od::netmon
