#pragma once
// What the games and streaming features reach the system through, handed in as one context (the
// way TweakContext serves the optimisation catalogue), so that tests script every answer with the
// platform fakes and real test folders.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/registry.h"

namespace od::games {

inline constexpr std::string_view kLogTarget = "orvanesuite::game_optimizer";

struct GamesContext {
    platform::Registry& registry;
    platform::ProcessRunner& processes;
    // Running process names (running_process_names); nothing here ends or opens a process.
    platform::ProcessList& process_list;
    // Files by Windows path text, both halves.
    platform::WritableFileSystem& files;
    // The folder variables as Windows paths: USERPROFILE, LOCALAPPDATA, APPDATA, PROGRAMDATA,
    // ProgramFiles, ProgramFiles(x86), SystemRoot, TEMP.
    const platform::Environment& environment;
    // The user's Documents folder as Windows path text, or why it is unknown.
    std::function<std::expected<std::string, std::string>()> documents;
    platform::Clock& clock;
    // Where the features' log records go; empty: the application logger under kLogTarget.
    std::function<void(log::Level, std::string_view)> logger;
    // The machine's program-data folder as Windows path text, from the known-folder facility
    // (never a variable another program could set), or why it is unknown; empty: unknown.
    std::function<std::expected<std::string, std::string>()> program_data = {};
};

// The variable's value when it is set and not empty.
std::optional<std::string> folder_variable(const GamesContext& context, std::string_view name);

void log_to(const GamesContext& context, log::Level level, std::string_view message);

// One snapshot of the running process names. When the system will not list them, a warning is
// logged and no names come back, so no program is taken for running.
platform::ProcessNames running_names(const GamesContext& context);

// Path text for the pages: invalid UTF-8 replaced by U+FFFD, valid text unchanged.
std::string path_text(std::string_view path);

}  // namespace od::games
