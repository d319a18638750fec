/*
 * Keeps a folder of small files in step with a wanted on/off flag, runs a PowerShell setup script
 * over it and turns the script's JSON answer into a status. The set call does this under the
 * caller's lock in a fixed order: settings, script and, when given, the watch list are on disk
 * before the setup script starts, and status.json is written last from its result. The get call
 * takes no lock and starts nothing; it rebuilds the state from status.json and the observer's
 * error file. Both find the folder through collector_root, so neither works with files while local
 * app data has no usable path.
 */
#include "maintenance/startup_collector.h"

#include <system_error>

#include "base/text.h"
#include "maintenance/file_io.h"
#include "platform/files.h"
#include "records/json_value.h"

namespace od::maintenance {

namespace {

constexpr std::string_view kNotConfigured = "Startup CPU observation is not configured yet";
constexpr std::size_t kMaxWatched = 512;
constexpr std::size_t kCollectorErrorCap = 64u << 10;
// Seconds since 1970 times 10^9 overflow 64 bits long before the largest file time.
__extension__ typedef unsigned __int128 u128;
// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr u128 kUnixEpochAsFileTime = 116444736000000000ULL;

// Digits come out lowest first and go in at the front: 120 grows as "0", "20", "120". Zero needs
// its own answer because the loop would leave an empty string, which windows_file_time_text uses
// for "no time".
std::string decimal(u128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return digits;
}

// The flag stored by an earlier call; observation is on unless the file says otherwise.
bool stored_flag(const std::filesystem::path& settings) {
    // An unreadable file, broken JSON, a value that is not an object and a member that is missing
    // or not a boolean all count as on; even the string "false" does.
    auto bytes = read_whole_file(settings);
    if (!bytes) return true;
    auto value = json::parse(*bytes);
    if (!value || !value->is_object()) return true;
    const json::Value* enabled = value->find("enabled");
    if (enabled == nullptr || !enabled->is_bool()) return true;
    return enabled->as_bool();
}

std::string io_text(const platform::OsError& error) { return error.text(); }

}  // namespace

std::expected<std::filesystem::path, std::string> collector_root(const platform::Environment& environment) {
    const auto local = environment.get("LOCALAPPDATA");
    // An empty or relative value would put the collector's files, and the script the task runs,
    // into whatever folder is current.
    if (!local || local->empty() || !platform::path_from_utf8(*local).is_absolute()) {
        return std::unexpected(std::string("Local application data is unavailable"));
    }
    // The folder lies two levels below local app data. set_startup_collection_enabled climbs two
    // parents to get back there, so another level here needs another step there.
    return platform::path_from_utf8(*local) / std::string(platform::kDataFolderName) /
           std::string(kCollectorFolderName);
}

std::expected<void, std::string> write_if_changed(const std::filesystem::path& path, std::string_view bytes,
                                                  const std::filesystem::path& below) {
    // A file that cannot be read counts as changed, so a missing one is created by the write
    // below.
    if (auto old = read_whole_file(path); old && *old == bytes) return {};
    if (auto written = write_whole_file(path, bytes, below); !written) return std::unexpected(io_text(written.error()));
    return {};
}

std::string windows_file_time_text(std::int64_t seconds, std::uint32_t nanoseconds) {
    // A negative count would wrap to a huge number in the unsigned arithmetic below.
    if (seconds < 0) return {};
    const u128 ns = static_cast<u128>(seconds) * 1000000000u + nanoseconds;
    // The division drops anything under 100 ns before the epoch shift: 1 second is 10000000
    // intervals, which gives "116444736010000000".
    return decimal(ns / 100 + kUnixEpochAsFileTime);
}

std::vector<CollectorEntry> collector_entry_items(const platform::FileMetadataSource& files,
                                                  const std::vector<AutorunEntry>& entries) {
    std::vector<CollectorEntry> items;
    for (const auto& entry : entries) {
        // The limit counts entries taken, not entries looked at, so skipped ones use up no place.
        if (items.size() >= kMaxWatched) break;
        if (!entry.exists || entry.status != "enabled" || entry.exe_path.empty()) continue;
        std::string ticks;
        // An entry whose metadata cannot be read stays on the list with empty ticks.
        if (auto meta = files.metadata(platform::path_from_utf8(entry.exe_path))) {
            ticks = windows_file_time_text(meta->last_write_seconds, meta->last_write_nanoseconds);
        }
        // The command is part of the identity, so an entry that keeps its id but gets another
        // command line becomes a different item. The path is lowercased, which gives two spellings
        // of one path the same text.
        items.push_back({entry.id + "|" + entry.command, text::to_lower(entry.exe_path), std::move(ticks)});
    }
    return items;
}

std::expected<CollectorStatus, std::string> set_startup_collection_enabled(
    CollectorLock& lock, const CollectorContext& context, const std::optional<std::vector<AutorunEntry>>& entries,
    std::optional<bool> enabled) {
    // Taken before the first look at the folder, so the stored flag, the files and the script run
    // of one call cannot mix with those of another call on the same lock.
    auto guard = lock.lock();
    if (!guard) return std::unexpected(std::string("Startup observer state unavailable"));

    auto root = collector_root(context.environment);
    if (!root) return std::unexpected(root.error());
    // The folders are the user's: a junction planted on one of them would carry every write of
    // this elevated program, the script the task runs included, to a place of its choosing.
    const std::filesystem::path below = root->parent_path().parent_path();
    // Must come before create_directories, which would otherwise create folders through a link
    // already standing in the path.
    if (auto checked = platform::check_plain_write_target(*root / "settings.json", below); !checked) {
        return std::unexpected(io_text(checked.error()));
    }
    std::error_code ec;
    std::filesystem::create_directories(*root, ec);
    if (ec) return std::unexpected(io_text(platform::os_error_from(ec)));

    // Has to be read before settings.json is rewritten below. An explicit value wins without a
    // look at the file.
    const bool flag = enabled.has_value() ? *enabled : stored_flag(*root / "settings.json");

    auto exe = context.exe_path();
    if (!exe) return std::unexpected(io_text(exe.error()));
    const std::string exe_text = platform::path_to_utf8(*exe);
    // The three bytes are U+FFFD, the Unicode replacement character, in UTF-8. Text holding it may
    // no longer name the real file, so it must not reach settings.json; a path that truly contains
    // that character is refused too.
    if (exe_text.find("\xEF\xBF\xBD") != std::string::npos) {
        return std::unexpected(std::string("The program's own path is not valid Unicode"));
    }
    if (auto w = write_if_changed(*root / "settings.json", json::to_json(CollectorSettings{flag, exe_text}), below);
        !w) {
        return std::unexpected(w.error());
    }
    if (auto w = write_if_changed(*root / "collector.ps1", collector_script(), below); !w)
        return std::unexpected(w.error());
    // Without entries the existing entries.json is left alone, so flipping the switch does not
    // lose the watch list.
    if (entries) {
        const auto items = collector_entry_items(context.files, *entries);
        if (auto w = write_if_changed(*root / "entries.json", json::to_json(items), below); !w) {
            return std::unexpected(w.error());
        }
    }

    constexpr std::string_view kScript = "orvane_startup_setup.ps1";
    constexpr std::string_view kResults = "orvane_startup_setup.json";
    // The setup script runs elevated and its answer is trusted, so both live in a folder that only
    // this program can write; it goes with everything in it on every way out of here.
    auto dir = context.private_dir("orvane_startup_setup");
    // Up to the start of the script a failure returns at once and leaves status.json as it was.
    // From the run onwards a failure is written into status.json instead.
    if (!dir) return std::unexpected(io_text(dir.error()));
    if (auto w = dir->write_file(kScript, collector_setup_script()); !w) return std::unexpected(io_text(w.error()));
    platform::ProcessRequest request;
    request.program = platform::SystemTool{"powershell.exe"};
    request.args = {"-NoProfile",
                    "-NonInteractive",
                    "-ExecutionPolicy",
                    "Bypass",
                    "-File",
                    platform::path_to_utf8(dir->file_path(kScript)),
                    "-Root",
                    platform::path_to_utf8(*root),
                    "-ResultsFile",
                    platform::path_to_utf8(dir->file_path(kResults)),
                    "-Enabled",
                    flag ? "1" : "0"};
    // Compared as the last step before the start, so that the script run is the one written above.
    if (auto same = dir->check_unchanged(kScript); !same) return std::unexpected(io_text(same.error()));
    const auto outcome = context.runner.run(request);
    // Only a placeholder: each branch below assigns it, either with an error text or with the
    // parsed answer, which can itself be an error when the JSON does not fit.
    std::expected<CollectorStatus, std::string> setup = std::unexpected(std::string());
    if (!outcome) {
        setup = std::unexpected(outcome.error().text());
    } else if (outcome->exit_code != 0) {
        setup = std::unexpected(std::string("Could not configure startup CPU observation"));
    } else if (auto bytes = dir->read_file(kResults, request.output_cap); !bytes) {
        setup = std::unexpected(io_text(bytes.error()));
    } else {
        setup = json::from_text<CollectorStatus>(*bytes);
    }

    // A failed setup is still a returned value, not an error of this function: it carries the
    // wanted flag, ready = false and the reason. Callers must look at ready and error as well as
    // at the expected.
    CollectorStatus status = setup ? *setup : CollectorStatus{flag, false, setup.error()};
    // If the status cannot be stored, the call fails even when the setup itself succeeded.
    if (auto w = write_whole_file(*root / "status.json", json::to_json(status), below); !w) {
        return std::unexpected(io_text(w.error()));
    }
    return status;
}

CollectorStatus get_startup_collection_status(const platform::Environment& environment) {
    const CollectorStatus fallback{true, false, std::string(kNotConfigured)};
    auto root = collector_root(environment);
    if (!root) return fallback;
    CollectorStatus status = fallback;
    if (auto bytes = read_whole_file(*root / "status.json")) {
        if (auto read = json::from_text<CollectorStatus>(*bytes)) status = *read;
    }
    // While observation is off, an error file left from earlier runs is not looked at.
    if (!status.enabled) return status;
    // The observer's own error text goes to the page: a short sentence, never a whole file.
    if (auto bytes = read_whole_file(*root / "collector-error.txt", kCollectorErrorCap);
        bytes && text::is_valid_utf8(*bytes)) {
        // The observer's text replaces any error from status.json, while ready keeps its stored
        // value.
        status.error = *bytes;
    }
    status.enabled = true;
    return status;
}

}  // namespace od::maintenance
