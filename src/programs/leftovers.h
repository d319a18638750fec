#pragma once
// The installed-program inventory: what Windows' own list of programs shows, read from the four
// Uninstall roots (local machine and current user, native and 32-bit) by a PowerShell script, with
// two flags added here: the program's files are gone (orphaned) and it registered no uninstaller.
//
//   scan_installed_programs {}   asynchronous; the list, or "could not write scan script",
//                                "program scan failed to run: <why>" (not started, or "the script exited
//                                with code <n>: <its error output>"), "could not parse program list: ..."

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "programs/managed_uninstall_outcome.h"

namespace od::programs {

inline constexpr std::string_view kLogTarget = "orvanesuite::leftovers";

// The facilities that program management works through, handed in so that tests script them.
struct ProgramsContext {
    platform::Registry& registry;
    platform::ProcessRunner& processes;
    platform::FileSystem& files;
    platform::Environment& environment;
    platform::Clock& clock;
    // The system's last boot time as WMI gives it, or why it cannot be read.
    std::function<std::expected<std::string, std::string>()> boot_time;
};

// Runs the script and reads its list: flags set, sorted by display name without regard to case,
// then by key.
std::expected<std::vector<InstalledProgram>, std::string> run_program_inventory_script(const ProgramsContext& context);

// Sets isOrphaned and noUninstaller of each program and sorts the list.
void complete_inventory(std::vector<InstalledProgram>& programs, const platform::FileSystem& files);

// The first program whose key equals the text, ASCII letters compared without regard to case.
std::optional<InstalledProgram> find_program_by_name_ci(std::vector<InstalledProgram> programs, std::string_view key);

}  // namespace od::programs
