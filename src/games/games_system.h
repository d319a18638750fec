#pragma once
// The facilities of the running program for the games and streaming features, built once.
//
// Windows: the system's registry, files, process list, environment and Documents known folder.
// Linux: the simulated registry, and a simulated drive C, <local data>/OrvaneZuzud/
// simulated-windows/C, whose Windows folders the context's environment names
// (C:\Users\<login>\AppData\Local, ...); never the host user's own folders, so a launcher cache or
// browser placed there is all the features ever see or change.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "games/games_context.h"

namespace od::games {

// The Windows folder variables of a simulated drive C for this login (kept to letters, digits,
// '.', '-' and '_', without leading dots; "user" when nothing is left).
std::map<std::string, std::string> simulated_windows_variables(std::string_view login);
// C:\Users\<login>\Documents for the same login.
std::string simulated_documents(std::string_view login);

// An environment that answers a fixed set of variables (names compared without regard to case)
// and refuses every change: the folder variables of the simulated drive.
class FixedEnvironment final : public platform::Environment {
public:
    explicit FixedEnvironment(std::map<std::string, std::string> variables, bool elevated);
    std::optional<std::string> get(std::string_view name) const override;
    std::expected<void, platform::OsError> set(std::string_view name, std::string_view value) override;
    std::expected<void, platform::OsError> unset(std::string_view name) override;
    std::vector<std::string> names() const override;
    bool is_elevated() const override { return elevated_; }

private:
    std::map<std::string, std::string> variables_;  // ASCII-lower-cased name -> value
    bool elevated_;
};

struct GamesSystem {
    std::unique_ptr<platform::Registry> registry;
    std::unique_ptr<platform::ProcessRunner> processes;
    std::unique_ptr<platform::ProcessList> process_list;
    std::unique_ptr<platform::WritableFileSystem> files;
    std::unique_ptr<platform::Environment> environment;
    std::unique_ptr<platform::Clock> clock;
    std::function<std::expected<std::string, std::string>()> documents;
    std::function<std::expected<std::string, std::string>()> program_data;
    // Linux: the host folder that stands for drive C.
    std::optional<std::filesystem::path> simulated_drive;

    GamesContext context() const;
};

// Built on first use and kept for the life of the process.
const GamesSystem& games_system();

// Its files, environment and folders, as the header describes them for each system
// (games_system_win.cpp, games_system_linux.cpp).
void add_system_folders(GamesSystem& system);

}  // namespace od::games
