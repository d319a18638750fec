/*
 * Finds the place for the network tuning backup, writes a Snapshot there as JSON and reads it back
 * under strict checks. A caller gets the path from netopt_backup_path and passes it to
 * write_netopt_backup or load_netopt_backup. Writing goes through a pending file beside the
 * target. Loading runs from raw bytes to UTF-8, to JSON, to a check of the fields against fixed
 * keyword lists, and hands out a Snapshot only when every stage passes. Failures come back as
 * message texts for the user, and no state is kept between calls.
 */
#include "network/netopt_backup.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/civil_date.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace od::network {
namespace {

// Far larger than any backup; the file is the user's to write, so it is not read whole blindly.
constexpr std::size_t kBackupReadCap = 16u << 20;

// An interface entry must hold exactly these names; the array's size also serves as the expected
// entry count in load_netopt_backup.
const char* const kInterfaceValueNames[] = {"TcpAckFrequency", "TCPNoDelay", "TcpDelAckTicks"};

// Checks length and alphabet, not where the dashes stand. Braces and backslashes cannot pass, so
// an accepted id stays one component when interface_key wraps it in braces to build a registry
// path.
bool is_bare_guid(std::string_view name) {
    if (name.size() != 36) return false;
    for (char c : name) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

// The comparison is exact and case-sensitive: "normal" passes the autotuning list, "Normal" does
// not.
bool is_one_of(std::string_view value, std::initializer_list<std::string_view> set) {
    for (std::string_view item : set) {
        if (value == item) return true;
    }
    return false;
}

// Counts the calendar fields as if they had no time zone, so one result alone is not a real
// instant; the difference between two is what counts. tm_year starts at 1900 and tm_mon at 0,
// hence the two corrections.
long long seconds_of(const std::tm& tm) {
    return base::days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                 static_cast<unsigned>(tm.tm_mday)) *
               86400 +
           tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

}  // namespace

// The offset is found by breaking the same instant into local and UTC fields and subtracting.
// Local 19:04:05 against UTC 18:04:05 gives 3600 seconds, 60 minutes, "+01:00". Since whole days
// are counted too, the result holds when the two dates differ.
std::string rfc3339_local(platform::Clock::Wall when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    std::tm utc{};
    base::local_calendar(t, local);
    base::utc_calendar(t, utc);
    const long long offset_minutes = (seconds_of(local) - seconds_of(utc)) / 60;
    // Division and remainder keep the sign in C++, so -210 minutes would print as -3 and -30. The
    // sign is written apart and the parts come from 210: "-03:30".
    const long long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return buffer;
}

std::filesystem::path netopt_backup_path(commands::AppHandle& app) {
    std::filesystem::path folder;
    if (auto dir = app.app_data_dir()) {
        folder = *dir;
    } else if (auto temp = platform::default_folders()->known(platform::KnownFolder::temp)) {
        folder = *temp;
    } else {
        // On failure this overload yields an empty path instead of throwing. The result is then
        // the bare file name, which write_netopt_backup refuses because it has no parent folder.
        std::error_code ignored;
        folder = std::filesystem::temp_directory_path(ignored);
    }
    std::error_code ignored;
    // An error is dropped here because the function has no way to report it; write_netopt_backup
    // creates the folder again and does report it.
    std::filesystem::create_directories(folder, ignored);
    return folder / std::string(kBackupFileName);
}

// Replaces the last extension, so "netopt_backup_v2.json" becomes "netopt_backup_v2.json.pending"
// in the same folder.
std::filesystem::path pending_backup_path(const std::filesystem::path& path) {
    std::filesystem::path pending = path;
    pending.replace_extension(".json.pending");
    return pending;
}

std::expected<void, std::string> write_netopt_backup(const std::filesystem::path& path, const Snapshot& snapshot) {
    const std::filesystem::path folder = path.parent_path();
    if (folder.empty() || path.filename().empty()) return std::unexpected(std::string("Invalid backup path"));
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) return std::unexpected("Could not create backup folder: " + platform::os_error_from(made).text());
    // Serialised before the file is touched, so a snapshot that cannot be turned into JSON leaves
    // an existing backup as it was.
    auto text = json::to_json_checked(snapshot, json::Style::pretty);
    if (!text) return std::unexpected(text.error());
    auto written = platform::write_file_through(path, pending_backup_path(path), *text);
    if (!written) {
        return std::unexpected(
            "Could not save network backup. The operation cannot be confirmed; keep the previous backup and review "
            "network settings: " +
            written.error().text());
    }
    return {};
}

std::expected<Snapshot, std::string> load_netopt_backup(const std::filesystem::path& path) {
    const std::string unreadable = "Could not read network backup: ";
    auto bytes = platform::read_file_capped(path, kBackupReadCap);
    if (!bytes) return std::unexpected(unreadable + bytes.error().text());
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(unreadable + "stream did not contain valid UTF-8");

    auto read = json::from_text<Snapshot>(*bytes);
    if (!read) return std::unexpected("Invalid network backup: " + read.error());
    Snapshot snapshot = std::move(*read);

    // This check comes first because timestamps is optional in the record but dereferenced further
    // down. A record left at the default version 0 is refused here as well.
    if (snapshot.version != 2 || !snapshot.timestamps ||
        !is_one_of(snapshot.status, {"active", "applying", "restored"})) {
        return std::unexpected(
            std::string("This older or incomplete network backup cannot restore every setting. No changes were made."));
    }
    for (const auto& [id, values] : snapshot.nagle) {
        // Three entries plus all three names present means no name is missing and no extra one
        // slipped in. A name whose value is null still counts as present: it records that the
        // registry value did not exist. An empty nagle map passes.
        bool complete = is_bare_guid(id) && values.size() == std::size(kInterfaceValueNames);
        for (const char* name : kInterfaceValueNames) complete = complete && values.contains(name);
        if (!complete) {
            return std::unexpected(
                std::string("The per-interface network backup is incomplete or invalid. No changes were made."));
        }
    }
    if (!is_one_of(snapshot.autotuning, {"normal", "disabled", "restricted", "experimental", "highlyrestricted"})) {
        return std::unexpected(std::string("Invalid backup setting: autotuning"));
    }
    if (!is_one_of(snapshot.congestion, {"ctcp", "cubic", "dctcp", "ledbat", "newreno", "default"})) {
        return std::unexpected(std::string("Invalid backup setting: congestion"));
    }
    if (!is_one_of(snapshot.ecn, {"disabled", "enabled", "default"})) {
        return std::unexpected(std::string("Invalid backup setting: ecn"));
    }
    if (!is_one_of(*snapshot.timestamps, {"disabled", "enabled", "allowed", "default"})) {
        return std::unexpected(std::string("Invalid backup setting: timestamps"));
    }
    return snapshot;
}

}  // namespace od::network
