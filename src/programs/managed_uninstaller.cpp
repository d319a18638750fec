/*
 * Starts a registered uninstaller, polls its whole process tree and turns the exit code and the
 * state of the registry key into an outcome. A request takes the guard, rereads the inventory and
 * compares it with what the page sent; then the command line is parsed, identity tokens are
 * gathered and the process is started. The key check, the identity check and the ledger entry
 * follow only a success code. The guard lasts for one request, but the running flag lasts as long
 * as the tree is watched, which can be longer when a detached reaper thread takes over. Tokens
 * must come before the start, because the uninstaller may remove what they are read from.
 */
#include "programs/managed_uninstaller.h"

#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "wmi/wmi_queries.h"
#include "platform/files.h"
#include "platform/wmi.h"

namespace od::programs {

namespace {

bool blank(std::string_view text) { return od::text::trim(text).empty(); }

using text::ascii_lower;

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// The text after the program part, without the blanks that separate it; nothing when empty.
std::optional<std::string> tail_after(std::string_view rest) {
    while (!rest.empty() && is_blank_char(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

// The rest is a view into the command passed to split_command, so that text must outlive the
// Split; the program is a copy and has no such limit.
struct Split {
    std::string program;
    std::string_view rest;
};

std::optional<Split> split_command(std::string_view command) {
    std::string_view text = od::text::trim(command);
    if (text.empty()) return std::nullopt;
    if (text.front() == '"') {
        const auto close = text.find('"', 1);
        // An opening quote without a partner gives nothing; the text is not tried again as an
        // unquoted path.
        if (close == std::string_view::npos) return std::nullopt;
        return Split{std::string(text.substr(1, close - 1)), text.substr(close + 1)};
    }
    const std::string lowered = ascii_lower(text);
    // "msiexec /x{...}" names the system's installer without ".exe".
    const auto first_blank = text.find_first_of(" \t");
    const std::string_view first = text.substr(0, first_blank);
    if (ascii_lower(first) == "msiexec") {
        return Split{std::string(first),
                     first_blank == std::string_view::npos ? std::string_view() : text.substr(first_blank)};
    }
    for (std::size_t at = lowered.find(".exe"); at != std::string::npos; at = lowered.find(".exe", at + 1)) {
        const std::size_t end = at + 4;
        if (end == text.size() || is_blank_char(text[end]))
            return Split{std::string(text.substr(0, end)), text.substr(end)};
    }
    return std::nullopt;
}

// The exit code of a Windows process as the outcome carries it.
std::int32_t signed_code(int code) { return static_cast<std::int32_t>(code); }

// Takes ownership of a tree nobody waits for any more and keeps the running flag set while it is
// watched. The detached thread holds shared pointers and a copied interval, nothing from the
// caller's stack or context, so it may outlive the call.
void hand_to_reaper(std::unique_ptr<platform::TreeChild> child, const std::shared_ptr<UninstallState>& state,
                    std::chrono::milliseconds poll) {
    // std::function needs a copyable callable and a unique_ptr capture is not one, hence the
    // shared holder. It also leaves the child reachable here when the thread does not start.
    auto holder = std::make_shared<std::unique_ptr<platform::TreeChild>>(std::move(child));
    auto reaper = [holder, state, poll] {
        for (;;) {
            auto polled = (*holder)->poll_tree();
            // Both a failed poll and an exit code end the watch; an empty optional means the tree
            // still runs.
            if (!polled || polled->has_value()) break;
            std::this_thread::sleep_for(poll);
        }
        // The child is released before the flag is cleared, so a new uninstaller cannot claim the
        // flag while this one is still held.
        holder->reset();
        state->running.store(false);
    };
    if (auto started = od::spawn_detached(std::function<void()>(reaper), ThreadOptions{"uninstall reaper"}); !started) {
        // Nothing would ever clear the flag, which would refuse every later uninstall.
        od::log::warn(kLogTarget,
                      "deep uninstall: cannot watch the uninstaller that keeps running: " + started.error());
        holder->reset();
        state->running.store(false);
    }
}

}  // namespace

std::optional<std::string> uninstaller_path_text(std::string_view command) {
    auto split = split_command(command);
    if (!split) return std::nullopt;
    return std::move(split->program);
}

std::expected<UninstallCommand, std::string> parse_uninstall_command(std::string_view command,
                                                                     const platform::FileSystem& files) {
    if (blank(command)) return std::unexpected(std::string(kNoUninstaller));
    auto split = split_command(command);
    if (!split) return std::unexpected(std::string(kUninstallerUnavailable));
    // Compared as a bare name only: msiexec.exe /x{...} becomes the system tool, while a full path
    // that ends in \msiexec.exe goes through the checks for ordinary programs below.
    const std::string lowered = ascii_lower(split->program);
    // The system's installer, from the system folder, whatever the registration wrote.
    if (lowered == "msiexec" || lowered == "msiexec.exe") {
        return UninstallCommand{platform::SystemTool{"msiexec.exe"}, tail_after(split->rest)};
    }
    const std::string& path = split->program;
    // A relative name such as un.exe stops here, because starting it would depend on a current
    // folder or a search path. Empty quotes give an empty program and stop here too.
    if (!lowered.ends_with(".exe") || platform::winpath::root(path).empty() || !platform::winpath::is_absolute(path)) {
        return std::unexpected(std::string(kUninstallerUnavailable));
    }
    auto info = files.info(path);
    // A folder whose name ends in .exe is refused, unless it is a reparse point.
    if (!files.exists(path) || !info || (info->is_directory() && !info->is_reparse_point())) {
        return std::unexpected(std::string(kUninstallerUnavailable));
    }
    auto native = files.native_path(path);
    if (!native) return std::unexpected(std::string(kUninstallerUnavailable));
    return UninstallCommand{platform::ProgramPath{std::move(*native)}, tail_after(split->rest)};
}

// True means the key is gone, false that it still opens. Just the hive name is folded to upper
// case here; the subkey is passed on as written, so hklm\SOFTWARE\X opens SOFTWARE\X under the
// local machine.
std::expected<bool, std::string> validate_uninstall_key(platform::Registry& registry, std::string_view key) {
    const auto slash = key.find('\\');
    if (slash == std::string_view::npos) return std::unexpected("Invalid uninstall registry key");
    std::string hive_text(key.substr(0, slash));
    for (char& c : hive_text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    platform::Hive hive;
    if (hive_text == "HKLM") {
        hive = platform::Hive::local_machine;
    } else if (hive_text == "HKCU") {
        hive = platform::Hive::current_user;
    } else {
        return std::unexpected("Invalid uninstall registry hive");
    }
    auto opened = registry.open(hive, key.substr(slash + 1), platform::key_access::read);
    if (opened) return false;
    // Only "not found" counts as removed. Another failure, such as denied access, says nothing
    // about the key and is returned as an error, so it cannot pass for a finished removal.
    if (opened.error().code == platform::kErrorFileNotFound) return true;
    return std::unexpected("Cannot verify uninstall registry entry: " + opened.error().text());
}

std::shared_ptr<UninstallState> uninstall_state() {
    // The state is built from the clock, so the clock is created first; statics are destroyed in
    // reverse order, which keeps it alive longer than this reference to the state.
    static auto clock = platform::default_clock();
    static auto state = std::make_shared<UninstallState>(*clock);
    return state;
}

std::expected<int, std::string> start_and_wait_uninstaller(const ProgramsContext& context,
                                                           const std::shared_ptr<UninstallState>& state,
                                                           const UninstallCommand& command,
                                                           std::string_view display_name, WaitTiming timing) {
    // A cancel pressed while nothing was being waited for would otherwise end this wait in its
    // first round.
    state->cancel.store(false);
    bool idle = false;
    // Test and claim are one atomic step, so two callers cannot both start an uninstaller. From
    // here on each way out either clears the flag or passes that duty to the reaper.
    if (!state->running.compare_exchange_strong(idle, true)) return std::unexpected(std::string(kStillRunning));

    platform::ProcessRequest start;
    start.program = command.program;
    start.raw_tail = command.tail;
    auto child = context.processes.spawn_tree(start);
    if (!child) {
        // No process exists, so the claim is given back; otherwise later calls would be answered
        // with kStillRunning.
        state->running.store(false);
        od::log::warn(kLogTarget, "deep uninstall: cannot start " + platform::program_display_name(start.program) +
                                      ": " + child.error().message);
        if (child.error().kind == platform::ProcessErrorKind::not_available ||
            child.error().kind == platform::ProcessErrorKind::refused) {
            return std::unexpected(std::string(kUninstallerUnavailable));
        }
        return std::unexpected("Could not start the uninstaller: " + child.error().message);
    }
    od::log::info(kLogTarget, "deep uninstall: waiting for " + std::string(display_name) + " (pid " +
                                  std::to_string((*child)->pid()) + ")");

    const auto started_at = context.clock.now();
    int exit_code = 0;
    for (;;) {
        auto polled = (*child)->poll_tree();
        // The exit code is looked at before cancel and the limit, so a tree that has ended in this
        // round counts as finished even if the user cancelled at the same moment. With the default
        // timing the limit of 1200 s allows about 2400 polls of 500 ms.
        if (polled && polled->has_value()) {
            exit_code = **polled;
            break;
        }
        const bool stop = !polled || state->cancel.load() || context.clock.now() - started_at >= timing.limit;
        if (stop) {
            if (!polled)
                od::log::warn(kLogTarget, "deep uninstall: cannot watch the uninstaller: " + polled.error().message);
            // The flag stays set after this return. The guard is released with the request, but
            // the next one meets kStillRunning until the reaper is done.
            hand_to_reaper(std::move(*child), state, timing.poll);
            return std::unexpected(std::string(kWaitingStopped));
        }
        context.clock.sleep_for(timing.poll);
    }
    child->reset();
    state->running.store(false);
    return exit_code;
}

std::expected<ManagedUninstallOutcome, std::string> wait_for_uninstaller(const ProgramsContext& context,
                                                                         const std::shared_ptr<UninstallState>& state,
                                                                         const InstalledProgram& program,
                                                                         WaitTiming timing) {
    // Refuses early when a reaper still watches an earlier tree, before any parsing or scanning;
    // the atomic claim later remains the deciding test.
    if (state->running.load()) return std::unexpected(std::string(kStillRunning));
    // The quiet command wins whenever it holds more than blanks, so a quiet string of two spaces
    // falls back to the normal one.
    const std::string& line =
        blank(program.quietUninstallString) ? program.uninstallString : program.quietUninstallString;
    auto command = parse_uninstall_command(line, context.files);
    if (!command) return std::unexpected(command.error());

    // The identity is taken while the program's files and registration still exist.
    const LeftoverScanRequest request = build_scan_request(program);
    // A copy, because a folder found by scanning serves the token scan and the ledger, while the
    // identity check further down gets the request as it was registered.
    LeftoverScanRequest identity_source = request;
    if (blank(request.installLocation)) {
        if (auto folder = scan_program_folders(program, context.files, context.environment)) {
            identity_source.installLocation = *folder;
        }
    }
    // Kept in a local until the uninstaller has succeeded, so a cancelled or failed run hands
    // nothing to the identity store.
    LeftoverTokens tokens = scan_leftover_files(identity_source);

    auto exit_code = start_and_wait_uninstaller(context, state, *command, program.displayName, timing);
    if (!exit_code) return std::unexpected(exit_code.error());
    const std::int32_t code = signed_code(*exit_code);
    // 1602 is the Windows Installer code for a cancel by the user. It is tested first to get its
    // own message; 1603, for example, falls through to the failure text with its number.
    if (code == 1602) return std::unexpected(std::string(kUninstallCancelled));
    if (!is_success_exit(code)) {
        return std::unexpected("Uninstaller failed (exit Some(" + std::to_string(code) +
                               ")); no leftovers were deleted");
    }
    // A success code does not prove that the registration went away, so the registry is asked.
    // Exit 0 with the key still present gives false and leads to a ledger record below.
    auto removed = validate_uninstall_key(context.registry, program.key);
    if (!removed) return std::unexpected(removed.error());
    if (auto kept = state->identities.check_program_identity(request, std::move(tokens)); !kept) {
        return std::unexpected(kept.error());
    }
    const ManagedUninstallOutcome outcome = outcome_of(code, *removed);
    if (needs_ledger(outcome)) {
        // An empty std::function would throw when called, so its absence is turned into an
        // ordinary error. Exit 0 with the key gone never gets here and needs no boot time.
        auto boot = context.boot_time ? context.boot_time() : std::unexpected(std::string("no boot time source"));
        if (!boot) {
            od::log::warn(kLogTarget, "deep uninstall: boot time unavailable: " + boot.error());
            return std::unexpected(std::string(kLedgerUnavailable));
        }
        const std::string folder =
            blank(program.installLocation) ? identity_source.installLocation : program.installLocation;
        if (auto recorded = record_pending(context.registry, *boot, Pending{folder, outcome}); !recorded) {
            return std::unexpected(recorded.error());
        }
    }
    return outcome;
}

std::expected<ManagedUninstallOutcome, std::string> run_uninstaller(const ProgramsContext& context,
                                                                    const std::shared_ptr<UninstallState>& state,
                                                                    std::string_view uninstall_string,
                                                                    std::string_view quiet_uninstall_string,
                                                                    std::string_view install_location,
                                                                    std::string_view verify_key, WaitTiming timing) {
    // try_to_lock refuses a second request at once instead of queueing it behind a wait of up to
    // 20 minutes. The lock is held until this function returns.
    std::unique_lock guard(state->guard, std::try_to_lock);
    if (!guard.owns_lock()) return std::unexpected(std::string(kAlreadyRunning));
    auto programs = run_program_inventory_script(context);
    if (!programs) return std::unexpected(programs.error());
    auto program = find_program_by_name_ci(std::move(*programs), verify_key);
    if (!program) return std::unexpected(std::string(kNoLongerRegistered));
    // The page's strings are compared and never run; what is started comes from the inventory just
    // read. The comparison is exact, so even a difference in letter case asks for a refresh.
    if (program->uninstallString != uninstall_string || program->quietUninstallString != quiet_uninstall_string ||
        program->installLocation != install_location) {
        return std::unexpected(std::string(kRegistrationChanged));
    }
    return wait_for_uninstaller(context, state, *program, timing);
}

// Exit 1641 always ends in the message, because the restart has begun. Exit 3010 with the key gone
// passes canScanLeftovers on, and a key that stayed gives the message whatever the code.
std::expected<bool, std::string> reduce_outcome(const ManagedUninstallOutcome& outcome) {
    if (outcome.registrationRemoved && !outcome.restartInitiated) return outcome.canScanLeftovers;
    return std::unexpected(std::string(kNativeFinished));
}

// ---- Commands ------------------------------------------------------------------------------------

ProgramsServices system_programs_services() {
    ProgramsServices s;
    s.registry = platform::default_registry();
    s.processes = platform::make_system_tool_runner();
    s.files = platform::default_file_system();
    s.environment = platform::default_environment();
    s.clock = platform::default_clock();
    // COM belongs to the thread that starts it: the query runs on a thread of its own.
    s.boot_time = []() -> std::expected<std::string, std::string> {
        // The client is created, used and destroyed inside the worker. The checks below peel off
        // three layers in turn: the thread did not start, it did not deliver a result, or the
        // query itself failed.
        auto worker = od::spawn([] {
            auto client = platform::wmi::default_client();
            return wmi_queries::boot_time(*client);
        });
        if (!worker) return std::unexpected(worker.error());
        auto rows = worker->join();
        if (!rows) return std::unexpected(rows.error().message);
        if (!*rows) return std::unexpected((*rows).error().text);
        if ((*rows)->empty()) return std::unexpected(std::string("no boot time"));
        return (**rows)[0].LastBootUpTime;
    };
    // Each call builds new services but shares this one state, so command groups set up separately
    // still respect the same guard and running flag.
    s.state = uninstall_state();
    // The snapshots take the clock by reference. It sits behind a unique_ptr, so moving the
    // returned struct leaves its address unchanged.
    s.snapshots = std::make_shared<UpdateSnapshots>(*s.clock);
    return s;
}

}  // namespace od::programs
