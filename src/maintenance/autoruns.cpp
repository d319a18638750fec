#include "maintenance/autoruns.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/text.h"
#include "platform/console.h"
#include "backups/backup_services.h"
#include "records/json_writer.h"

namespace od::maintenance {

namespace {

constexpr std::string_view kDash = " \xE2\x80\x94 ";  // a blank, an em dash, a blank
constexpr std::size_t kMaxValueNameBytes = 500;
constexpr std::string_view kAllUsersStartup = "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";

using text::ascii_lower;

bool valid_hive(std::string_view hive) { return hive == "HKLM" || hive == "HKCU"; }

bool valid_value_name(std::string_view name) { return !name.empty() && name.size() <= kMaxValueNameBytes; }

std::vector<std::string> powershell_file_args(const std::filesystem::path& script) {
    return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", platform::path_to_utf8(script)};
}

bool ends_with_ignore_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && ascii_lower(text.substr(text.size() - suffix.size())) == ascii_lower(suffix);
}

// The two Startup folders as the scan names them; a folder that cannot be named is left out.
std::vector<std::string> startup_folders(const AutorunsContext& context) {
    std::vector<std::string> folders;
    if (auto user = context.folders.known(platform::KnownFolder::startup)) {
        folders.push_back(platform::path_to_utf8(*user));
    }
    if (auto data = context.environment.get("ProgramData"); data && !data->empty()) {
        folders.push_back(*data + std::string(kAllUsersStartup));
    }
    return folders;
}

bool folder_entry_known(const AutorunsContext& context, std::string_view command) {
    const auto parts = platform::winpath::components(command);
    if (parts.empty() ||
        std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p == "." || p == ".."; })) {
        return false;
    }
    const auto parent = platform::winpath::parent(command);
    if (!parent) return false;
    const auto folders = startup_folders(context);
    if (std::none_of(folders.begin(), folders.end(),
                     [&](const std::string& f) { return platform::winpath::same_path(*parent, f); })) {
        return false;
    }
    std::string name = parts.back();
    if (ends_with_ignore_case(name, kDisabledSuffix)) name.resize(name.size() - kDisabledSuffix.size());
    static constexpr std::array<std::string_view, 5> kTaken = {".lnk", ".exe", ".cmd", ".bat", ".vbs"};
    if (std::none_of(kTaken.begin(), kTaken.end(), [&](std::string_view ext) {
            return name.size() > ext.size() && ends_with_ignore_case(name, ext);
        })) {
        return false;
    }
    // A folder, or a link that may stand for one, is never renamed or recycled from here.
    if (auto meta = context.files.metadata(platform::path_from_utf8(command))) {
        if (meta->is_directory || meta->is_name_surrogate) return false;
    }
    return true;
}

bool registry_entry_known(const AutorunEntry& entry) {
    for (const auto& origin : autorun_origins()) {
        if (origin.hive.empty() || origin.label != entry.origin) continue;
        return origin.hive == entry.hive &&
               ascii_lower(entry.origin_path) == ascii_lower(std::string(origin.hive) + "\\" + std::string(origin.key));
    }
    return false;
}

std::expected<std::string, std::string> read_utf8_result(const platform::PrivateDir& dir, std::string_view name,
                                                         std::size_t cap) {
    auto bytes = dir.read_file(name, cap);
    if (!bytes) return std::unexpected(bytes.error().text());
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

}  // namespace

std::string autorun_action_json(const AutorunAction& action) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    if (const auto* r = std::get_if<RegistryAction>(&action.action)) {
        w.key("enable");
        w.value(r->enable);
        w.key("hive");
        w.value(r->hive);
        w.key("kind");
        w.value(std::string_view("registry"));
        w.key("name");
        w.value(r->name);
        w.key("originPath");
        w.value(r->origin_path);
        w.key("storePath");
        w.value(r->store_path);
    } else {
        const auto& f = std::get<FolderAction>(action.action);
        w.key("enable");
        w.value(f.enable);
        w.key("kind");
        w.value(std::string_view("folder"));
        w.key("path");
        w.value(f.path);
    }
    w.end_object();
    return out;
}

const std::vector<AutorunOrigin>& autorun_origins() {
    static const std::vector<AutorunOrigin> origins = {
        {"HKLM\\Run", "HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
        {"HKLM\\RunOnce", "HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
        {"HKLM\\RunServices", "HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices"},
        {"HKLM32\\Run", "HKLM", "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run"},
        {"HKLM32\\RunOnce", "HKLM", "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
        {"HKLM\\ExplorerRun", "HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"},
        {"HKCU\\Run", "HKCU", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
        {"HKCU\\RunOnce", "HKCU", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
        {"HKCU\\RunServices", "HKCU", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices"},
        {"HKCU32\\Run", "HKCU", "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run"},
        {"HKCU32\\RunOnce", "HKCU", "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
        {"HKCU\\ExplorerRun", "HKCU", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"},
        {"Startup (user)", "", ""},
        {"Startup (all users)", "", ""},
    };
    return origins;
}

std::string autorun_origin_id(std::string_view label) {
    std::string id(label);
    std::replace(id.begin(), id.end(), '\\', '_');
    std::replace(id.begin(), id.end(), ' ', '_');
    return id;
}

std::string autorun_store_path(std::string_view hive, std::string_view origin) {
    return std::string(hive) + "\\SOFTWARE\\Orvane\\Autoruns\\" + autorun_origin_id(origin);
}

std::expected<std::vector<AutorunEntry>, std::string> parse_autorun_entries(std::string_view text) {
    return json::from_text<std::vector<AutorunEntry>>(text);
}

std::expected<std::vector<AutorunEntry>, std::string> scan_autoruns(const AutorunsContext& context) {
    constexpr std::string_view kScript = "orvane_autoruns.ps1";
    constexpr std::string_view kResults = "orvane_autoruns_results.json";
    auto not_started = [](const std::string& reason) -> std::expected<std::vector<AutorunEntry>, std::string> {
        log::warn(kAutorunsLogTarget, "autoruns scan could not start: " + reason);
        return std::unexpected("autorun scan failed to run: " + reason);
    };
    // The script runs elevated and its list is trusted afterwards, so both live in a folder that
    // only this program can write; it goes with everything in it on every way out of here.
    auto dir = context.private_dir("orvane_autoruns");
    if (!dir) return not_started(dir.error().text());
    if (auto written = dir->write_file(kScript, autoruns_scan_script()); !written) {
        return not_started(written.error().text());
    }

    platform::ProcessRequest request;
    request.program = platform::SystemTool{"powershell.exe"};
    request.args = powershell_file_args(dir->file_path(kScript));
    request.args.push_back("-ResultsFile");
    request.args.push_back(platform::path_to_utf8(dir->file_path(kResults)));
    if (auto same = dir->check_unchanged(kScript); !same) return not_started(same.error().text());
    const auto outcome = context.runner.run(request);
    if (!outcome) return not_started(outcome.error().text());
    if (outcome->exit_code != 0) {
        // Both streams: the failure text falls back to the standard output when a script that
        // stops early leaves its error output empty.
        const auto failed = platform::decode(*outcome, platform::Decoding::utf8_lossy);
        log::warn(kAutorunsLogTarget,
                  "autoruns scan exit=Some(" + std::to_string(failed.exit_code) + ") stderr=" + failed.err);
        return std::unexpected("autorun scan failed to run: " + platform::exit_failure_text("the script", failed));
    }

    auto fail_read = [](const std::string& message) -> std::expected<std::vector<AutorunEntry>, std::string> {
        log::warn(kAutorunsLogTarget, "autoruns scan: bad JSON: " + message);
        return std::unexpected("could not parse autorun list: " + message);
    };
    auto text = read_utf8_result(*dir, kResults, request.output_cap);
    if (!text) return fail_read(text.error());
    auto entries = parse_autorun_entries(*text);
    if (!entries) return fail_read(entries.error());

    if (context.refresh_collector) {
        if (auto refreshed = context.refresh_collector(*entries); !refreshed) {
            log::warn(kAutorunsLogTarget, "Startup CPU observer: " + refreshed.error());
        }
    }
    return entries;
}

std::expected<void, std::string> run_autorun_action(const AutorunsContext& context, const AutorunAction& action) {
    constexpr std::string_view kScript = "orvane_autoruns.ps1";
    constexpr std::string_view kRequest = "orvane_autorun_action.json";
    constexpr std::string_view kResult = "orvane_autorun_action_result.json";
    auto not_started = [](const std::string& reason) -> std::expected<void, std::string> {
        log::warn(kAutorunsLogTarget, "autorun action could not start: " + reason);
        return std::unexpected(std::string("autorun action failed to run"));
    };
    // What the elevated script is asked to change, and its answer, must be ours alone.
    auto dir = context.private_dir("orvane_autorun_action");
    if (!dir || !dir->write_file(kRequest, autorun_action_json(action))) {
        return std::unexpected(std::string("could not write action file"));
    }
    if (auto written = dir->write_file(kScript, autorun_action_script()); !written) {
        return not_started(written.error().text());
    }

    platform::ProcessRequest request;
    request.program = platform::SystemTool{"powershell.exe"};
    request.args = powershell_file_args(dir->file_path(kScript));
    request.args.insert(request.args.end(), {"-InFile", platform::path_to_utf8(dir->file_path(kRequest)), "-OutFile",
                                             platform::path_to_utf8(dir->file_path(kResult))});
    for (std::string_view name : {kScript, kRequest}) {
        if (auto same = dir->check_unchanged(name); !same) return not_started(same.error().text());
    }
    const auto outcome = context.runner.run(request);
    if (!outcome) return not_started(outcome.error().text());
    if (outcome->exit_code != 0) return std::unexpected(std::string("autorun action failed to run"));

    auto bytes = dir->read_file(kResult, request.output_cap);
    if (!bytes) return std::unexpected(std::string("autorun action produced no result"));
    auto result = json::from_text<AutorunActionResult>(*bytes);
    if (!result) return std::unexpected(std::string("autorun action produced no result"));
    if (result->ok) return {};
    return std::unexpected(result->error);
}

bool entry_location_known(const AutorunsContext& context, const AutorunEntry& entry) {
    if (entry.kind == "folder") return folder_entry_known(context, entry.command);
    return registry_entry_known(entry);
}

std::expected<void, std::string> set_autorun_state(const AutorunsContext& context, const AutorunEntry& entry,
                                                   bool enable) {
    if (entry.kind == "folder") {
        if (!entry_location_known(context, entry)) return std::unexpected(std::string(kUnknownLocationText));
        return run_autorun_action(context, AutorunAction{FolderAction{enable, entry.command}});
    }
    if (!valid_hive(entry.hive)) return std::unexpected("unsupported hive '" + entry.hive + "'");
    if (!valid_value_name(entry.name)) return std::unexpected(std::string("invalid autorun value name"));
    if (!registry_entry_known(entry)) return std::unexpected(std::string(kUnknownLocationText));
    return run_autorun_action(context, AutorunAction{RegistryAction{enable, entry.hive, entry.name, entry.origin_path,
                                                                    autorun_store_path(entry.hive, entry.origin)}});
}

DeleteResult delete_autoruns(const AutorunsContext& context, const std::vector<AutorunEntry>& entries) {
    DeleteResult result;
    auto& [deleted, failed] = result;
    if (entries.empty()) return result;

    std::optional<std::filesystem::path> folder;
    if (auto root = backups::ensure_local_backup_root(context.folders)) {
        if (auto made = backups::create_backup_folder(*root, backups::local_backup_stamp(context.now()))) {
            folder = std::move(*made);
        }
    }
    std::vector<std::string> files;
    unsigned exported = 0;
    for (const auto& entry : entries) {
        if (entry.kind == "folder") {
            if (!folder_entry_known(context, entry.command)) {
                failed.push_back(entry.id + std::string(kDash) + "refused: invalid entry");
                continue;
            }
            files.push_back(entry.command);
            continue;
        }
        if (entry.kind != "registry") {
            failed.push_back(entry.id + std::string(kDash) + "unknown kind");
            continue;
        }
        // reg reads a value name that starts like a switch as one.
        const bool switch_like = !entry.name.empty() && (entry.name[0] == '/' || entry.name[0] == '-');
        if (!valid_hive(entry.hive) || !valid_value_name(entry.name) || switch_like || !registry_entry_known(entry)) {
            failed.push_back(entry.id + std::string(kDash) + "refused: invalid entry");
            continue;
        }
        const std::string key =
            entry.status == "disabled" ? autorun_store_path(entry.hive, entry.origin) : entry.origin_path;
        const auto backup =
            folder ? backups::export_registry_key(context.runner, key, *folder, exported) : std::nullopt;
        if (!backup) {
            failed.push_back(entry.id + std::string(kDash) + "backup failed; not deleted");
            continue;
        }
        ++exported;
        platform::ConsoleOptions options;
        options.decoding = platform::Decoding::utf8_lossy;
        const auto outcome = platform::run_console_tool(context.runner, platform::SystemTool{"reg.exe"},
                                                        {"delete", key, "/v", entry.name, "/f"}, options);
        if (!outcome) {
            failed.push_back(entry.id + std::string(kDash) + outcome.error().text());
        } else if (outcome->exit_code != 0) {
            failed.push_back(entry.id + std::string(kDash) + std::string(text::trim(outcome->err)));
        } else {
            deleted.push_back(entry.id);
        }
    }
    if (!files.empty()) {
        for (const auto& item : backups::recycle_paths(context.recycle_bin, files)) {
            if (item.moved) {
                deleted.push_back(item.path);
            } else {
                failed.push_back(item.path + std::string(kDash) + "could not send to Recycle Bin");
            }
        }
    }
    if (folder && exported == 0) {
        std::error_code ec;
        std::filesystem::remove(*folder, ec);  // only an empty folder goes
    }
    return result;
}

}  // namespace od::maintenance
