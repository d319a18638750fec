/*
 * Turns CPU and disk exports in CSV form into per-entry start-up measurements and keeps them in
 * one JSON store. An import checks the request, joins both tables by process key, matches the
 * chosen rows against a fresh scan, sums them per start-up entry and only then saves, so a failure
 * in any earlier step leaves the old store untouched. Each import replaces the whole store;
 * nothing is merged. Saving and clearing must be given the same lock to exclude each other, while
 * the preview can be called alone and touches no file.
 */
#include "maintenance/startup_measurements.h"

#include <cmath>
#include <map>
#include <set>

#include "base/text.h"
#include "platform/process.h"

namespace od::maintenance {

namespace {

using Fail = std::unexpected<std::string>;

// Equal length and equal bytes once A-Z are mapped onto a-z; other characters keep their case,
// as the exported tables and the scan both write paths in the system's own spelling.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) { return text::equals_ascii_ignore_case(a, b); }

// Both slash kinds end a folder name. A path without any is returned whole, and one that ends in a
// slash gives an empty name.
std::string_view path_file_name(std::string_view path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<char> delimiter_byte(std::string_view text) {
    if (text == "tab") return '\t';
    if (text == ",") return ',';
    if (text == ";") return ';';
    return std::nullopt;
}

// ---- RFC 3339 -----------------------------------------------------------------------------------

struct Cursor {
    std::string_view s;
    std::size_t at = 0;
    // All or nothing: the position moves only when all n characters are digits, so a failed read
    // consumes nothing. Signs and spaces are refused. Callers ask for at most four digits, which
    // keeps the int far from overflow.
    std::optional<int> digits(std::size_t n) {
        if (at + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = s[at + i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        at += n;
        return v;
    }
    // Moves on only when the character matches, which lets callers try alternatives in a chain of
    // ||.
    bool take(char c) {
        if (at < s.size() && s[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool done() const { return at == s.size(); }
};

bool label_acceptable(std::string_view label) {
    if (label.size() > 200 || text::trim(label).empty()) return false;
    text::Utf8Decoder decoder(label);
    while (!decoder.done()) {
        const char32_t c = decoder.next();
        // Refuses the C0 controls, DEL and the C1 controls, so a label cannot hold a tab or a line
        // break.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

// The finite checks also turn away NaN. Since start < end, the length build_measurement multiplies
// by is above zero.
bool interval_acceptable(double start, double end) {
    return std::isfinite(start) && start >= 0 && std::isfinite(end) && end <= 3600 && start < end;
}

}  // namespace

// ---- Preview ----------------------------------------------------------------------------------

std::expected<CsvPreview, std::string> preview_startup_measurements(const CsvInput& csv) {
    const auto delimiter = delimiter_byte(csv.delimiter);
    if (!delimiter) return Fail("Unsupported CSV delimiter");
    // Exactly one character is let through, which makes taking element 0 below valid.
    if (csv.decimal_separator != "," && csv.decimal_separator != ".") return Fail("Unsupported decimal separator");
    const char separator = csv.decimal_separator[0];

    auto cpu = parse_measurement_csv(csv.cpu_csv, *delimiter, separator, CsvTable::cpu);
    if (!cpu) return Fail(cpu.error());
    auto disk = parse_measurement_csv(csv.disk_csv, *delimiter, separator, CsvTable::disk);
    if (!disk) return Fail(disk.error());

    // std::string orders by unsigned bytes, so pid 10 stands before pid 9.
    std::map<std::string, MeasuredProcess> joined;
    for (auto& row : cpu->rows) {
        // The key is copied first because the row that holds it is moved in the same call. Should
        // a key repeat, emplace keeps the row already there.
        std::string key = row.key;
        joined.emplace(std::move(key), std::move(row));
    }
    for (auto& row : disk->rows) {
        auto it = joined.find(row.key);
        if (it == joined.end()) {
            // A process found only in the disk table becomes a row of its own instead of being
            // dropped.
            std::string key = row.key;
            joined.emplace(std::move(key), std::move(row));
            continue;
        }
        MeasuredProcess& both = it->second;
        // Paths can only conflict when both tables give one; a single path is kept, whichever
        // table it came from. A real conflict ends the whole preview, since the same key would
        // then stand for two programs.
        if (both.image_path && row.image_path && !same_ignoring_ascii_case(*both.image_path, *row.image_path)) {
            return Fail("CPU and disk exports disagree about the process image path");
        }
        if (!both.image_path) both.image_path = std::move(row.image_path);
        both.disk_bytes = row.disk_bytes;
    }

    CsvPreview preview;
    preview.rows.reserve(joined.size());
    for (auto& [key, row] : joined) preview.rows.push_back(std::move(row));
    preview.skipped_rows = cpu->skipped + disk->skipped;
    return preview;
}

// ---- Measurement --------------------------------------------------------------------------------

std::expected<Measurement, std::string> build_measurement(const std::vector<MeasuredProcess>& rows,
                                                          const MeasurementFacts& facts) {
    // One row without a CPU figure makes the total unknown, because a sum over the remaining rows
    // would look complete while being too small. The disk total below follows the same rule.
    std::optional<double> cpu = 0.0;
    for (const auto& row : rows) {
        if (!row.cpu_ms) {
            cpu.reset();
            break;
        }
        *cpu += *row.cpu_ms;
    }
    // Allows 4096 ms of CPU time for each millisecond of the interval: 120 seconds permit
    // 491520000 ms.
    const double allowed = (facts.interval_end_seconds - facts.interval_start_seconds) * 1000 * 4096;
    // Finite figures can still add up to infinity, hence the check on the sum.
    if (cpu && (!std::isfinite(*cpu) || *cpu > allowed)) {
        return Fail("CPU total is not plausible for the supplied interval");
    }

    std::optional<std::uint64_t> disk = 0;
    // Only noted, not returned at once: if a later row lacks its figure the total becomes unknown
    // and the overflow no longer matters.
    bool overflow = false;
    for (const auto& row : rows) {
        if (!row.disk_bytes) {
            disk.reset();
            break;
        }
        // Compares against the room left, as the sum itself would already have wrapped. The
        // wrapped value is never used, because the check after the loop returns first.
        if (*disk > UINT64_MAX - *row.disk_bytes) overflow = true;
        *disk += *row.disk_bytes;
    }
    if (disk && overflow) return Fail("Disk byte total overflow");

    Measurement m;
    // One figure above its limit is enough for "high", even when the other is unknown. The lower
    // grades need both, since the missing one might have been high: 1200 ms without disk bytes is
    // "high", 500 ms without them is "unknown".
    if ((cpu && *cpu > 1000) || (disk && *disk > 3145728)) {
        m.impact = "high";
    } else if (cpu && disk) {
        // These bounds are inclusive, unlike those for "high": exactly 1000 ms is "medium", and so
        // is 300 ms; 299 ms with 307199 bytes is "low".
        m.impact = (*cpu >= 300 || *disk >= 307200) ? "medium" : "low";
    } else {
        m.impact = "unknown";
    }
    m.cpu_ms = cpu;
    m.disk_bytes = disk;
    m.recorded_at = facts.recorded_at;
    m.trace_label = facts.trace_label;
    m.interval_start_seconds = facts.interval_start_seconds;
    m.interval_end_seconds = facts.interval_end_seconds;
    m.source = std::string(kMeasurementSource);
    for (const auto& row : rows) m.processes.push_back(row.process);
    return m;
}

// ---- Store --------------------------------------------------------------------------------------

std::expected<std::filesystem::path, std::string> measurement_store_path(const platform::Environment& environment) {
    const auto local = environment.get("LOCALAPPDATA");
    // An empty or relative value would put the store into whatever folder is current.
    if (!local || local->empty() || !platform::path_from_utf8(*local).is_absolute()) {
        return Fail("Local app data is unavailable");
    }
    return platform::path_from_utf8(*local) / std::string(platform::kDataFolderName) /
           std::string(kMeasurementStoreFile);
}

std::string serialize_measurement_store(const MeasurementStore& store) {
    return json::to_json(store, json::Style::pretty);
}

std::expected<std::uint64_t, std::string> save_measurement_store(MeasurementStoreLock& lock,
                                                                 const platform::Environment& environment,
                                                                 const MeasurementStore& store) {
    // Done before the lock is taken, so the lock is held for the file work alone.
    const std::string text = serialize_measurement_store(store);
    auto guard = lock.lock();
    if (!guard) return Fail("Measurement storage is busy");
    const auto path = measurement_store_path(environment);
    if (!path) return Fail(path.error());

    // The folder is the user's and this program runs elevated: a junction on it, or a link or a
    // second name at the store or its temporary file, would take the write elsewhere.
    std::filesystem::path temp = *path;
    temp += ".tmp";
    // The store lies directly in the data folder, so two parents up is the local app data folder,
    // where the link check stops.
    const std::filesystem::path below = path->parent_path().parent_path();
    // Both names are checked before anything is created, because the temporary file is written
    // first and the store is then replaced by it.
    for (const auto& file : {temp, *path}) {
        if (auto checked = platform::check_plain_write_target(file, below); !checked) {
            return Fail("Could not save measurement report: " + checked.error().text());
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return Fail(platform::os_error_from(ec).text());

    // The full text goes to the temporary file before the store is touched, so a write that breaks
    // off midway leaves the old store readable.
    if (auto written = platform::write_file_flushed(temp, text); !written) return Fail(written.error().text());
    // A failed rename leaves the new text beside the untouched store; the next save overwrites it.
    if (auto moved = platform::replace_file(temp, *path); !moved) {
        return Fail("Could not save measurement report: " + moved.error().text());
    }
    // The result is the number of entries saved, not a byte count.
    return store.entries.size();
}

std::expected<void, std::string> clear_startup_measurements(MeasurementStoreLock& lock,
                                                            const platform::Environment& environment) {
    auto guard = lock.lock();
    if (!guard) return Fail("Measurement storage is busy");
    const auto path = measurement_store_path(environment);
    if (!path) return Fail(path.error());
    if (auto removed = platform::remove_file(*path); !removed) {
        // A missing file or a missing folder means there is nothing to clear, which counts as
        // success.
        const auto code = removed.error().code;
        if (code == platform::kErrorFileNotFound || code == platform::kErrorPathNotFound) return {};
        return Fail(removed.error().text());
    }
    return {};
}

// ---- Import -------------------------------------------------------------------------------------

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
    using namespace std::chrono;
    // Reads the fields strictly from left to right and returns seconds since 1970 in UTC, or
    // nothing at the first mismatch. The field widths are fixed, so "2024-1-5" fails at the month.
    // Ranges are checked only once the whole text has been read.
    Cursor c{text};
    const auto y = c.digits(4);
    if (!y || !c.take('-')) return std::nullopt;
    const auto mo = c.digits(2);
    if (!mo || !c.take('-')) return std::nullopt;
    const auto d = c.digits(2);
    if (!d) return std::nullopt;
    if (!(c.take('T') || c.take('t') || c.take(' '))) return std::nullopt;
    const auto h = c.digits(2);
    if (!h || !c.take(':')) return std::nullopt;
    const auto mi = c.digits(2);
    if (!mi || !c.take(':')) return std::nullopt;
    auto s = c.digits(2);
    if (!s) return std::nullopt;
    if (c.take('.')) {
        // A point needs at least one digit after it. The fraction is read and dropped, so 12.9
        // seconds count as 12.
        if (!c.digits(1)) return std::nullopt;
        while (c.digits(1)) {}
    }
    int offset_minutes = 0;
    // A zone is required: text that ends after the seconds is refused, since its moment would be
    // ambiguous.
    if (!(c.take('Z') || c.take('z'))) {
        int sign = 0;
        if (c.take('+')) {
            sign = 1;
        } else if (c.take('-')) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        const auto oh = c.digits(2);
        if (!oh || !c.take(':')) return std::nullopt;
        const auto om = c.digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset_minutes = sign * (*oh * 60 + *om);
    }
    // Anything left over, even a trailing space, makes the text invalid.
    if (!c.done()) return std::nullopt;

    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // Two digits can hold up to 99, so the ranges are enforced here; ok() also refuses days the
    // month does not have, such as 30 February.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    // A leap second has no number of its own in Unix time, so 23:59:60 becomes the same second as
    // 23:59:59.
    if (*s == 60) s = 59;
    const std::int64_t days = sys_days(date).time_since_epoch().count();
    // The offset is subtracted because local time runs ahead of UTC for a plus sign:
    // 1970-01-02T01:00:00+02:00 is 86400 + 3600 - 7200 = 82800.
    return days * 86400 + *h * 3600 + *mi * 60 + *s - static_cast<std::int64_t>(offset_minutes) * 60;
}

std::expected<std::uint64_t, std::string> import_startup_measurements(const MeasurementImportContext& context,
                                                                      const ImportRequest& request) {
    if (!request.confirmed_same_trace_and_window || !request.confirmed_process_identity_and_units) {
        return Fail("Confirm the trace, startup interval, image paths and metric units before importing");
    }
    const auto recorded = parse_rfc3339_seconds(request.recorded_at);
    if (!recorded) return Fail("Enter the trace recording date with a timezone");
    const std::int64_t now_seconds = std::chrono::floor<std::chrono::seconds>(context.now().time_since_epoch()).count();
    // 946684800 is the start of the year 2000 in UTC. The 300 seconds on top of now let a trace
    // pass whose clock ran up to five minutes ahead.
    if (*recorded < 946684800 || *recorded > now_seconds + 300) {
        return Fail("Trace date must be between year 2000 and now");
    }
    if (!label_acceptable(request.trace_label)) return Fail("Enter a trace label of 1 to 200 characters");
    if (!interval_acceptable(request.interval_start_seconds, request.interval_end_seconds)) {
        return Fail("Startup interval must be within 0\u20133600 seconds and end after it starts");
    }
    if (request.bindings.empty() || request.bindings.size() > 256) {
        return Fail("Select between 1 and 256 process rows");
    }

    // The checks on the request alone come first, so a bad request costs neither the parsing nor
    // the scan.
    auto preview = preview_startup_measurements(request.csv);
    if (!preview) return Fail(preview.error());
    auto entries = context.scan();
    if (!entries) return Fail(entries.error());

    struct Group {
        // Points into the scan result, so entries must stay alive and unchanged until the store is
        // built. The rows are copies.
        const AutorunEntry* entry = nullptr;
        std::vector<MeasuredProcess> rows;
    };
    std::set<std::string> bound;
    // Several processes may belong to one entry and are then measured together. The map's order
    // makes the order of the stored entries independent of the order of the bindings.
    std::map<std::string, Group> groups;  // by entry id bytes
    for (const auto& binding : request.bindings) {
        // insert reports false for a key seen before; without this check one process could be
        // counted twice or under two entries.
        if (!bound.insert(binding.process_key).second) return Fail("A process cannot be assigned more than once");
        const MeasuredProcess* row = nullptr;
        for (const auto& r : preview->rows) {
            if (r.key == binding.process_key) {
                row = &r;
                break;
            }
        }
        if (row == nullptr) return Fail("Selected process is not in the CSV");
        const AutorunEntry* entry = nullptr;
        for (const auto& e : *entries) {
            if (e.id == binding.entry_id) {
                entry = &e;
                break;
            }
        }
        // The ids are looked up in the scan made just now, so an id from an older list that is
        // gone is refused instead of being bound to something else.
        if (entry == nullptr) return Fail("Startup entry changed; refresh and import again");
        // The file name must match in every case, the full path only when the export has one. An
        // entry at C:\Apps\Foo.exe accepts the image name "foo.exe".
        if (!same_ignoring_ascii_case(path_file_name(entry->exe_path), row->image_name)) {
            return Fail("Selected startup executable does not match the measured image name");
        }
        if (row->image_path && !same_ignoring_ascii_case(*row->image_path, entry->exe_path)) {
            return Fail("Measured image path does not match the selected startup executable");
        }
        Group& group = groups[entry->id];
        group.entry = entry;
        group.rows.push_back(*row);
    }

    const MeasurementFacts facts{request.recorded_at, request.trace_label, request.interval_start_seconds,
                                 request.interval_end_seconds};
    MeasurementStore store;
    for (const auto& [id, group] : groups) {
        // Size and write time are read at import and stored with the measurement, which ties the
        // figures to the file as it is now.
        const auto metadata = context.files.followed_metadata(platform::path_from_utf8(group.entry->exe_path));
        if (!metadata) return Fail("Cannot verify executable: " + metadata.error().text());
        if (metadata->is_directory || metadata->is_name_surrogate) return Fail("Startup target is not a file");
        // A time before 1970 is refused because the cast to an unsigned number below would turn it
        // into a huge one.
        if (metadata->last_write_seconds < 0) return Fail("second time provided was later than self");
        auto measurement = build_measurement(group.rows, facts);
        if (!measurement) return Fail(measurement.error());
        store.entries.push_back(MeasuredEntry{id, group.entry->exe_path, group.entry->command, metadata->size,
                                              static_cast<std::uint64_t>(metadata->last_write_seconds),
                                              std::move(*measurement)});
    }
    // Reached only when each group passed, so the store never holds part of an import.
    return save_measurement_store(context.lock, context.environment, store);
}

}  // namespace od::maintenance
