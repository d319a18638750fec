#pragma once
// Running a program's own uninstaller, guarded: only one at a time, only while the program is
// still registered exactly as the page showed it, with its identity taken first, and waited for
// until the uninstaller and every helper it started have ended, the user stops waiting or 20
// minutes pass. Waiting can stop; the uninstaller is never stopped. The outcome says whether the
// registration is gone and a restart is needed, and is kept in the pending ledger when it is.
//
//   run_managed_program_uninstaller {uninstallString, quietUninstallString, preferQuiet,
//                                    installLocation, verifyKey}   the ManagedUninstallOutcome
//   run_program_uninstaller         {the same}                      whether leftovers may be scanned
//   cancel_uninstaller_wait         {}                              stops the wait
//
// The registered command line is started without a shell and without a search path: its
// program must be an absolute path to an existing .exe file, or the system's msiexec, and the
// rest of the line reaches the program exactly as registered.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "programs/leftover_identity.h"
#include "programs/leftovers.h"
#include "programs/managed_uninstall_outcome.h"
#include "programs/software_updates.h"

namespace od::programs {

inline constexpr std::string_view kNoUninstaller = "This program has no registered uninstaller";
inline constexpr std::string_view kUninstallerUnavailable = "Registered uninstaller executable is unavailable";
inline constexpr std::string_view kAlreadyRunning = "Another uninstaller is already running";
inline constexpr std::string_view kStillRunning = "Another uninstaller is still running";
inline constexpr std::string_view kNoLongerRegistered = "Program is no longer registered; refresh the list";
inline constexpr std::string_view kRegistrationChanged = "Program registration changed; refresh before uninstalling";
inline constexpr std::string_view kWaitingStopped =
    "Waiting stopped. The uninstaller may still be running; no leftovers were deleted.";
inline constexpr std::string_view kUninstallCancelled = "Uninstallation was cancelled; no leftovers were deleted";
inline constexpr std::string_view kNativeFinished =
    "Native uninstall finished; pending Windows changes are protected. Review this program in All Programs.";

// The program part of a registered command line: the quoted first token, or else the text up to
// the first ".exe" that a blank or the end follows. Nothing when neither is there.
std::optional<std::string> uninstaller_path_text(std::string_view command);

struct UninstallCommand {
    platform::Program program;
    std::optional<std::string> tail;  // the rest of the line, exactly as registered
    friend bool operator==(const UninstallCommand&, const UninstallCommand&) = default;
};

// The command to start for a registered command line, or kNoUninstaller (blank) or
// kUninstallerUnavailable (anything that is not an existing absolute .exe or msiexec).
std::expected<UninstallCommand, std::string> parse_uninstall_command(std::string_view command,
                                                                     const platform::FileSystem& files);

// Whether the registration is gone: "HKLM" or "HKCU" (any case), a backslash, the subkey.
std::expected<bool, std::string> validate_uninstall_key(platform::Registry& registry, std::string_view key);

// The flags and the identity store of program management, one per process (uninstall_state());
// tests make their own.
struct UninstallState {
    explicit UninstallState(platform::Clock& clock) : identities(clock) {}
    std::mutex guard;                  // held by one run_uninstaller from start to end
    std::atomic<bool> cancel{false};   // the user asked to stop waiting
    std::atomic<bool> running{false};  // an uninstaller started by us has not ended yet
    IdentityStore identities;
};

std::shared_ptr<UninstallState> uninstall_state();

struct WaitTiming {
    std::chrono::milliseconds poll{500};
    std::chrono::milliseconds limit{std::chrono::seconds(1200)};
};

// Starts a registered uninstaller and waits until it and every helper it started have ended, the
// user stops waiting or the limit passes (then a reaper takes the tree over). The caller holds
// state->guard. Gives the exit code, or kStillRunning, kUninstallerUnavailable, kWaitingStopped or
// the reason it could not start.
std::expected<int, std::string> start_and_wait_uninstaller(const ProgramsContext& context,
                                                           const std::shared_ptr<UninstallState>& state,
                                                           const UninstallCommand& command,
                                                           std::string_view display_name, WaitTiming timing = {});

std::expected<ManagedUninstallOutcome, std::string> wait_for_uninstaller(const ProgramsContext& context,
                                                                         const std::shared_ptr<UninstallState>& state,
                                                                         const InstalledProgram& program,
                                                                         WaitTiming timing = {});

std::expected<ManagedUninstallOutcome, std::string> run_uninstaller(
    const ProgramsContext& context, const std::shared_ptr<UninstallState>& state, std::string_view uninstall_string,
    std::string_view quiet_uninstall_string, std::string_view install_location, std::string_view verify_key,
    WaitTiming timing = {});

// What run_program_uninstaller answers for an outcome.
std::expected<bool, std::string> reduce_outcome(const ManagedUninstallOutcome& outcome);

// ---- Commands ------------------------------------------------------------------------------------

// Everything the commands work through, owned.
struct ProgramsServices {
    std::unique_ptr<platform::Registry> registry;
    std::unique_ptr<platform::ProcessRunner> processes;
    std::unique_ptr<platform::FileSystem> files;
    std::unique_ptr<platform::Environment> environment;
    std::unique_ptr<platform::Clock> clock;
    std::function<std::expected<std::string, std::string>()> boot_time;
    std::shared_ptr<UninstallState> state;
    std::shared_ptr<UpdateSnapshots> snapshots;
    WaitTiming timing;

    ProgramsContext context() const {
        return ProgramsContext{*registry, *processes, *files, *environment, *clock, boot_time};
    }
};

// The system's facilities, the tools folder's runner and the WMI boot time.
ProgramsServices system_programs_services();

}  // namespace od::programs
