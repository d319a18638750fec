#pragma once
// Start-up cost imported from a boot trace: the user exports the trace's per-process CPU and disk
// tables, previews them, binds processes to start-up entries, and the import checks everything
// against a fresh scan and keeps one measurement per entry in the measurement store.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "maintenance/autoruns.h"
#include "maintenance/measurement.h"
#include "maintenance/measurement_csv.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "records/record.h"

namespace od::maintenance {

struct StartupServices;

// ---- Records ----------------------------------------------------------------------------------

// The two exported tables and their number format. Unknown keys are refused throughout this flow:
// a key the program does not know may carry a figure or a unit it would silently ignore.
struct CsvInput {
    std::string cpu_csv;
    std::string disk_csv;
    std::string delimiter;          // "tab", "," or ";"
    std::string decimal_separator;  // "," or "."
};

constexpr auto describe(od::json::tag<CsvInput>) {
    using od::json::field;
    return od::json::record<CsvInput>("CsvInput", field("cpuCsv", &CsvInput::cpu_csv),
                                      field("diskCsv", &CsvInput::disk_csv), field("delimiter", &CsvInput::delimiter),
                                      field("decimalSeparator", &CsvInput::decimal_separator))
        .rejecting_unknown();
}

constexpr auto describe(od::json::tag<MeasuredProcess>) {
    using od::json::field;
    using P = MeasuredProcess;
    return od::json::record<P>("MeasuredProcess", field("key", &P::key), field("process", &P::process),
                               field("imageName", &P::image_name), field("imagePath", &P::image_path),
                               field("pid", &P::pid), field("cpuMs", &P::cpu_ms), field("diskBytes", &P::disk_bytes));
}

struct CsvPreview {
    std::vector<MeasuredProcess> rows;
    std::uint64_t skipped_rows = 0;
    friend bool operator==(const CsvPreview&, const CsvPreview&) = default;
};

constexpr auto describe(od::json::tag<CsvPreview>) {
    using od::json::field;
    return od::json::record<CsvPreview>("CsvPreview", field("rows", &CsvPreview::rows),
                                        field("skippedRows", &CsvPreview::skipped_rows));
}

struct Binding {
    std::string process_key;
    std::string entry_id;
};

constexpr auto describe(od::json::tag<Binding>) {
    using od::json::field;
    return od::json::record<Binding>("Binding", field("processKey", &Binding::process_key),
                                     field("entryId", &Binding::entry_id))
        .rejecting_unknown();
}

struct ImportRequest {
    CsvInput csv;
    std::vector<Binding> bindings;
    std::string recorded_at;
    std::string trace_label;
    double interval_start_seconds = 0;
    double interval_end_seconds = 0;
    bool confirmed_same_trace_and_window = false;
    bool confirmed_process_identity_and_units = false;
};

constexpr auto describe(od::json::tag<ImportRequest>) {
    using od::json::field;
    using R = ImportRequest;
    return od::json::record<R>("ImportRequest", field("csv", &R::csv), field("bindings", &R::bindings),
                               field("recordedAt", &R::recorded_at), field("traceLabel", &R::trace_label),
                               field("intervalStartSeconds", &R::interval_start_seconds),
                               field("intervalEndSeconds", &R::interval_end_seconds),
                               field("confirmedSameTraceAndWindow", &R::confirmed_same_trace_and_window),
                               field("confirmedProcessIdentityAndUnits", &R::confirmed_process_identity_and_units))
        .rejecting_unknown();
}

// One measured start-up entry and its executable as they were at the import.
struct MeasuredEntry {
    std::string entry_id;
    std::string exe_path;
    std::string command;
    std::uint64_t exe_bytes = 0;
    std::uint64_t exe_modified = 0;  // whole seconds since 1970 UTC
    Measurement measurement;
    friend bool operator==(const MeasuredEntry&, const MeasuredEntry&) = default;
};

constexpr auto describe(od::json::tag<MeasuredEntry>) {
    using od::json::field;
    using E = MeasuredEntry;
    return od::json::record<E>("MeasuredEntry", field("entryId", &E::entry_id), field("exePath", &E::exe_path),
                               field("command", &E::command), field("exeBytes", &E::exe_bytes),
                               field("exeModified", &E::exe_modified), field("measurement", &E::measurement));
}

struct MeasurementStore {
    std::uint32_t schema_version = 1;
    std::vector<MeasuredEntry> entries;  // ascending entryId bytes
    friend bool operator==(const MeasurementStore&, const MeasurementStore&) = default;
};

constexpr auto describe(od::json::tag<MeasurementStore>) {
    using od::json::field;
    return od::json::record<MeasurementStore>("MeasurementStore",
                                              field("schemaVersion", &MeasurementStore::schema_version),
                                              field("entries", &MeasurementStore::entries));
}

// ---- Preview ----------------------------------------------------------------------------------

// Both tables read and joined by key, in ascending key bytes.
std::expected<CsvPreview, std::string> preview_startup_measurements(const CsvInput& csv);

// ---- Measurement --------------------------------------------------------------------------------

struct MeasurementFacts {
    std::string recorded_at;
    std::string trace_label;
    double interval_start_seconds = 0;
    double interval_end_seconds = 0;
};

inline constexpr std::string_view kMeasurementSource = "wpa_csv_user_import";

// The measurement of one entry from its bound rows (at least one), in binding order.
std::expected<Measurement, std::string> build_measurement(const std::vector<MeasuredProcess>& rows,
                                                          const MeasurementFacts& facts);

// ---- Store --------------------------------------------------------------------------------------

// The one process-wide lock around the store's file steps; broken for good when a holder fails.
using MeasurementStoreLock = PoisonMutex<>;

inline constexpr std::string_view kMeasurementStoreFile = "startup-measurements.json";

// <LOCALAPPDATA>\OrvaneZuzud\startup-measurements.json. An empty or relative value counts as unset.
std::expected<std::filesystem::path, std::string> measurement_store_path(const platform::Environment& environment);

// The store's file text: pretty, two blanks per level, no line break at the end.
std::string serialize_measurement_store(const MeasurementStore& store);

// Writes the sibling "<store>.tmp", flushed, and renames it over the store; the count saved.
std::expected<std::uint64_t, std::string> save_measurement_store(MeasurementStoreLock& lock,
                                                                 const platform::Environment& environment,
                                                                 const MeasurementStore& store);

// Removes the store file only; a missing file is success.
std::expected<void, std::string> clear_startup_measurements(MeasurementStoreLock& lock,
                                                            const platform::Environment& environment);

// ---- Import -------------------------------------------------------------------------------------

// The whole seconds since 1970 UTC of an RFC 3339 date-time with an offset: "T", "t" or a blank
// between date and time, "Z", "z" or ±HH:MM (under 24 h, colon required), a real calendar date;
// a leap second :60 counts as :59. Nothing when the text is not such a date-time.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

struct MeasurementImportContext {
    const platform::Environment& environment;
    const platform::FileMetadataSource& files;
    MeasurementStoreLock& lock;
    std::function<std::chrono::system_clock::time_point()> now;
    // A fresh autoruns scan.
    std::function<std::expected<std::vector<AutorunEntry>, std::string>()> scan;
};

// Checks, previews, scans, builds and saves; the number of entries saved.
std::expected<std::uint64_t, std::string> import_startup_measurements(const MeasurementImportContext& context,
                                                                      const ImportRequest& request);

}  // namespace od::maintenance
