#include "maintenance/system_tools.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "commands/events.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/powershell.h"
#include "platform/ps_literal.h"
#include "records/json_value.h"

namespace od::maintenance {
namespace {

using platform::ProcessRunner;

constexpr std::size_t kRawQuoteBytes = 200;

platform::PowerShellOptions hidden_options() {
    platform::PowerShellOptions options;
    options.flags = platform::ps_flags::hidden_noninteractive();
    return options;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text::equals_ascii_ignore_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// ---- Cleanup -----------------------------------------------------------------------------------

std::expected<std::map<std::string, std::string>, std::string> read_cleanup_sizes(std::string_view output) {
    auto value = json::parse(output);
    if (!value) {
        return std::unexpected("JSON parse error: " + value.error() +
                               " | raw: " + std::string(text::utf8_prefix(output, kRawQuoteBytes)));
    }
    std::map<std::string, std::string> sizes;
    if (value->is_object()) {
        for (const auto& [key, member] : value->as_object()) {
            if (member.is_string()) sizes.emplace(key, member.as_string());
        }
    }
    return sizes;
}

std::expected<std::map<std::string, std::string>, std::string> get_cleanup_sizes(CleanupBackend& backend) {
    auto report = backend.size_report();
    if (!report) return std::unexpected(std::move(report.error()));
    return read_cleanup_sizes(*report);
}

std::expected<std::string, std::string> run_smart_cleanup(CleanupBackend& backend,
                                                          std::span<const std::string> options) {
    auto steps = cleanup_steps_for(options);
    if (steps.empty()) return std::string("No options selected.");
    auto outcome = backend.clean(steps);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->exit_code == 0) return std::string("Cleanup completed successfully.");
    return "Cleanup ran with some warnings: " + outcome->err;
}

// ---- Drives ------------------------------------------------------------------------------------

std::optional<char> drive_letter_of(std::string_view text) {
    if (text.size() == 2 && text[1] == ':') text.remove_suffix(1);
    if (text.size() != 1 || !is_ascii_letter(text[0])) return std::nullopt;
    return text[0];
}

std::string defrag_analysis_script(std::string_view drive_letter) {
    return "$d = " + platform::ps_quote(drive_letter) +
           " -replace ':', ''; $p = 0; defrag.exe \"$($d):\" /A 2>&1 | ForEach-Object { if (\"$_\" -match "
           "'(\\d+)([.,]\\d+)?\\s*%') { $p = [double]$Matches[1] } }; Write-Output $p";
}

double read_fragmentation(std::string_view output) {
    std::string_view trimmed = text::trim(output);
    double value = 0;
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (error != std::errc() || end != trimmed.data() + trimmed.size() || !std::isfinite(value)) return 0;
    return value;
}

std::expected<double, std::string> analyze_drive_fragmentation(ProcessRunner& runner, std::string_view drive_letter) {
    if (!drive_letter_of(drive_letter)) return std::unexpected(std::string(kDriveLetterRefusal));
    auto ran = platform::run_powershell_inline(runner, defrag_analysis_script(drive_letter), hidden_options());
    if (!ran) return std::unexpected(ran.error().text());
    return read_fragmentation(ran->out);
}

std::string optimize_drive_command(std::string_view drive_letter, bool is_ssd) {
    return "Optimize-Volume -DriveLetter " + platform::ps_quote(drive_letter) + (is_ssd ? " -ReTrim" : " -Defrag") +
           " -Verbose";
}

std::expected<std::string, std::string> optimize_drive(ProcessRunner& runner, std::string_view drive_letter,
                                                       bool is_ssd) {
    auto options = hidden_options();
    options.log_target = std::string(kSystemToolsLog);
    options.log_prefix = "Executing PowerShell (Optimize Drive): ";
    auto ran = platform::run_powershell_inline(runner, optimize_drive_command(drive_letter, is_ssd), options);
    if (!ran) return std::unexpected(ran.error().text());
    if (ran->exit_code != 0) return std::unexpected(std::move(ran->err));
    return "Drive " + std::string(drive_letter) + " optimization completed successfully.";
}

// ---- Repair tools ------------------------------------------------------------------------------

std::optional<double> parse_progress_percent(std::string_view line) {
    std::size_t percent = line.find('%');
    if (percent == std::string_view::npos) return std::nullopt;
    std::size_t end = percent;
    while (end > 0 && line[end - 1] == ' ') --end;
    std::size_t start = end;
    while (start > 0) {
        char c = line[start - 1];
        if ((c >= '0' && c <= '9') || c == '.' || c == ',') {
            --start;
        } else {
            break;
        }
    }
    std::string token(line.substr(start, end - start));
    std::size_t first = token.find_first_not_of(".,");
    if (first == std::string::npos) return std::nullopt;
    std::size_t last = token.find_last_not_of(".,");
    token = token.substr(first, last - first + 1);
    std::replace(token.begin(), token.end(), ',', '.');
    double value = 0;
    auto [ptr, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
    if (!(value >= 0 && value <= 100)) return std::nullopt;
    return value;
}

namespace {

platform::ProcessRequest powershell_request(std::string_view script) {
    platform::ProcessRequest request;
    request.program = platform::SystemTool{"powershell.exe"};
    request.args = platform::ps_flags::hidden_noninteractive();
    request.args.emplace_back("-Command");
    request.args.emplace_back(script);
    return request;
}

std::expected<std::string, std::string> run_streaming(ProcessRunner& runner, std::string_view script,
                                                      std::string_view log_line, std::string_view reply,
                                                      const EventSink& emit) {
    log::info(kSystemToolsLog, log_line);
    auto child = runner.spawn_piped(powershell_request(script));
    if (!child) return std::unexpected(child.error().text());
    if (auto lines = (*child)->take_stdout()) {
        while (auto line = lines->read_line()) {
            if (!text::is_valid_utf8(*line)) continue;
            std::string_view trimmed = text::trim(*line);
            if (trimmed.empty()) continue;
            if (auto percent = parse_progress_percent(trimmed)) {
                emit(commands::events::dism_progress, json::to_text(json::Value::from_f64(*percent)));
            } else {
                emit(commands::events::maintenance_output, json::to_text(json::Value(trimmed)));
            }
        }
    }
    auto waited = (*child)->wait();
    if (!waited) return std::unexpected(waited.error().text());
    return std::string(reply);
}

bool holds_line(std::string_view output, std::string_view wanted) {
    return std::ranges::any_of(text::lines(output),
                               [wanted](std::string_view line) { return text::trim(line) == wanted; });
}

}  // namespace

std::expected<std::string, std::string> run_maintenance(ProcessRunner& runner, std::string_view tool,
                                                        const EventSink& emit) {
    if (tool == "dism") {
        return run_streaming(runner, kDismScript, "Executing DISM via PowerShell (UTF-8 output)",
                             "DISM repair completed.", emit);
    }
    if (tool == "sfc") {
        return run_streaming(runner, kSfcScript, "Executing SFC via PowerShell (UTF-8 output)", "SFC scan completed.",
                             emit);
    }
    if (tool == "chkdsk") {
        log::info(kSystemToolsLog, "Scheduling CHKDSK via registry");
        auto ran = platform::run_powershell_inline(runner, kChkdskScript, hidden_options());
        if (!ran) return std::unexpected(ran.error().text());
        if (holds_line(ran->out, "Scheduled")) return std::string("CHKDSK_SCHEDULED");
        std::string detail(text::trim(ran->err));
        std::string message = "Could not schedule the disk check";
        if (!detail.empty()) message += ": " + detail;
        return std::unexpected(std::move(message));
    }
    if (tool == "reliability") {
        platform::ProcessRequest request;
        request.program = platform::SystemTool{"perfmon.exe"};
        request.args = {"/rel"};
        auto started = runner.start_detached(request);
        if (!started) return std::unexpected(started.error().text());
        return std::string("Reliability Monitor opened.");
    }
    return std::unexpected(std::string("Unknown tool"));
}

// ---- Registry cleaner --------------------------------------------------------------------------

std::vector<std::string> split_findings(std::string_view output) {
    if (output.size() >= 3 && output.substr(0, 3) == "\xEF\xBB\xBF") output.remove_prefix(3);
    std::string decoded = text::utf8_lossy(output);
    std::string_view rest = text::trim(decoded);
    std::vector<std::string> findings;
    while (!rest.empty()) {
        std::size_t cut = rest.find("|||");
        std::string_view piece = text::trim(rest.substr(0, cut));
        if (!piece.empty()) findings.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 3);
    }
    return findings;
}

std::expected<std::vector<std::string>, std::string> run_registry_cleaner(ProcessRunner& runner) {
    // No -OutputEncoding: Windows PowerShell 5.1 knows no such switch and would run nothing; the
    // script sets the console's encoding itself.
    platform::PowerShellOptions options = hidden_options();
    options.decoding = platform::Decoding::none;
    auto ran = platform::run_powershell_inline(runner, kRegistryScanScript, options);
    if (!ran) return std::unexpected(ran.error().text());
    return split_findings(ran->out);
}

namespace {

constexpr std::string_view kUninstall = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";
constexpr std::string_view kUninstall32 = R"(Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall)";

struct Place {
    std::string_view hive;
    std::string_view key;
};

// The places a scan reports: keys one level below these ...
constexpr Place kKeyPlaces[] = {
    {"HKCU", kUninstall},
    {"HKLM", kUninstall},
    {"HKLM", kUninstall32},
    {"HKLM", R"(Software\Microsoft\Windows\CurrentVersion\App Paths)"},
    {"HKLM", R"(Software\WOW6432Node\Microsoft\Windows\CurrentVersion\App Paths)"},
    {"HKCU", R"(Software\Classes\CLSID)"},
    {"HKLM", R"(SOFTWARE\Microsoft\Windows\Help)"},
};
// ... and values directly in these.
constexpr Place kValuePlaces[] = {
    {"HKLM", R"(SOFTWARE\Microsoft\Windows\CurrentVersion\SharedDLLs)"},
    {"HKCU", R"(Software\Classes\Local Settings\Software\Microsoft\Windows\Shell\MuiCache)"},
    {"HKLM", R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts)"},
    {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion\Run)"},
    {"HKLM", R"(Software\Microsoft\Windows\CurrentVersion\Run)"},
    {"HKLM", R"(Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Run)"},
};

bool holds_unsafe(std::string_view text) { return text.find_first_of("$&;<>|`") != std::string_view::npos; }

// Whether a backslash-separated path has a "." or ".." step, or a slash, which PowerShell's
// registry drive (and the task scheduler) also read as a separator: either would make the path
// name a key above the one the text seems to name.
// With `trailing_dots`, also a step that ends in a dot or blank, which a file-system name would
// lose ("Windows." is "Windows").
bool has_relative_step(std::string_view path, bool trailing_dots = false) {
    if (path.find('/') != std::string_view::npos) return true;
    std::size_t at = 0;
    for (;;) {
        const auto next = path.find('\\', at);
        const auto part = path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        if (part == "." || part == "..") return true;
        if (trailing_dots && (part.ends_with('.') || part.ends_with(' '))) return true;
        if (next == std::string_view::npos) return false;
        at = next + 1;
    }
}

bool inside_places(const RegistryTarget& target) {
    if (target.key.empty() || has_relative_step(target.key)) return false;
    if (target.value) {
        if (target.value->empty()) return false;
        return std::any_of(std::begin(kValuePlaces), std::end(kValuePlaces), [&](const Place& place) {
            return place.hive == target.hive && text::equals_ascii_ignore_case(target.key, place.key);
        });
    }
    return std::any_of(std::begin(kKeyPlaces), std::end(kKeyPlaces), [&](const Place& place) {
        if (place.hive != target.hive || target.key.size() <= place.key.size() + 1) return false;
        if (!starts_with_ignore_case(target.key, place.key) || target.key[place.key.size()] != '\\') return false;
        return target.key.find('\\', place.key.size() + 1) == std::string::npos;
    });
}

std::string outside_places(std::string_view entry) {
    return "Skipping registry entry outside the cleaner's places: " + std::string(entry);
}

std::string drive_path(std::string_view hive, std::string_view key) {
    return std::string(hive) + ":\\" + std::string(key);
}

// "OK" only when the command said so: anything else, a start failure included, is not fixed.
bool deleted(ProcessRunner& runner, const std::string& command) {
    auto ran = platform::run_powershell_inline(runner, command, hidden_options());
    return ran && text::trim(ran->out) == "OK";
}

}  // namespace

std::expected<RegistryFix, std::string> plan_registry_fix(std::string_view raw) {
    std::string_view entry = text::trim(raw);
    if (entry.find('|') != std::string_view::npos) {
        std::size_t first = entry.find('|');
        std::size_t second = entry.find('|', first + 1);
        if (second == std::string_view::npos)
            return std::unexpected("Skipping malformed registry entry: " + std::string(entry));
        std::string_view hive = entry.substr(first + 1, second - first - 1);
        if (hive != "HKCU" && hive != "HKLM") {
            return std::unexpected("Skipping malformed registry entry: " + std::string(entry));
        }
        std::string_view place = entry.substr(second + 1);
        RegistryTarget target{std::string(hive), std::string(place), std::nullopt};
        if (std::size_t sep = place.find("::"); sep != std::string_view::npos) {
            target.key = std::string(place.substr(0, sep));
            target.value = std::string(place.substr(sep + 2));
        }
        if (holds_unsafe(target.key) || (target.value && holds_unsafe(*target.value))) {
            return std::unexpected("Skipping potentially unsafe registry path: " + std::string(entry));
        }
        if (!inside_places(target)) return std::unexpected(outside_places(entry));
        return RegistryFix{{std::move(target)}, false};
    }
    std::string_view hive;
    std::string_view prefix;
    if (entry.starts_with("[HKCU] ")) {
        hive = "HKCU";
        prefix = "[HKCU] ";
    } else if (entry.starts_with("[HKLM] ")) {
        hive = "HKLM";
        prefix = "[HKLM] ";
    } else {
        return std::unexpected("Skipping unknown registry entry format: " + std::string(entry));
    }
    std::string_view name = entry;
    while (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    if (holds_unsafe(name)) return std::unexpected("Skipping potentially unsafe key name: " + std::string(name));
    if (name.empty() || name.find('\\') != std::string_view::npos || has_relative_step(name)) {
        return std::unexpected(outside_places(entry));
    }
    RegistryFix fix;
    fix.short_form = true;
    fix.candidates.push_back({std::string(hive), std::string(kUninstall) + "\\" + std::string(name), std::nullopt});
    if (hive == "HKLM") {
        fix.candidates.push_back(
            {std::string(hive), std::string(kUninstall32) + "\\" + std::string(name), std::nullopt});
    }
    return fix;
}

std::string key_deletion_command(std::string_view hive, std::string_view key) {
    return "$p = " + platform::ps_quote(drive_path(hive, key)) +
           "; if (Test-Path -LiteralPath $p) { try { Remove-Item -LiteralPath $p -Recurse -Force -ErrorAction Stop; "
           "Write-Output 'OK' } catch { Write-Output 'FAILED' } } else { Write-Output 'SKIP' }";
}

// Remove-ItemProperty takes its -Name as a wildcard pattern, so the value is deleted through the
// registry class, which takes the name as it is.
std::string value_deletion_command(std::string_view hive, std::string_view key, std::string_view value) {
    std::string root =
        hive == "HKCU" ? "[Microsoft.Win32.Registry]::CurrentUser" : "[Microsoft.Win32.Registry]::LocalMachine";
    return "$k = " + root + ".OpenSubKey(" + platform::ps_quote(key) + ", $true); if ($k) { try { $k.DeleteValue(" +
           platform::ps_quote(value) +
           ", $true); Write-Output 'OK' } catch { Write-Output 'FAILED' } finally { $k.Close() } } else { Write-Output "
           "'SKIP' }";
}

std::uint32_t fix_registry_issues(ProcessRunner& runner, std::span<const std::string> entries) {
    std::uint32_t fixed = 0;
    for (const auto& raw : entries) {
        std::string_view entry = text::trim(raw);
        auto plan = plan_registry_fix(entry);
        if (!plan) {
            log::warn(kSystemToolsLog, plan.error());
            continue;
        }
        for (const auto& target : plan->candidates) {
            std::string command = target.value ? value_deletion_command(target.hive, target.key, *target.value)
                                               : key_deletion_command(target.hive, target.key);
            if (!deleted(runner, command)) continue;
            ++fixed;
            log::info(kSystemToolsLog,
                      "Fixed registry issue: " +
                          (plan->short_form ? drive_path(target.hive, target.key) : std::string(entry)));
            break;
        }
    }
    return fixed;
}

// ---- Scheduled tasks ---------------------------------------------------------------------------

std::expected<std::vector<Task>, std::string> read_task_list(std::string_view output) {
    auto tasks = json::from_text<std::vector<Task>>(output);
    if (!tasks) return std::unexpected("Unable to read scheduled tasks: " + tasks.error());
    return std::move(*tasks);
}

std::expected<std::vector<Task>, std::string> list_scheduled_tasks(ProcessRunner& runner) {
    auto ran = platform::run_powershell_inline(runner, kTaskListScript, hidden_options());
    if (!ran) return std::unexpected(ran.error().text());
    if (ran->exit_code != 0) return std::unexpected(std::string(text::trim(ran->err)));
    return read_task_list(ran->out);
}

std::expected<std::vector<std::vector<std::string>>, std::string> get_scheduled_tasks(ProcessRunner& runner) {
    auto tasks = list_scheduled_tasks(runner);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    std::vector<std::vector<std::string>> rows;
    rows.reserve(tasks->size());
    for (auto& task : *tasks) rows.push_back({std::move(task.name), std::move(task.path), std::move(task.state)});
    return rows;
}

std::string full_task_name(std::string_view task_path, std::string_view task_name) {
    while (!task_path.empty() && task_path.back() == '\\') task_path.remove_suffix(1);
    return std::string(task_path) + "\\" + std::string(task_name);
}

namespace {

constexpr std::string_view kSystemTaskFolder = R"(\Microsoft\Windows\)";
constexpr std::string_view kEssential = "Essential Windows tasks cannot be changed here";

std::string fold_backslashes(std::string_view text) {
    std::string folded;
    for (char c : text) {
        if (c == '\\' && !folded.empty() && folded.back() == '\\') continue;
        folded += c;
    }
    return folded;
}

}  // namespace

std::optional<std::string> task_switch_refusal(std::string_view task_name, std::string_view task_path) {
    if (!task_path.empty() && starts_with_ignore_case(task_path, kSystemTaskFolder)) return std::string(kEssential);
    // A path without its leading backslash would dodge the test above and still name the system
    // folder to the scheduler ("Microsoft\Windows\..."); only the empty path means the root.
    if ((!task_path.empty() && task_path.front() != '\\') || holds_unsafe(task_name) || holds_unsafe(task_path) ||
        task_name.find('\\') != std::string_view::npos || has_relative_step(task_name, true) ||
        has_relative_step(task_path, true)) {
        return std::string("Invalid task name or path");
    }
    // The task scheduler reads "\\Microsoft\Windows\X" as the protected folder too.
    if (starts_with_ignore_case(fold_backslashes(full_task_name(task_path, task_name)), kSystemTaskFolder)) {
        return std::string(kEssential);
    }
    return std::nullopt;
}

std::expected<void, std::string> set_scheduled_task_status(ProcessRunner& runner, std::string_view task_name,
                                                           std::string_view task_path, bool enabled) {
    if (auto refusal = task_switch_refusal(task_name, task_path)) return std::unexpected(std::move(*refusal));
    std::string full = full_task_name(task_path, task_name);
    std::string flag = enabled ? "/ENABLE" : "/DISABLE";
    platform::ConsoleOptions options;
    options.decoding = platform::Decoding::utf8_lossy;
    options.log_target = std::string(kSystemToolsLog);
    options.log_text = "schtasks /change /TN \"" + full + "\" " + flag;
    auto ran = platform::run_console_tool(runner, platform::SystemTool{"schtasks.exe"}, {"/change", "/TN", full, flag},
                                          options);
    if (!ran) return std::unexpected("Failed to execute schtasks: " + ran.error().text());
    if (ran->exit_code != 0) {
        std::string_view detail = text::trim(ran->err).empty() ? ran->out : ran->err;
        return std::unexpected("schtasks failed: " + std::string(text::trim(detail)));
    }
    auto tasks = list_scheduled_tasks(runner);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    auto task = std::find_if(tasks->begin(), tasks->end(),
                             [&](const Task& t) { return t.name == task_name && t.path == task_path; });
    if (task == tasks->end()) return std::unexpected(std::string("Scheduled task no longer exists"));
    bool disabled = task->state == "Disabled";
    if (enabled == disabled) return std::unexpected(std::string("Windows did not retain the requested task state"));
    return {};
}

// ---- Services ----------------------------------------------------------------------------------

namespace {

// A cleanup that cannot run, with the reason.
class UnavailableCleanup final : public CleanupBackend {
public:
    explicit UnavailableCleanup(std::string reason) : reason_(std::move(reason)) {}
    std::expected<std::string, std::string> size_report() override { return std::unexpected(reason_); }
    std::expected<Outcome, std::string> clean(std::span<const CleanupStep* const>) override {
        return std::unexpected(reason_);
    }

private:
    std::string reason_;
};

}  // namespace

SystemToolsServices system_tools_services() {
    SystemToolsServices services;
    services.processes = std::shared_ptr<ProcessRunner>(platform::make_system_tool_runner());
#ifdef _WIN32
    services.cleanup = make_powershell_cleanup(services.processes);
#else
    auto folders = platform::default_folders();
    auto local = platform::local_data_dir(*folders);
    if (local) {
        services.cleanup = make_stand_in_cleanup(*local / "windows-stand-in");
    } else {
        services.cleanup =
            std::make_unique<UnavailableCleanup>("The local data folder is not available: " + local.error().text());
    }
#endif
    return services;
}

}  // namespace od::maintenance
