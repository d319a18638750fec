/*
 * Reads and writes two start-up settings: a registry DWORD for running in the background, and a
 * schtasks logon task, with an older Run value as fallback, for starting with Windows. The readers
 * turn each failure into a plain yes or no, while the writers return an error text. Nothing is
 * cached: each call opens its own key or starts its own process, so changes made outside the
 * program show at the next read.
 */
#include "settings/startup_settings.h"

#include "base/log.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/environment.h"

namespace od::settings {
namespace {

using platform::Hive;

constexpr std::string_view schtasks_failed = "Failed to run schtasks: ";

// Two kinds of failure come out of this: an error when the tool could not be run, and an output
// whose success() is false when it ran and refused. Callers have to check both. Lossy decoding
// keeps the ASCII words they search for readable even where a localized message holds bytes that
// are not UTF-8.
std::expected<platform::DecodedOutput, platform::ProcessError> schtasks(platform::ProcessRunner& runner,
                                                                        std::vector<std::string> args) {
    platform::ConsoleOptions options;
    options.decoding = platform::Decoding::utf8_lossy;
    return platform::run_console_tool(runner, platform::SystemTool{"schtasks.exe"}, std::move(args), options);
}

// Without /F schtasks would ask for confirmation, which nobody is there to give.
std::vector<std::string> delete_args() { return {"/Delete", "/TN", std::string(kStartupTaskName), "/F"}; }

// A failure to remove the old value never fails a write of the setting.
void remove_legacy_run_value(platform::Registry& registry) {
    auto key = registry.open(Hive::current_user, kRunKey, platform::key_access::write);
    if (!key) return;
    if ((*key)->delete_value(kLegacyRunValue)) {
        od::log::info(kSettingsLogTarget, "Cleaned up legacy HKCU\\Run entry for OrvaneZuzud");
    }
}

}  // namespace

StartupSettingsServices system_startup_settings_services() {
    StartupSettingsServices services;
    services.registry = platform::default_registry();
    services.processes = platform::make_system_tool_runner();
    // The path is looked up at each call, not once when the services are built.
    services.exe_path = [] { return platform::current_exe_path(); };
    return services;
}

bool get_run_in_background(platform::Registry& registry) {
    auto key = registry.open(Hive::current_user, kSettingsKey, platform::key_access::read);
    if (!key) return true;
    auto value = (*key)->get_value(kRunInBackgroundValue);
    if (!value) return true;
    const auto number = value->as_dword();
    // Only a readable number 0 means off: 0 gives false, 1 or 7 gives true, and a text value,
    // which has no number, gives true as well.
    return !number || *number != 0;
}

std::expected<void, std::string> set_run_in_background(platform::Registry& registry, bool enable) {
    // Creating instead of opening lets the first write succeed when the key does not exist yet;
    // the reader only opens it and takes a missing key as on.
    auto key = registry.create(Hive::current_user, kSettingsKey, platform::key_access::all);
    if (!key) return std::unexpected(key.error().text());
    const std::uint32_t data = enable ? 1 : 0;
    // Logged ahead of the write, so the line records the attempt and appears even if the write
    // then fails.
    od::log::info(kSettingsLogTarget, "Registry Mod (DWORD): Key: " + std::string(kSettingsKey) +
                                          " , Value: RunInBackground, Data: " + std::to_string(data));
    if (auto written = (*key)->set_value(kRunInBackgroundValue, platform::RegValue::dword(data)); !written)
        return std::unexpected(written.error().text());
    return {};
}

bool legacy_run_entry_exists(platform::Registry& registry) {
    auto key = registry.open(Hive::current_user, kRunKey, platform::key_access::read);
    if (!key) return false;
    auto value = (*key)->get_value(kLegacyRunValue);
    if (!value) return false;
    const auto text = value->as_text();
    return text && !text->empty();
}

// A failed query, an unlisted task and a disabled task all fall through to the legacy value, so a
// disabled task beside a leftover Run value still reads as on.
bool get_start_with_windows(const StartupSettingsServices& services) {
    auto query = schtasks(*services.processes, {"/Query", "/TN", std::string(kStartupTaskName), "/FO", "CSV", "/NH"});
    if (query && query->success()) {
        // Both sides are lowered before the search: a row with "OrvaneZuzudStartup" and "Ready"
        // gives listed and not disabled, hence true, while "Disabled" in the same row clears it.
        const std::string out = od::text::to_lower(query->out);
        // The query prints the task's own name; "deshabilitad" is the Spanish wording of the state.
        const bool listed = out.find(od::text::to_lower(kStartupTaskName)) != std::string::npos;
        const bool disabled =
            out.find("disabled") != std::string::npos || out.find("deshabilitad") != std::string::npos;
        if (listed && !disabled) return true;
    }
    return legacy_run_entry_exists(*services.registry);
}

std::string startup_task_action(const std::filesystem::path& exe) {
    // The quotes keep a path with spaces in one piece: C:\My Apps\a.exe becomes "C:\My Apps\a.exe"
    // --hidden.
    return "\"" + platform::path_to_utf8(exe) + "\" --hidden";
}

std::expected<void, std::string> set_start_with_windows(const StartupSettingsServices& services, bool enable) {
    // Switching on keeps the old value until the task exists, so a failing schtasks does not
    // lose the user's start-up setting.
    if (!enable) remove_legacy_run_value(*services.registry);
    auto exe = services.exe_path();
    if (!exe) return std::unexpected("Cannot get current exe path: " + exe.error().text());
    const std::string task(kStartupTaskName);

    if (enable) {
        (void)schtasks(*services.processes, delete_args());
        const std::string action = startup_task_action(*exe);
        // The delay is written as minutes and seconds, so 0000:05 starts the program five seconds
        // after logon. /F replaces a task of the same name without asking.
        auto created = schtasks(*services.processes, {"/Create", "/TN", task, "/TR", action, "/SC", "ONLOGON", "/RL",
                                                      "HIGHEST", "/IT", "/F", "/DELAY", "0000:05"});
        if (!created) return std::unexpected(std::string(schtasks_failed) + created.error().text());
        if (!created->success()) {
            return std::unexpected("schtasks /Create failed: " + std::string(od::text::trim(created->err)) + " " +
                                   std::string(od::text::trim(created->out)));
        }
        // The task now exists, so the old value can go; left in place, it would be a second entry
        // starting the program at logon.
        remove_legacy_run_value(*services.registry);
        od::log::info(kSettingsLogTarget,
                      "Created Task Scheduler entry '" + task + "' with highest privileges \u2192 " + action);
        return {};
    }

    auto deleted = schtasks(*services.processes, delete_args());
    if (!deleted) return std::unexpected(std::string(schtasks_failed) + deleted.error().text());
    // A refusal whose text says in English or Spanish that the task does not exist counts as done,
    // so switching off twice succeeds. Any other wording is returned as a failure, with its text
    // already in lower case.
    if (!deleted->success()) {
        const std::string err = od::text::to_lower(deleted->err);
        if (err.find("does not exist") == std::string::npos && err.find("no existe") == std::string::npos)
            return std::unexpected("schtasks /Delete failed: " + err);
    }
    od::log::info(kSettingsLogTarget, "Deleted Task Scheduler entry '" + task + "'");
    return {};
}

}  // namespace od::settings
