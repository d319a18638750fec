/*
 * Runs Windows maintenance jobs through a process runner or cleanup backend handed in by the
 * caller, and turns their text output into values or an error string. Registry cleaning spans two
 * calls: the scan keeps its findings in a RegistryScanMemory and returns one text line for each,
 * and the fix accepts only lines that this memory still knows, so a scan has to come first. The
 * fix script then tests the entry once more before deleting it. Switching a scheduled task passes
 * a refusal check first and is confirmed afterwards by listing the tasks again. The DISM and SFC
 * repairs report through an event sink while they run.
 */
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

// Upper limit, in bytes, on how much of an unparsable size report is quoted in the error message.
constexpr std::size_t kRawQuoteBytes = 200;

// Common base for the inline PowerShell runs; callers add a time limit, a decoding or log settings
// to their own copy.
platform::PowerShellOptions hidden_options() {
    platform::PowerShellOptions options;
    options.flags = platform::ps_flags::hidden_noninteractive();
    return options;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length test runs first, so a text shorter than the prefix is a plain mismatch.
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
    // Valid JSON that is not an object gives an empty map, not an error; only text that fails to
    // parse is one.
    if (value->is_object()) {
        for (const auto& [key, member] : value->as_object()) {
            // Members that are not strings are dropped one by one, so one odd member does not cost
            // the others.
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
    // With nothing to do the backend is not called, and the caller gets an ordinary reply instead
    // of an error.
    if (steps.empty()) return std::string("No options selected.");
    auto outcome = backend.clean(steps);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // A non-zero exit code still counts as a result: the caller gets the error output inside a
    // success text. Only a clean() call that itself fails becomes an error.
    if (outcome->exit_code == 0) return std::string("Cleanup completed successfully.");
    return "Cleanup ran with some warnings: " + outcome->err;
}

// ---- Drives ------------------------------------------------------------------------------------

std::optional<char> drive_letter_of(std::string_view text) {
    // Accepts "C" and "C:" and gives 'C' for both. "C:\" has three characters and is refused, and
    // a lone ":" fails the letter test.
    if (text.size() == 2 && text[1] == ':') text.remove_suffix(1);
    if (text.size() != 1 || !is_ascii_letter(text[0])) return std::nullopt;
    return text[0];
}

// The script removes a colon from the letter and adds its own, so "C" and "C:" both analyse "C:".
// Each output line with a percentage overwrites $p, so the last such line wins, and only the
// digits before the separator are kept: "12.5%" yields 12. Without any percentage the script
// prints 0.
std::string defrag_analysis_script(std::string_view drive_letter) {
    return "$d = " + platform::ps_quote(drive_letter) +
           " -replace ':', ''; $p = 0; $defrag = Join-Path $env:SystemRoot 'System32\\defrag.exe'; & $defrag "
           "\"$($d):\" /A 2>&1 | ForEach-Object { if (\"$_\" -match "
           "'(\\d+)([.,]\\d+)?\\s*%') { $p = [double]$Matches[1] } }; Write-Output $p";
}

// The whole trimmed text must be one number, so "12 %" gives 0. Unreadable output and a real zero
// look the same to the caller.
double read_fragmentation(std::string_view output) {
    std::string_view trimmed = text::trim(output);
    double value = 0;
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // from_chars also accepts "inf" and "nan", which the finite test turns into 0.
    if (error != std::errc() || end != trimmed.data() + trimmed.size() || !std::isfinite(value)) return 0;
    return value;
}

// The letter is checked before it goes into the script. The text is passed on with its colon, if
// any, because the script strips that itself.
std::expected<double, std::string> analyze_drive_fragmentation(ProcessRunner& runner, std::string_view drive_letter) {
    if (!drive_letter_of(drive_letter)) return std::unexpected(std::string(kDriveLetterRefusal));
    auto ran = platform::run_powershell_inline(runner, defrag_analysis_script(drive_letter), hidden_options());
    if (!ran) return std::unexpected(ran.error().text());
    return read_fragmentation(ran->out);
}

// The letter is quoted but not checked here; optimize_drive does that before it calls this. An SSD
// gets -ReTrim and other drives get -Defrag.
std::string optimize_drive_command(std::string_view drive_letter, bool is_ssd) {
    return "Optimize-Volume -DriveLetter " + platform::ps_quote(drive_letter) + (is_ssd ? " -ReTrim" : " -Defrag") +
           " -Verbose";
}

std::expected<std::string, std::string> optimize_drive(ProcessRunner& runner, std::string_view drive_letter,
                                                       bool is_ssd) {
    // -DriveLetter binds to a list of characters, so "CD" would act on two drives and "C:" on
    // drive ':' as well; only a bare letter reaches the cmdlet.
    if (drive_letter.size() != 1 || !is_ascii_letter(drive_letter[0]))
        return std::unexpected(std::string(kDriveLetterRefusal));
    auto options = hidden_options();
    options.log_target = std::string(kSystemToolsLog);
    options.log_prefix = "Executing PowerShell (Optimize Drive): ";
    auto ran = platform::run_powershell_inline(runner, optimize_drive_command(drive_letter, is_ssd), options);
    if (!ran) return std::unexpected(ran.error().text());
    // A non-zero exit code makes the cmdlet's error output, untrimmed, the error text.
    if (ran->exit_code != 0) return std::unexpected(std::move(ran->err));
    return "Drive " + std::string(drive_letter) + " optimization completed successfully.";
}

// ---- Repair tools ------------------------------------------------------------------------------

std::optional<double> parse_progress_percent(std::string_view line) {
    // Reads the number just before the first percent sign; later ones are ignored. For "...45,5 %"
    // the blank is skipped, the backward walk takes "...45,5", the outer dots are cut off, the
    // comma becomes a dot, and the result is 45.5.
    std::size_t percent = line.find('%');
    if (percent == std::string_view::npos) return std::nullopt;
    std::size_t end = percent;
    while (end > 0 && line[end - 1] == ' ') --end;
    std::size_t start = end;
    // The walk goes backwards from the sign and stops at the first character that is neither
    // digit, dot nor comma, so a bar or words in front of the number do not matter.
    while (start > 0) {
        char c = line[start - 1];
        if ((c >= '0' && c <= '9') || c == '.' || c == ',') {
            --start;
        } else {
            break;
        }
    }
    std::string token(line.substr(start, end - start));
    // Dots and commas at the edges are punctuation or progress dots, not part of the number. A
    // token made only of them holds no number at all.
    std::size_t first = token.find_first_not_of(".,");
    if (first == std::string::npos) return std::nullopt;
    std::size_t last = token.find_last_not_of(".,");
    token = token.substr(first, last - first + 1);
    // from_chars knows only the dot as decimal separator, whatever the locale, while the tools may
    // print a comma.
    std::replace(token.begin(), token.end(), ',', '.');
    double value = 0;
    auto [ptr, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // A token with two separators, such as "1,234.5", becomes "1.234.5"; parsing stops at the
    // second dot, and the leftover text makes it no percentage.
    if (error != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
    // A figure such as 150 is not progress, so run_streaming then passes its line on as ordinary
    // output.
    if (!(value >= 0 && value <= 100)) return std::nullopt;
    return value;
}

namespace {

platform::ProcessRequest powershell_request(std::string_view script) {
    platform::ProcessRequest request;
    request.program = platform::SystemTool{"powershell.exe"};
    request.args = platform::ps_flags::hidden_noninteractive();
    // powershell.exe takes everything after -Command as script text, so the flags must stand
    // before it and the script must come last.
    request.args.emplace_back("-Command");
    request.args.emplace_back(script);
    return request;
}

// Runs a script and forwards its output line by line while it is still running. The reply is a
// fixed text, returned once the process has ended and been waited for.
std::expected<std::string, std::string> run_streaming(ProcessRunner& runner, std::string_view script,
                                                      std::string_view log_line, std::string_view reply,
                                                      const EventSink& emit) {
    log::info(kSystemToolsLog, log_line);
    auto child = runner.spawn_piped(powershell_request(script));
    if (!child) return std::unexpected(child.error().text());
    if (auto lines = (*child)->take_stdout()) {
        // Output is read to its end before wait(): a child whose pipe is full blocks on writing,
        // and waiting for it first could then last forever.
        while (auto line = lines->read_line()) {
            // Lines that are not valid UTF-8 are dropped, so they reach neither event's JSON
            // payload.
            if (!text::is_valid_utf8(*line)) continue;
            std::string_view trimmed = text::trim(*line);
            if (trimmed.empty()) continue;
            // A line goes to one event only: with a readable percentage it is sent as a bare
            // number and its text is lost, otherwise it is sent as a JSON string. SFC progress
            // uses the same dism_progress event.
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

// The whole trimmed line must equal the wanted word, so a message that merely contains "Scheduled"
// does not count as success.
bool holds_line(std::string_view output, std::string_view wanted) {
    return std::ranges::any_of(text::lines(output),
                               [wanted](std::string_view line) { return text::trim(line) == wanted; });
}

}  // namespace

// The tool names are compared exactly, and anything else is refused as unknown. DISM and SFC block
// until they end and emit events; the other two tools never use the sink.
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
        platform::PowerShellOptions options = hidden_options();
        options.time_limit = kDiskCheckScheduleTimeLimit;
        auto ran = platform::run_powershell_inline(runner, kChkdskScript, options);
        if (!ran) return std::unexpected(ran.error().text());
        // Success is decided by the script's own marker line, not by its exit code. The reply is a
        // fixed code word instead of a sentence, so changing it affects whoever compares it.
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
        // The monitor is only started, not waited for, so the reply says nothing about how it
        // ends.
        auto started = runner.start_detached(request);
        if (!started) return std::unexpected(started.error().text());
        return std::string("Reliability Monitor opened.");
    }
    return std::unexpected(std::string("Unknown tool"));
}

// ---- Registry cleaner --------------------------------------------------------------------------

namespace {

constexpr std::string_view kUninstall = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";
constexpr std::string_view kUninstall32 = R"(Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall)";
constexpr std::string_view kRun = R"(Software\Microsoft\Windows\CurrentVersion\Run)";

// The places the scan examines, as it writes them, with the test that finds an entry broken.
struct ScanPlace {
    std::string_view category;
    std::string_view hive;
    std::string_view key;
    // True when the entries are values of the key, false when they are its subkeys. It decides how
    // the fix looks the entry up and how it deletes it.
    bool values;
    // Name of a PowerShell function that goes into the fix script unquoted, so it must come from
    // this table and never from scan output.
    std::string_view test;
};
// Category, hive, key and kind are matched against scan output byte for byte, including the mix of
// "Software" and "SOFTWARE". A row spelled differently from what the scan prints makes its
// findings be dropped.
constexpr ScanPlace kScanPlaces[] = {
    {"software", "HKCU", kUninstall, false, "Test-Uninstall"},
    {"software", "HKLM", kUninstall, false, "Test-Uninstall"},
    {"software", "HKLM", kUninstall32, false, "Test-Uninstall"},
    {"software", "HKLM", R"(Software\Microsoft\Windows\CurrentVersion\App Paths)", false, "Test-AppPath"},
    {"software", "HKLM", R"(Software\WOW6432Node\Microsoft\Windows\CurrentVersion\App Paths)", false, "Test-AppPath"},
    {"dll", "HKLM", R"(SOFTWARE\Microsoft\Windows\CurrentVersion\SharedDLLs)", true, "Test-SharedDll"},
    {"system", "HKCU", R"(Software\Classes\Local Settings\Software\Microsoft\Windows\Shell\MuiCache)", true,
     "Test-MuiCache"},
    {"system", "HKLM", R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts)", true, "Test-Font"},
    {"startup", "HKCU", kRun, true, "Test-Run"},
    {"startup", "HKLM", kRun, true, "Test-Run"},
    {"startup", "HKLM", R"(Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Run)", true, "Test-Run"},
    {"com", "HKCU", R"(Software\Classes\CLSID)", false, "Test-Class"},
    {"system", "HKLM", R"(SOFTWARE\Microsoft\Windows\Help)", false, "Test-Help"},
};

// Gives a pointer into the constant table, which stays valid for the whole run, or null when no
// row agrees in all four fields.
const ScanPlace* scan_place_of(const RegistryFinding& finding) {
    for (const auto& place : kScanPlaces) {
        if (place.category == finding.category && place.hive == finding.hive && place.key == finding.place &&
            place.values == finding.value) {
            return &place;
        }
    }
    return nullptr;
}

// An empty name would be the place itself (or its default value), and a subkey's name never
// holds a backslash: neither is something the scan reports.
bool names_one_entry(const RegistryFinding& finding) {
    if (finding.name.empty()) return false;
    // Value names may hold backslashes; under SharedDLLs, for instance, the values are named by
    // full file paths.
    return finding.value || finding.name.find('\\') == std::string::npos;
}

}  // namespace

// Expects one JSON finding per line. A bad line is logged and skipped, so the rest of the scan
// still counts.
std::vector<RegistryFinding> read_registry_findings(std::string_view output) {
    std::vector<RegistryFinding> findings;
    // A byte order mark in front of the first line would keep that line from parsing as JSON.
    output = platform::strip_byte_order_marks(output);
    for (std::string_view line : text::lines(output)) {
        if (text::trim(line).empty()) continue;
        auto finding = json::from_text<RegistryFinding>(line);
        if (!finding) {
            log::warn(kSystemToolsLog, "Registry scan line not read: " + finding.error());
            continue;
        }
        // Whatever passes here has a row in the table, so registry_fix_script can later find its
        // test.
        if (!scan_place_of(*finding) || !names_one_entry(*finding)) {
            log::warn(kSystemToolsLog, "Registry scan finding outside the scanned places: " + finding_line(*finding));
            continue;
        }
        findings.push_back(std::move(*finding));
    }
    return findings;
}

// The text a finding is shown as and later looked up by. A value "Foo" under the HKCU Run key ends
// in "\Run::Foo", a subkey "Foo" under Uninstall in "\Uninstall\Foo".
std::string finding_line(const RegistryFinding& finding) {
    return finding.category + "|" + finding.hive + "|" + finding.place + (finding.value ? "::" : "\\") + finding.name;
}

void RegistryScanMemory::remember(std::vector<RegistryFinding> findings) {
    std::lock_guard lock(mutex_);
    // Each scan replaces the previous findings, so lines from an older scan that the new one did
    // not report are no longer accepted.
    findings_ = std::move(findings);
}

// Returns a copy made under the lock, so the result stays usable when another scan replaces the
// list. The loop does not stop at the first match, because a later different finding with the same
// line must make the answer empty. Exact duplicates are harmless.
std::optional<RegistryFinding> RegistryScanMemory::find(std::string_view line) const {
    std::lock_guard lock(mutex_);
    std::optional<RegistryFinding> found;
    for (const auto& finding : findings_) {
        if (finding_line(finding) != line) continue;
        // A key "A::B" and a value "B" of a key "A" of one place would share a line.
        if (found && *found != finding) return std::nullopt;
        found = finding;
    }
    return found;
}

std::expected<std::vector<std::string>, std::string> run_registry_cleaner(ProcessRunner& runner,
                                                                          RegistryScanMemory& memory) {
    // No -OutputEncoding: Windows PowerShell 5.1 knows no such switch and would run nothing; the
    // script sets the console's encoding itself.
    platform::PowerShellOptions options = hidden_options();
    options.decoding = platform::Decoding::utf8_lossy;
    auto ran = platform::run_powershell_inline(runner, kRegistryScanScript, options);
    // A scan that fails to run returns before remember(), so the findings of the scan before it
    // stay valid.
    if (!ran) return std::unexpected(ran.error().text());
    auto findings = read_registry_findings(ran->out);
    std::vector<std::string> lines;
    lines.reserve(findings.size());
    // The lines must be built before the next statement moves the findings away.
    for (const auto& finding : findings) lines.push_back(finding_line(finding));
    memory.remember(std::move(findings));
    return lines;
}

// Builds a script that checks the entry as it is now, since the registry may have changed after
// the scan, and deletes it only if it is still broken. It prints one word: OK, HEALTHY, SKIP or
// FAILED, which fix_registry_issues reads.
std::string registry_fix_script(const RegistryFinding& finding) {
    const ScanPlace* place = scan_place_of(finding);
    // Only a finding of a scanned place has a test to pass first.
    if (!place || !names_one_entry(finding)) return "Write-Output 'SKIP'\n";
    // The shared checks go first because the lines added after them call Open-Key and the place's
    // test.
    std::string script(kRegistryChecks);
    script += "$hive = " + platform::ps_quote(finding.hive) + "\n$place = " + platform::ps_quote(finding.place) +
              "\n$name = " + platform::ps_quote(finding.name) + "\n";
    // The entry is looked up by its exact name: GetValueNames and OpenSubKey take no pattern.
    script += "$key = Open-Key $hive $place\n$present = $false\n";
    if (finding.value) {
        // -contains compares whole names and ignores case, as the registry itself does.
        script += "if ($key) { $present = @($key.GetValueNames()) -contains $name }\n";
    } else {
        script += "if ($key) { $sub = $key.OpenSubKey($name); if ($sub) { $present = $true; $sub.Close() } }\n";
    }
    // The order matters: a missing entry ends in SKIP before the test is asked about it, and the
    // place is opened for writing only after the test has found the entry broken.
    script += "if (-not $present) { Write-Output 'SKIP' } elseif (-not (" + std::string(place->test) +
              " $key $name)) { Write-Output 'HEALTHY' } else {\n"
              "    try {\n"
              "        $root = if ($hive -eq 'HKLM') { [Microsoft.Win32.Registry]::LocalMachine } else { "
              "[Microsoft.Win32.Registry]::CurrentUser }\n"
              "        $writable = $root.OpenSubKey($place, $true)\n"
              "        if (-not $writable) { Write-Output 'SKIP' } else {\n"
              "            try { ";
    // The $true makes .NET throw when the entry has vanished since the check, so that case ends as
    // FAILED and is not counted as a deletion. For a subkey, everything below it goes too.
    script += finding.value ? "$writable.DeleteValue($name, $true)" : "$writable.DeleteSubKeyTree($name, $true)";
    script +=
        "; Write-Output 'OK' } finally { $writable.Close() }\n"
        "        }\n"
        "    } catch { Write-Output 'FAILED' }\n"
        "}\n";
    return script;
}

// Works in two passes. All lines are resolved first, and one refused line ends the call before
// anything is deleted; only then are the findings handled, each with its own script. The count may
// be lower than the number of entries without this being an error.
std::expected<std::uint32_t, std::string> fix_registry_issues(ProcessRunner& runner, const RegistryScanMemory& memory,
                                                              std::span<const std::string> entries) {
    std::vector<RegistryFinding> findings;
    findings.reserve(entries.size());
    for (const auto& entry : entries) {
        auto finding = memory.find(entry);
        if (!finding) {
            log::warn(kSystemToolsLog, "Refused registry entry not found by the last scan: " + entry);
            return std::unexpected(std::string(kNotFromLastScan));
        }
        // A name with an embedded NUL is treated as inexact even when the scan marked it exact.
        if (!finding->exact || finding->name.find('\0') != std::string::npos) {
            log::warn(kSystemToolsLog, "Refused registry entry whose name cannot be passed on exactly: " + entry);
            return std::unexpected(std::string(kNameNotExact));
        }
        findings.push_back(std::move(*finding));
    }
    std::uint32_t fixed = 0;
    for (const auto& finding : findings) {
        auto ran = platform::run_powershell_inline(runner, registry_fix_script(finding), hidden_options());
        // A view into this round's output, valid only while ran lives; it is empty when the script
        // did not run.
        const std::string_view said = ran ? text::trim(ran->out) : std::string_view();
        if (said == "OK") {
            ++fixed;
            log::info(kSystemToolsLog, "Fixed registry issue: " + finding_line(finding));
        } else if (said == "HEALTHY") {
            // Entries that pass their test now, for example because a program was installed again
            // since the scan, are kept and not counted. SKIP and FAILED add nothing to the count
            // either.
            log::info(kSystemToolsLog, "Registry entry no longer broken, kept: " + finding_line(finding));
        } else if (!ran) {
            log::warn(kSystemToolsLog,
                      "Registry fix did not run: " + finding_line(finding) + ": " + ran.error().text());
        }
    }
    return fixed;
}

namespace {

// Characters with a meaning to a command shell. The test is blunt: a task really named "A & B" is
// refused too.
bool holds_unsafe(std::string_view text) { return text.find_first_of("$&;<>|`") != std::string_view::npos; }

// Whether a backslash-separated path has a "." or ".." step, or a slash, which the task scheduler
// also reads as a separator: either would make the path name a folder above the one the text
// seems to name.
// With `trailing_dots`, also a step that ends in a dot or blank, which a file-system name would
// lose ("Windows." is "Windows").
bool has_relative_step(std::string_view path, bool trailing_dots = false) {
    if (path.find('/') != std::string_view::npos) return true;
    std::size_t at = 0;
    for (;;) {
        const auto next = path.find('\\', at);
        // Without a further backslash the step runs to the end of the path. "\A\.." gives the
        // steps "", "A" and "..", and the last one makes the answer true; empty steps are
        // accepted.
        const auto part = path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        if (part == "." || part == "..") return true;
        if (trailing_dots && (part.ends_with('.') || part.ends_with(' '))) return true;
        if (next == std::string_view::npos) return false;
        at = next + 1;
    }
}

}  // namespace

// ---- Scheduled tasks ---------------------------------------------------------------------------

std::expected<std::vector<Task>, std::string> read_task_list(std::string_view output) {
    auto tasks = json::from_text<std::vector<Task>>(output);
    if (!tasks) return std::unexpected("Unable to read scheduled tasks: " + tasks.error());
    return std::move(*tasks);
}

std::expected<std::vector<Task>, std::string> list_scheduled_tasks(ProcessRunner& runner) {
    auto ran = platform::run_powershell_inline(runner, kTaskListScript, hidden_options());
    if (!ran) return std::unexpected(ran.error().text());
    // PowerShell can start and still fail, so the exit code is tested before the output is taken
    // for JSON.
    if (ran->exit_code != 0) return std::unexpected(std::string(text::trim(ran->err)));
    return read_task_list(ran->out);
}

std::expected<std::vector<std::vector<std::string>>, std::string> get_scheduled_tasks(ProcessRunner& runner) {
    auto tasks = list_scheduled_tasks(runner);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    std::vector<std::vector<std::string>> rows;
    rows.reserve(tasks->size());
    // Callers get each row by position: name, path, state.
    for (auto& task : *tasks) rows.push_back({std::move(task.name), std::move(task.path), std::move(task.state)});
    return rows;
}

// Joins folder and name with exactly one backslash between them: "\Foo\" and "Bar" give
// "\Foo\Bar", while both "\" and the empty path give "\Bar" in the root.
std::string full_task_name(std::string_view task_path, std::string_view task_name) {
    while (!task_path.empty() && task_path.back() == '\\') task_path.remove_suffix(1);
    return std::string(task_path) + "\\" + std::string(task_name);
}

namespace {

// The closing backslash keeps siblings such as "\Microsoft\WindowsOther\" out of the protected
// folder.
constexpr std::string_view kSystemTaskFolder = R"(\Microsoft\Windows\)";
constexpr std::string_view kEssential = "Essential Windows tasks cannot be changed here";

// Reduces each run of backslashes to one, so "\\Microsoft\\Windows\X" becomes
// "\Microsoft\Windows\X" and can be compared with the protected prefix.
std::string fold_backslashes(std::string_view text) {
    std::string folded;
    for (char c : text) {
        if (c == '\\' && !folded.empty() && folded.back() == '\\') continue;
        folded += c;
    }
    return folded;
}

}  // namespace

// An empty result means the task may be switched. The path "\Microsoft\Windows" lacks the closing
// backslash and passes the first test, but joined with the name "X" it becomes
// "\Microsoft\Windows\X" and is caught by the last one. The name must be a single step, so that
// the folder comes from the path alone.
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
    // The quotes are for the log only; the task name itself is passed as a separate argument.
    options.log_text = "schtasks /change /TN \"" + full + "\" " + flag;
    auto ran = platform::run_console_tool(runner, platform::SystemTool{"schtasks.exe"}, {"/change", "/TN", full, flag},
                                          options);
    if (!ran) return std::unexpected("Failed to execute schtasks: " + ran.error().text());
    if (ran->exit_code != 0) {
        // The error output is preferred, and standard output stands in when that is blank.
        std::string_view detail = text::trim(ran->err).empty() ? ran->out : ran->err;
        return std::unexpected("schtasks failed: " + std::string(text::trim(detail)));
    }
    // The exit code alone is not taken as proof: the tasks are listed again and the new state is
    // compared with the request.
    auto tasks = list_scheduled_tasks(runner);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    // Name and path must be spelled just as the list reports them, since the comparison is exact,
    // including case and a closing backslash.
    auto task = std::find_if(tasks->begin(), tasks->end(),
                             [&](const Task& t) { return t.name == task_name && t.path == task_path; });
    if (task == tasks->end()) return std::unexpected(std::string("Scheduled task no longer exists"));
    bool disabled = task->state == "Disabled";
    // The two flags have opposite senses, so equal values mean a mismatch. Asked to enable (true)
    // with state "Disabled" (true) is an error, and so is asked to disable (false) with state
    // "Ready" (false). Any state other than "Disabled" counts as enabled.
    if (enabled == disabled) return std::unexpected(std::string("Windows did not retain the requested task state"));
    return {};
}

// ---- Services ----------------------------------------------------------------------------------

SystemToolsServices system_tools_services() {
    SystemToolsServices services;
    services.processes = std::shared_ptr<ProcessRunner>(platform::make_system_tool_runner());
    // The cleanup backend is built from the runner stored just above, so processes has to be set
    // first.
    services.cleanup = make_system_cleanup(services.processes);
    return services;
}

}  // namespace od::maintenance
