#include "games/gta_settings.h"

#include <algorithm>

#include "base/text.h"
#include "games/game_catalogue.h"
#include "games/launchers.h"
#include "games/steam_library.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/process.h"
#include "records/json_value.h"

namespace od::games {

// Plain ASCII with LF line ends, passed whole as the argument of -Command. It only reads the
// file: the caller writes the result itself, behind its backup and comparisons.
const std::string_view kGtaEditorScript = R"ps($ErrorActionPreference = 'Stop'
$utf8 = New-Object System.Text.UTF8Encoding $false
$OutputEncoding = $utf8
[Console]::OutputEncoding = $utf8
try {
    $path = $env:ORVANE_GTA_SETTINGS
    $readerSettings = New-Object System.Xml.XmlReaderSettings
    $readerSettings.DtdProcessing = [System.Xml.DtdProcessing]::Prohibit
    $readerSettings.XmlResolver = $null
    $doc = New-Object System.Xml.XmlDocument
    $doc.PreserveWhitespace = $true
    $doc.XmlResolver = $null
    $reader = [System.Xml.XmlReader]::Create($path, $readerSettings)
    try {
        $doc.Load($reader)
    } finally {
        $reader.Close()
    }
    if ($null -eq $doc.DocumentElement -or $doc.DocumentElement.Name -ne 'Settings') {
        throw 'Unsupported GTA XML root'
    }
    $count = 0
    foreach ($name in @('ShadowQuality', 'ReflectionQuality', 'GrassQuality', 'MSAA', 'ReflectionMSAA')) {
        $nodes = $doc.SelectNodes('/Settings/graphics/' + $name)
        if ($nodes.Count -gt 1) {
            throw 'Ambiguous GTA graphics schema'
        }
        if ($nodes.Count -eq 1) {
            $attribute = $nodes[0].Attributes.GetNamedItem('value')
            if ($null -eq $attribute -or $attribute.Value -notmatch '^\d+$') {
                throw 'Unsupported graphics value'
            }
            $attribute.Value = '0'
            $count++
        }
    }
    if ($count -eq 0) {
        throw 'No supported graphics settings found; use the in-game Graphics menu'
    }
    if ($doc.FirstChild -is [System.Xml.XmlDeclaration]) {
        $doc.FirstChild.Encoding = 'utf-8'
    }
    [Console]::Out.Write((ConvertTo-Json -InputObject $doc.OuterXml -Compress))
    exit 0
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
)ps";

namespace {

namespace winpath = platform::winpath;

std::string error_text(const platform::OsError& error) { return error.text(); }

// The file's bytes, at most `cap`.
std::expected<std::string, std::string> read_bytes(const platform::HeldChain& folder, std::string_view name,
                                                   std::size_t cap) {
    auto bytes = folder.read_file(name, cap);
    if (!bytes) return std::unexpected(error_text(bytes.error()));
    return std::move(*bytes);
}

bool same_canonical(std::string_view a, std::string_view b) { return same_folder_components(a, b); }

constexpr std::string_view kSettingsName = "settings.xml";
constexpr std::string_view kBackupName = "settings.xml.orvane_backup";

std::expected<void, std::string> commit_gta_settings(platform::HeldChain& folder, const std::string& temporary,
                                                     const std::string& new_bytes, bool restore,
                                                     const std::string& prior) {
    if (auto made = folder.create_new_file(temporary, new_bytes); !made) {
        return std::unexpected(error_text(made.error()));
    }
    if (!restore) {
        auto now = read_bytes(folder, kSettingsName, prior.size() + 1);
        if (!now) return std::unexpected(now.error());
        if (*now != prior) {
            return std::unexpected(
                std::string("Settings changed before commit; original backup retained, retry after closing the game"));
        }
    }
    if (auto renamed = folder.rename_replace_file(temporary, kSettingsName); !renamed) {
        return std::unexpected("Cannot replace settings: " + error_text(renamed.error()));
    }
    auto back = read_bytes(folder, kSettingsName, new_bytes.size() + 1);
    if (!back) return std::unexpected(back.error());
    if (*back != new_bytes) {
        return std::unexpected(std::string("Settings read-back failed; the original backup remains available"));
    }
    return {};
}

std::expected<GameConfigResult, std::string> change_locked(const GamesContext& context, const GtaEdition& edition,
                                                           const std::optional<std::string>& custom_path, bool restore,
                                                           const GtaEditorOptions& options) {
    const std::string label(edition.settings_folder);
    if (!restore && !find_gta_edition(context, edition.game_id)) {
        return std::unexpected(std::string("The selected GTA edition executable was not found"));
    }
    if (launcher_processes_running(context, gta_running_names())) {
        return std::unexpected(std::string("Close both GTA V editions before changing their settings"));
    }
    auto location = game_config_location(context, edition.game_id);
    if (!location) return std::unexpected(std::string("Cannot resolve the Windows Documents folder"));
    const std::string& default_dir = location->folder;

    std::string folder = default_dir;
    const std::string custom = custom_path ? std::string(text::trim(*custom_path)) : std::string();
    if (!custom.empty()) {
        const std::string refused = "Select this edition's actual Documents/Rockstar Games/" + label + " folder";
        auto custom_final = context.files.final_path(custom);
        auto default_final = context.files.final_path(default_dir);
        if (custom_final.has_value() != default_final.has_value()) return std::unexpected(refused);
        if (custom_final && !same_canonical(*custom_final, *default_final)) return std::unexpected(refused);
        if (!is_directory(context, default_dir)) return std::unexpected(refused);
        folder = custom;
    }
    const std::string settings = winpath::join(folder, kSettingsName);
    const std::string backup = winpath::join(folder, kBackupName);
    // The edition's folder is held from Documents down for the whole change (a custom folder names
    // this same folder): every read, backup, temporary file and rename is made in it.
    auto held = context.files.hold_folder(default_dir, location->root, false);
    if (!held) {
        if (!restore && held.error().not_found()) {
            return std::unexpected(
                std::string("Launch this GTA edition once, save its graphics settings and close it first"));
        }
        if (held.error().not_found()) {
            return std::unexpected("Cannot read " + path_text(backup) + ": " + error_text(held.error()));
        }
        return std::unexpected(error_text(held.error()));
    }
    platform::HeldChain& gta_folder = **held;
    if (!restore) {
        auto own = gta_folder.info(kSettingsName);
        if (!own || own->is_directory()) {
            return std::unexpected(
                std::string("Launch this GTA edition once, save its graphics settings and close it first"));
        }
    }
    // The program rewrites the settings and restores from the backup: each is missing or a plain
    // file, never a link, junction or folder that would lead the write or the restore elsewhere.
    for (std::string_view trusted : {kSettingsName, kBackupName}) {
        if (auto state = platform::trusted_file_state(gta_folder, trusted); !state) {
            return std::unexpected(error_text(state.error()));
        }
    }

    const std::string_view source_name = restore ? kBackupName : kSettingsName;
    const std::string& source = restore ? backup : settings;
    auto size = gta_folder.metadata(source_name);
    if (!size) return std::unexpected("Cannot read " + path_text(source) + ": " + error_text(size.error()));
    if (size->size > kGtaSettingsLimit) return std::unexpected(std::string("GTA settings exceed the supported size"));
    auto prior = read_bytes(gta_folder, source_name, kGtaSettingsLimit + 1);
    if (!prior) return std::unexpected(prior.error());
    // The file grew past the limit after its size was taken.
    if (prior->size() > kGtaSettingsLimit)
        return std::unexpected(std::string("GTA settings exceed the supported size"));

    std::string new_bytes;
    if (restore) {
        new_bytes = *prior;
    } else {
        // The editor is a child that opens the file by path: it is given the held folder's own.
        const auto native = gta_folder.native_path(kSettingsName);
        auto run = run_gta_xml_parser(context, native ? platform::path_to_utf8(*native) : settings, options);
        if (!run) return std::unexpected(run.error());
        if (run->exit_code != 0) {
            return std::unexpected("GTA settings unchanged: " + std::string(text::trim(text::utf8_lossy(run->err))));
        }
        auto parsed = json::parse(text::trim(run->out));
        if (!parsed) return std::unexpected("Invalid XML parser response: " + parsed.error());
        if (!parsed->is_string()) {
            return std::unexpected(std::string("Invalid XML parser response: invalid type, expected a string"));
        }
        new_bytes = parsed->as_string();
        auto again = read_bytes(gta_folder, kSettingsName, prior->size() + 1);
        if (!again) return std::unexpected(again.error());
        if (*again != *prior)
            return std::unexpected(std::string("Settings changed while reading; close the game and retry"));
        if (new_bytes == *prior) {
            std::optional<std::string> kept;
            auto state = platform::trusted_file_state(gta_folder, kBackupName);
            if (state && *state == platform::TrustedFile::plain) kept = path_text(backup);
            return GameConfigResult{
                true, "The supported graphics settings already have the selected values; nothing changed", kept};
        }
        // Whole under a temporary name before it is the backup, and never over an existing one: a
        // kill in between leaves no partial backup that a restore would trust.
        auto kept = platform::keep_undo_copy(gta_folder, kBackupName, *prior);
        if (!kept) return std::unexpected("Backup failed; settings unchanged: " + error_text(kept.error()));
        platform::sweep_undo_leftovers(gta_folder, kBackupName);
    }

    // In the form the sweep below knows, so a change killed before its rename leaves nothing for
    // good.
    const std::string temporary = platform::temp_sibling_name(kSettingsName);
    if (auto committed = commit_gta_settings(gta_folder, temporary, new_bytes, restore, *prior); !committed) {
        (void)gta_folder.delete_file(temporary);
        return std::unexpected(committed.error());
    }
    platform::sweep_undo_leftovers(gta_folder, kSettingsName);
    if (restore) {
        if (auto removed = gta_folder.delete_file(kBackupName); !removed) {
            return std::unexpected("Settings restored but backup could not be removed: " + error_text(removed.error()));
        }
        return GameConfigResult{true, "Original " + label + " settings restored", std::nullopt};
    }
    return GameConfigResult{true,
                            label +
                                ": reduced supported shadow, reflection, grass and MSAA settings. Resolution, ray "
                                "tracing, upscaling and Profiles were preserved. FPS improvement is not guaranteed.",
                            path_text(backup)};
}

}  // namespace

PoisonMutex<bool>& gta_settings_lock() {
    static PoisonMutex<bool> lock;
    return lock;
}

std::expected<GtaParserOutput, std::string> run_gta_xml_parser(const GamesContext& context,
                                                               std::string_view settings_path,
                                                               const GtaEditorOptions& options) {
    std::string child_path(settings_path);
    if (auto native = context.files.native_path(settings_path)) child_path = platform::path_to_utf8(*native);
    platform::ProcessRequest request;
    request.program = platform::SystemTool{"powershell.exe"};
    request.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kGtaEditorScript)};
    request.env = {{"ORVANE_GTA_SETTINGS", child_path}};
    request.output_cap = kGtaOutputLimit + 1;
    request.time_limit = options.time_limit;
    auto ran = context.processes.run(request);
    if (!ran) {
        switch (ran.error().kind) {
            case platform::ProcessErrorKind::timed_out:
                return std::unexpected(std::string("GTA XML parser timed out; settings were not changed"));
            case platform::ProcessErrorKind::failed:
                return std::unexpected("Cannot wait for GTA parser: " + ran.error().text());
            default: return std::unexpected("Cannot parse GTA settings: " + ran.error().text());
        }
    }
    if (ran->out.size() > kGtaOutputLimit || ran->out_truncated || ran->err.size() > kGtaErrorLimit) {
        return std::unexpected(std::string("GTA XML parser response exceeded the size limit"));
    }
    return GtaParserOutput{std::move(ran->out), std::move(ran->err), static_cast<std::uint32_t>(ran->exit_code)};
}

std::expected<GameConfigResult, std::string> change_gta_settings(const GamesContext& context, std::string_view game_id,
                                                                 const std::optional<std::string>& custom_path,
                                                                 bool restore, const GtaEditorOptions& options) {
    auto guard = gta_settings_lock().try_lock();
    if (!guard) return std::unexpected(std::string("Another GTA configuration operation is in progress"));
    auto edition = gta_edition(game_id);
    if (!edition) return std::unexpected(std::string("Unknown GTA edition"));
    return change_locked(context, *edition, custom_path, restore, options);
}

}  // namespace od::games
