#pragma once
// Where the cleanup runs: the PowerShell one (the system's own folders, as administrator) or the
// Linux stand-in (a tree of stand-in folders under the program's local data folder).
//
// Each cleanup step is both a PowerShell text and a description of what it does, so the stand-in
// carries out the same step on its tree without reading the script.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace od::maintenance {

// What a step does, for the stand-in.
enum class StepAction : std::uint8_t {
    remove,          // Remove-Item of <var>\<path>, whose last part may be a pattern
    remove_file,     // one file, when it exists
    profile_caches,  // "<path>\*" inside every folder directly in <var>\<base>
    empty_folders,   // the empty-folder routine over TEMP and WINDIR\Temp
    unavailable,     // no counterpart here (services, event logs, the Recycle Bin, ...)
};

struct StandInStep {
    StepAction action = StepAction::unavailable;
    std::string_view var;   // the environment variable that names the base folder
    std::string_view path;  // below it, "\" separated
    bool recurse = false;
    std::string_view base;  // profile_caches: the folder of the profiles, below var
    // unavailable, or a part of the step that is: what the warning names
    std::string_view unavailable;
};

struct CleanupStep {
    std::string_view script;
    StandInStep first;
    StandInStep second{};  // a step over two folders (Steam), or a service around a folder
};

struct CleanupOption {
    std::string_view id;
    std::span<const CleanupStep> steps;
};

class CleanupBackend {
public:
    virtual ~CleanupBackend() = default;

    // The size report: a JSON object's text, as the size script prints it, or why it could not
    // be made (PowerShell could not be started).
    virtual std::expected<std::string, std::string> size_report() = 0;

    struct Outcome {
        int exit_code = 0;
        std::string err;  // what the run wrote to standard error, as UTF-8
    };
    // Runs the steps in order.
    virtual std::expected<Outcome, std::string> clean(std::span<const CleanupStep* const> steps) = 0;
};

// The steps as one hidden PowerShell run each call.
std::unique_ptr<CleanupBackend> make_powershell_cleanup(std::shared_ptr<platform::ProcessRunner> runner);

// The Linux stand-in on the tree at root (created with its folders on first use). Never follows a
// symbolic link; what has no counterpart here is left out of the estimate and is a warning of
// the cleanup.
std::unique_ptr<CleanupBackend> make_stand_in_cleanup(std::filesystem::path root);

// This system's cleanup: PowerShell on the runner on Windows; on Linux the stand-in on the tree
// <local data>/windows-stand-in, or one that answers why the local data folder is not available.
std::unique_ptr<CleanupBackend> make_system_cleanup(std::shared_ptr<platform::ProcessRunner> runner);

// The stand-in's folder for an environment variable: "Temp" for TEMP, "Windows" for WINDIR, ...
std::string_view stand_in_folder(std::string_view var);

// Total bytes of the regular files below a folder, hidden ones included, links neither followed
// nor counted; 0 for a missing folder.
std::uint64_t stand_in_tree_size(const std::filesystem::path& folder);

// "{0:N2}" in an English culture: group separators and two decimals ("1,234.50").
std::string format_n2(double value);
// The size texts of the estimate: the full rule (GB, MB, KB, "0 B") and the short one (no GB).
std::string format_size_full(std::uint64_t bytes);
std::string format_size_short(std::uint64_t bytes);

}  // namespace od::maintenance
