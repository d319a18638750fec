#pragma once
// Lowering GTA V's five costly graphics settings in the edition's settings.xml, and putting the
// game's own file back. The new content comes from a fixed PowerShell script (the .NET XML
// classes keep everything else as the game wrote it); this side guards the edit: one operation at
// a time, never while either edition runs, the settings and backup plain files (no links), a
// one-time backup kept whole before it has its name, and three byte comparisons that notice the
// game rewriting the file meanwhile.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/poison_mutex.h"
#include "games/game_config_records.h"
#include "games/games_context.h"

namespace od::games {

// The editor script: reads the file named by ORVANE_GTA_SETTINGS, writes the edited document as
// one JSON string to standard output, never writes the file.
extern const std::string_view kGtaEditorScript;

inline constexpr std::size_t kGtaOutputLimit = 16u << 20;  // standard output
inline constexpr std::size_t kGtaErrorLimit = 64u << 10;   // standard error
inline constexpr std::uint64_t kGtaSettingsLimit = 2u << 20;

struct GtaEditorOptions {
    std::chrono::milliseconds time_limit{15000};
};

struct GtaParserOutput {
    std::string out;
    std::string err;
    std::uint32_t exit_code = 0;
};

// Runs the editor on the settings file; a non-zero exit is not an error here.
std::expected<GtaParserOutput, std::string> run_gta_xml_parser(const GamesContext& context,
                                                               std::string_view settings_path,
                                                               const GtaEditorOptions& options = {});

// Change (restore false) or restore the settings of one edition.
std::expected<GameConfigResult, std::string> change_gta_settings(const GamesContext& context, std::string_view game_id,
                                                                 const std::optional<std::string>& custom_path,
                                                                 bool restore, const GtaEditorOptions& options = {});

// One change or restore of either edition at a time, refused at once rather than queued.
PoisonMutex<bool>& gta_settings_lock();

}  // namespace od::games
