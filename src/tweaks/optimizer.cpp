/*
 * Turns a tweak id and an on/off flag into registry writes, Windows tool runs and PowerShell
 * scripts, and hands back success or an error text. apply_optimization picks the handler of a
 * category, the handler looks the id up in a table built on first use, and run_steps works through
 * the row's on or off list in order, each step dispatched by StepRunner. The first failing
 * required step ends the list and nothing already done is rolled back; failures of best-effort
 * steps are dropped. Once a list is through, the flag is stored under kOptimizerStatePath with the
 * id as value name. The page-file functions at the end bypass the tables but share the PowerShell
 * runner and that state key.
 */
#include "tweaks/optimizer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/powershell.h"
#include "platform/process.h"
#include "platform/ps_literal.h"
#include "tweaks/child_limits.h"
#include "tweaks/services.h"

namespace od::tweaks {

using platform::Hive;

// ---- Runners ---------------------------------------------------------------------------------

namespace {

// Folds two kinds of failure into one text: the process could not be run at all, or it ran and
// ended with a non-zero exit code. The regular output is not looked at, so a tool that reports
// trouble but exits with 0 counts as a success.
Outcome to_outcome(const std::expected<platform::DecodedOutput, platform::ProcessError>& ran,
                   std::string_view program) {
    if (!ran) {
        std::string text = "Failed to execute ";
        text += program;
        text += ": ";
        return std::unexpected(text + ran.error().text());
    }
    if (ran->exit_code != 0) return std::unexpected("Command failed: " + ran->err);
    return {};
}

}  // namespace

// Only the exit code decides the outcome. A script that must report a failed cmdlet therefore has
// to make the error terminating, with $ErrorActionPreference = 'Stop' or -ErrorAction Stop, as the
// page-file scripts do; an error silenced inside the script does not reach the caller.
Outcome run_hidden_powershell(platform::ProcessRunner& processes, std::string_view script) {
    platform::PowerShellOptions options;
    options.flags = platform::ps_flags::hidden_noninteractive();
    options.log_target = std::string(kOptimizerLogTarget);
    options.time_limit = kScriptTimeLimit;
    return to_outcome(platform::run_powershell_inline(processes, script, options), "powershell");
}

// Built afresh on each call, so a caller may adjust its copy without changing what the other
// command lines run with.
platform::ConsoleOptions hidden_cmd_options() {
    platform::ConsoleOptions options;
    options.decoding = platform::Decoding::utf8_lossy;
    options.log_target = std::string(kOptimizerLogTarget);
    // The program runs elevated: keep cmd.exe from picking up a "reg.exe" or "bcdedit.exe" from
    // whatever folder the program was started in before the system's own.
    options.env.emplace_back("NoDefaultCurrentDirectoryInExePath", "1");
    options.time_limit = kCommandLineTimeLimit;
    return options;
}

// cmd.exe interprets the line as it stands and nothing is escaped here, so callers have to quote
// paths and values with blanks themselves, as the reg_*_arguments functions do.
Outcome run_hidden_cmd(platform::ProcessRunner& processes, std::string_view command_line) {
    return to_outcome(platform::run_cmd_line(processes, command_line, hidden_cmd_options()), "cmd");
}

// Resolves the tool to a path first, then appends the arguments after one blank. A tool that
// cannot be resolved is reported in the words of a failed cmd start, so callers see one form of
// message for both.
Outcome run_hidden_tool_line(platform::ProcessRunner& processes, const platform::SystemTool& tool,
                             std::string_view arguments) {
    auto path = platform::cmd_tool_path(processes, tool);
    if (!path) return std::unexpected("Failed to execute cmd: " + path.error().text());
    // The path goes in exactly as cmd_tool_path returns it; no quotes are added here.
    std::string line = std::move(*path);
    line += ' ';
    line += arguments;
    return run_hidden_cmd(processes, line);
}

// ---- Registry operations ---------------------------------------------------------------------

namespace {

// `open_separator` sits between the path and the system's message when the key cannot be
// opened: the DWORD writers have always put two blanks there, the string writer one.
Outcome write_in_hive(platform::Registry& registry, Hive hive, std::string_view path, std::string_view name,
                      const platform::RegValue& value, std::string_view open_separator) {
    // create also opens a key that already exists, so a tweak works on a PC where the key was
    // never made. Full access is asked for, which under HKLM needs an elevated process; a refusal
    // ends up in the message below.
    auto key = registry.create(hive, path, platform::key_access::all);
    if (!key) {
        std::string text = "Failed to open/create ";
        text += platform::hive_short_name(hive);
        text += '\\';
        text += path;
        text += open_separator;
        return std::unexpected(text + key.error().text());
    }
    // By now the key may have been newly created; if the write fails, it stays behind empty. This
    // message names path and value without the hive, for example "Failed to write Control
    // Panel\Mouse\MouseSpeed: ...".
    if (auto written = (*key)->set_value(name, value); !written) {
        std::string text = "Failed to write ";
        text += path;
        text += '\\';
        text += name;
        text += ": ";
        return std::unexpected(text + written.error().text());
    }
    return {};
}

}  // namespace

// For this and the next two functions the path is relative to the hive, as in "Control
// Panel\Mouse". The reg_* functions further down take a full key that starts with the root's name,
// so the two kinds of path cannot be swapped.
Outcome set_hkcu_dword(platform::Registry& registry, std::string_view path, std::string_view name,
                       std::uint32_t value) {
    return write_in_hive(registry, Hive::current_user, path, name, platform::RegValue::dword(value), ":  ");
}

Outcome set_hklm_dword(platform::Registry& registry, std::string_view path, std::string_view name,
                       std::uint32_t value) {
    return write_in_hive(registry, Hive::local_machine, path, name, platform::RegValue::dword(value), ":  ");
}

Outcome set_hkcu_string(platform::Registry& registry, std::string_view path, std::string_view name,
                        std::string_view value) {
    return write_in_hive(registry, Hive::current_user, path, name, platform::RegValue::sz(value), ": ");
}

// Key and name go between double quotes unescaped, so neither may contain a double quote or end in
// a backslash, which would swallow the closing quote. The number is written in unsigned decimal.
// /f overwrites without asking; without it reg would wait for an answer in a hidden window until
// the time limit.
std::string reg_add_dword_arguments(std::string_view key, std::string_view name, std::uint32_t value) {
    return "add \"" + std::string(key) + "\" /v \"" + std::string(name) + "\" /t REG_DWORD /d " +
           std::to_string(value) + " /f";
}

// The quoting rules of the DWORD form apply to the value as well, and a percent sign in it may be
// expanded by cmd.exe. An empty value gives /d "" and so writes an empty string.
std::string reg_add_string_arguments(std::string_view key, std::string_view name, std::string_view value) {
    return "add \"" + std::string(key) + "\" /v \"" + std::string(name) + "\" /t REG_SZ /d \"" + std::string(value) +
           "\" /f";
}

// /v limits the deletion to one value; without it reg would remove the whole key. reg exits with
// an error when the value is not there, which is why the off lists that use this mark the step
// best effort.
std::string reg_delete_arguments(std::string_view key, std::string_view name) {
    return "delete \"" + std::string(key) + "\" /v \"" + std::string(name) + "\" /f";
}

// Does through a child process what set_hklm_dword does in this one, so a failure carries the
// tool's error text instead of the registry layer's.
Outcome reg_add_dword(platform::ProcessRunner& processes, std::string_view key, std::string_view name,
                      std::uint32_t value) {
    return run_hidden_tool_line(processes, kReg, reg_add_dword_arguments(key, name, value));
}

Outcome reg_add_string(platform::ProcessRunner& processes, std::string_view key, std::string_view name,
                       std::string_view value) {
    return run_hidden_tool_line(processes, kReg, reg_add_string_arguments(key, name, value));
}

Outcome reg_delete_value(platform::ProcessRunner& processes, std::string_view key, std::string_view name) {
    return run_hidden_tool_line(processes, kReg, reg_delete_arguments(key, name));
}

namespace {

// A missing key, a missing value and a refused read all come back as nothing. Code that must tell
// "absent" from "unreadable" cannot use this and opens the key itself, as the AHCI save step does.
std::optional<platform::RegValue> read_value(platform::Registry& registry, Hive hive, std::string_view path,
                                             std::string_view name) {
    auto key = registry.open(hive, path, platform::key_access::read);
    if (!key) return std::nullopt;
    auto value = (*key)->get_value(name);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

// Nothing means either that the value could not be read or that as_dword cannot make a number of
// it.
std::optional<std::uint32_t> read_dword_in_hive(platform::Registry& registry, Hive hive, std::string_view path,
                                                std::string_view name) {
    auto value = read_value(registry, hive, path, name);
    if (!value) return std::nullopt;
    return value->as_dword();
}

// A multi-string value is joined with line feeds: the entries "a" and "b" become "a\nb". A list
// without entries gives an empty string, which is a result, not the "nothing" that stands for an
// unreadable value.
std::optional<std::string> read_string_in_hive(platform::Registry& registry, Hive hive, std::string_view path,
                                               std::string_view name) {
    auto value = read_value(registry, hive, path, name);
    if (!value) return std::nullopt;
    if (value->type == platform::RegType::multi_sz) {
        auto strings = value->as_multi_sz();
        if (!strings) return std::nullopt;
        std::string joined;
        for (std::size_t i = 0; i < strings->size(); ++i) {
            if (i != 0) joined += '\n';
            joined += (*strings)[i];
        }
        return joined;
    }
    return value->as_string();
}

// ---- TRIM query ------------------------------------------------------------------------------

namespace {

// The first run of non-white-space characters, or empty.
std::string_view first_word(std::string_view text) {
    // Leading white space has to go first, or the loop would stop at once and return an empty
    // word.
    text = text::trim_start(text);
    text::Utf8Decoder decoder(text);
    while (!decoder.done()) {
        // The position is taken before next() moves past the character, so the cut falls in front
        // of the white space. Decoding whole characters rather than bytes also finds blanks that
        // take several bytes in UTF-8. In "NTFS Disable" the blank is at 4, and the first four
        // bytes are returned.
        std::size_t at = decoder.position();
        if (text::is_white_space(decoder.next())) return text.substr(0, at);
    }
    return text;
}

}  // namespace

// The setting is a negative one: DisableDeleteNotify 0 means TRIM is on. For "NTFS
// DisableDeleteNotify = 0 (Disabled)" the first word matches, the word after the equals sign is
// "0", and the result is true; with 1 it is false. The first NTFS line decides, and output without
// such a line counts as TRIM off.
bool parse_ntfs_trim_enabled(std::string_view output) {
    while (!output.empty()) {
        std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // Without a line feed, end is npos: the line above took all that was left, and emptying
        // output here ends the loop after this pass. Adding 1 to npos instead would wrap to 0 and
        // read the same text again.
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        // Lines for other file systems, such as one starting with ReFS, are passed over, so their
        // setting cannot be mistaken for that of NTFS.
        if (!text::equals_ascii_ignore_case(first_word(line), "NTFS")) continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return false;
        return first_word(line.substr(equals + 1)) == "0";
    }
    return false;
}

// ---- Steps -----------------------------------------------------------------------------------

namespace {

// The visitor behind run_step, with one overload for each kind of step. A new kind needs an
// overload here before std::visit compiles. It holds the context by reference and lives only for
// the one visit.
struct StepRunner {
    const TweakContext& ctx;

    Outcome operator()(const step::HkcuDword& s) const { return set_hkcu_dword(ctx.registry, s.path, s.name, s.value); }
    Outcome operator()(const step::HklmDword& s) const { return set_hklm_dword(ctx.registry, s.path, s.name, s.value); }
    Outcome operator()(const step::HkcuString& s) const {
        return set_hkcu_string(ctx.registry, s.path, s.name, s.value);
    }
    Outcome operator()(const step::RegAddDword& s) const {
        return reg_add_dword(ctx.processes, s.key, s.name, s.value);
    }
    Outcome operator()(const step::RegAddString& s) const {
        return reg_add_string(ctx.processes, s.key, s.name, s.value);
    }
    Outcome operator()(const step::RegDelete& s) const { return reg_delete_value(ctx.processes, s.key, s.name); }
    Outcome operator()(const step::HkcuDeleteValue& s) const {
        // The key is opened, not created, so undoing a tweak does not leave an empty key behind.
        // With no key there is no value to delete, hence the success on the next line.
        auto key = ctx.registry.open(Hive::current_user, s.path, platform::key_access::write);
        if (!key) return {};
        if (auto deleted = (*key)->delete_value(s.name); !deleted)
            return std::unexpected("Failed to delete " + s.path + "\\" + s.name + ": " + deleted.error().text());
        return {};
    }
    Outcome operator()(const step::Cmd& s) const { return run_hidden_tool_line(ctx.processes, s.tool, s.arguments); }
    Outcome operator()(const step::PowerShell& s) const { return run_hidden_powershell(ctx.processes, s.script); }
    Outcome operator()(const step::NvidiaRefresh& s) const {
        // The driver access is an optional callback. When it is not set the step fails with a
        // readable text, since calling an empty std::function would throw.
        if (!ctx.nvidia_refresh)
            return std::unexpected(std::string("NVIDIA driver settings are unavailable on this PC."));
        return ctx.nvidia_refresh(s.enable);
    }
    // Changes nothing; as the first required step of a list it keeps the later ones from running.
    // A missing probe counts as "no SSD", so the tweak is refused when the drive type is not
    // known.
    Outcome operator()(const step::RequireSsd&) const {
        if (ctx.system_drive_is_ssd && ctx.system_drive_is_ssd()) return {};
        return std::unexpected(std::string(kNoSsdText));
    }
    Outcome operator()(const step::ServiceStartMode& s) const {
        // Only the error matters to the step runner, so whatever the call returns on success is
        // dropped.
        auto done = set_service_start_mode(ctx.processes, s.name, s.action, s.start_type);
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
    }
    Outcome operator()(const step::SaveAhciStart&) const;
    Outcome operator()(const step::RestoreAhciStart&) const;
};

// Value name of the backup under kTweakBackupsPath. It has three states: absent when nothing is
// saved, the text "null" when the driver had no Start value, or the earlier start number in
// decimal, such as "3".
constexpr std::string_view kAhciBackupValue = "st4";
// The same key with its root spelled out, because the reg tool needs the full name while Registry
// takes the hive as a separate argument.
const std::string kAhciDriverRegKey = "HKEY_LOCAL_MACHINE\\" + std::string(kAhciDriverKey);

// Runs before the row sets Start to 0. With Start at 3, the first "on" saves "3"; a second "on"
// finds the backup and leaves it alone, so "off" still brings back 3 and not 0.
Outcome StepRunner::operator()(const step::SaveAhciStart&) const {
    // Only the first "on" saves: after it the driver's value is the tweak's own 0.
    if (read_string_in_hive(ctx.registry, Hive::current_user, kTweakBackupsPath, kAhciBackupValue)) return {};
    // Stays "null" when the key or its Start value does not exist; the restore step then deletes
    // the value instead of writing a number.
    std::string saved = "null";
    auto key = ctx.registry.open(Hive::local_machine, kAhciDriverKey, platform::key_access::read);
    // Only "not found" may count as absent. If a refused read were saved as "null", a later "off"
    // would delete a start value that was there all along, so any other error stops the row before
    // the driver is touched. The same rule holds for the value below.
    if (!key && !key.error().not_found())
        return std::unexpected("Failed to read the AHCI driver start value: " + key.error().text());
    if (key) {
        auto value = (*key)->get_value("Start");
        if (!value && !value.error().not_found())
            return std::unexpected("Failed to read the AHCI driver start value: " + value.error().text());
        if (value) {
            auto number = value->as_dword();
            // The backup can hold only a number or "null", so a value of another type could not be
            // put back; the row ends before anything is written.
            if (!number)
                return std::unexpected(std::string("The AHCI driver start value is not a number; nothing was changed"));
            saved = std::to_string(*number);
        }
    }
    // The result is returned, not ignored: the step is required, so a backup that cannot be
    // written keeps the driver value unchanged.
    return set_hkcu_string(ctx.registry, kTweakBackupsPath, kAhciBackupValue, saved);
}

// Puts the saved start value back through reg, then drops the backup. Every check on the saved
// text comes before the first write.
Outcome StepRunner::operator()(const step::RestoreAhciStart&) const {
    auto saved = read_string_in_hive(ctx.registry, Hive::current_user, kTweakBackupsPath, kAhciBackupValue);
    std::optional<std::uint32_t> number;
    if (saved && *saved != "null") {
        std::uint32_t parsed = 0;
        auto [end, error] = std::from_chars(saved->data(), saved->data() + saved->size(), parsed);
        // The whole text must be one number that fits 32 bits. "3" gives 3; "3x" stops before the
        // end and "4294967296" is out of range, so both leave number empty and are refused below.
        if (error == std::errc() && end == saved->data() + saved->size() && !saved->empty()) number = parsed;
    }
    // Without a usable backup the earlier value is unknown, so the step reports that and leaves
    // the driver alone. "null" passes with number still empty and leads to the deletion below.
    if (!saved || (*saved != "null" && !number)) return std::unexpected(std::string(kNoAhciBackupText));
    Outcome put_back = number ? reg_add_dword(ctx.processes, kAhciDriverRegKey, "Start", *number)
                              : reg_delete_value(ctx.processes, kAhciDriverRegKey, "Start");
    // On failure the backup is kept, so a further "off" can try again with the same value.
    if (!put_back) return put_back;
    // The backup has served; a later "on" saves afresh.
    if (auto key = ctx.registry.open(Hive::current_user, kTweakBackupsPath, platform::key_access::write); key)
        (void)(*key)->delete_value(kAhciBackupValue);
    return {};
}

}  // namespace

// Runs a single step and returns its plain result; whether a failure matters is decided in
// run_steps, which knows the step's need.
Outcome run_step(const TweakContext& ctx, const StepAction& action) { return std::visit(StepRunner{ctx}, action); }

Outcome run_steps(const TweakContext& ctx, std::span<const Step> steps) {
    for (const Step& s : steps) {
        auto outcome = run_step(ctx, s.action);
        // Earlier steps stay applied when a required one fails. A best-effort failure is forgotten
        // here, so a list made only of such steps, like both lists of n0, succeeds whatever
        // happens. An empty list succeeds too.
        if (!outcome && s.need == Need::required) return outcome;
    }
    return {};
}

// ---- The rows --------------------------------------------------------------------------------

namespace {

// Short forms for the tables. The helpers below default to R, so a row has to write B wherever a
// failure may be ignored.
constexpr Need R = Need::required;
constexpr Need B = Need::best_effort;

// This and the next two helpers make steps that write through the registry layer, with paths
// relative to the hive.
Step hkcu_dword(std::string path, std::string name, std::uint32_t value, Need need = R) {
    return {step::HkcuDword{std::move(path), std::move(name), value}, need};
}
Step hklm_dword(std::string path, std::string name, std::uint32_t value, Need need = R) {
    return {step::HklmDword{std::move(path), std::move(name), value}, need};
}
Step hkcu_sz(std::string path, std::string name, std::string value, Need need = R) {
    return {step::HkcuString{std::move(path), std::move(name), std::move(value)}, need};
}
// Unlike hklm_dword this step runs the reg tool, so the key needs its root in front, as in kHklm +
// kSystemProfile. The bare kSystemProfile would not be accepted.
Step reg_dword(std::string key, std::string name, std::uint32_t value, Need need = R) {
    return {step::RegAddDword{std::move(key), std::move(name), value}, need};
}
Step reg_sz(std::string key, std::string name, std::string value, Need need = R) {
    return {step::RegAddString{std::move(key), std::move(name), std::move(value)}, need};
}
Step reg_delete(std::string key, std::string name, Need need = R) {
    return {step::RegDelete{std::move(key), std::move(name)}, need};
}
// Differs from reg_delete in that a missing key counts as success; reg reports it as an error.
Step hkcu_delete(std::string path, std::string name, Need need = R) {
    return {step::HkcuDeleteValue{std::move(path), std::move(name)}, need};
}
Step cmd(const platform::SystemTool& tool, std::string arguments, Need need = R) {
    return {step::Cmd{tool, std::move(arguments)}, need};
}
Step ps(std::string script, Need need = R) { return {step::PowerShell{std::move(script)}, need}; }

// Registry locations shared by several rows.
const std::string kMemoryManagement = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
const std::string kSystemProfile = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
const std::string kGraphicsDrivers = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
// The shared paths around it leave out the root, so that the same constant serves both the
// hive-relative steps and, with this prefix, the reg steps.
const std::string kHklm = "HKEY_LOCAL_MACHINE\\";
const std::string kExplorerAdvanced = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
// Ends in a backslash: callers append the consent category directly.
const std::string kConsentStore =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\";

// A one-step list.
std::vector<Step> one(Step on) { return {std::move(on)}; }

// Sets "Value" to Deny or Allow on every app entry under the two AI consent categories.
std::string consent_script(std::string_view word) {
    // Reaches the app entries below each category; the category's own "Value" is set by separate
    // steps in the Copilot lists. The path is in double quotes so that PowerShell fills in
    // $category. A category that does not exist is skipped, and an entry that refuses the change
    // does not stop the others.
    std::string script =
        "foreach ($category in @('systemAIModels', 'generativeAI')) { "
        "$path = \"HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\"
        "$category\"; "
        "if (Test-Path -Path $path) { "
        "Get-ChildItem -Path $path -ErrorAction SilentlyContinue | ForEach-Object { "
        "Set-ItemProperty -Path $_.PSPath -Name 'Value' -Value '";
    // The word lands between single quotes without escaping, so it must not contain one; the
    // callers pass only "Deny" and "Allow".
    script += word;
    script += "' -ErrorAction SilentlyContinue } } }";
    return script;
}

// Each row is an id, the list for "on" and the list for "off". The id also names the recorded
// flag, so changing it cuts the row off from a state stored earlier. In this table "off" writes
// fixed values rather than what the PC had before; only st4 in the storage table restores a saved
// one.
std::vector<Tweak> build_gaming_tweaks() {
    const std::string allow_game_dvr =
        kHklm + "SOFTWARE\\Microsoft\\PolicyManager\\default\\ApplicationManagement\\AllowGameDVR";
    const std::string display_adapter =
        kHklm + "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
    const std::string games_task = kHklm + kSystemProfile + "\\Tasks\\Games";
    const std::string game_dvr = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\GameDVR";
    const std::string mouse = "Control Panel\\Mouse";

    std::vector<Tweak> rows;
    // Undoing removes the boot entry rather than writing an opposite value. bcdedit reports an
    // error when there is no such entry, so the deletion is best effort and a repeated "off" still
    // succeeds.
    rows.push_back(
        {"g1", {cmd(kBcdedit, "/set useplatformclock false")}, {cmd(kBcdedit, "/deletevalue useplatformclock", B)}});
    rows.push_back(
        {"g3",
         {hkcu_dword("System\\GameConfigStore", "GameDVR_FSEBehaviorMode", 2), reg_dword(allow_game_dvr, "value", 0)},
         {hkcu_dword("System\\GameConfigStore", "GameDVR_FSEBehaviorMode", 0), reg_dword(allow_game_dvr, "value", 1)}});
    rows.push_back(
        {"g4", one(hkcu_dword(game_dvr, "AppCaptureEnabled", 0)), one(hkcu_dword(game_dvr, "AppCaptureEnabled", 1))});
    // Windows keeps these mouse numbers as text, hence string steps. "On" sets all three to 0,
    // which turns pointer acceleration off; "off" writes 1, 6 and 10, the usual Windows values.
    rows.push_back({"g5",
                    {hkcu_sz(mouse, "MouseSpeed", "0"), hkcu_sz(mouse, "MouseThreshold1", "0"),
                     hkcu_sz(mouse, "MouseThreshold2", "0")},
                    {hkcu_sz(mouse, "MouseSpeed", "1"), hkcu_sz(mouse, "MouseThreshold1", "6"),
                     hkcu_sz(mouse, "MouseThreshold2", "10")}});
    rows.push_back({"g6", one(reg_dword(display_adapter, "PowerMizerEnable", 0)),
                    one(reg_dword(display_adapter, "PowerMizerEnable", 1))});
    rows.push_back({"g7",
                    {reg_dword(games_task, "GPU Priority", 8), reg_dword(games_task, "Priority", 6),
                     reg_sz(games_task, "Scheduling Category", "High")},
                    {reg_dword(games_task, "GPU Priority", 2), reg_dword(games_task, "Priority", 2),
                     reg_sz(games_task, "Scheduling Category", "Medium")}});
    // sys9 in the system table writes this same value, so whichever of the two runs last decides
    // what Windows sees.
    rows.push_back({"g8", one(hklm_dword(kSystemProfile, "SystemResponsiveness", 0)),
                    one(hklm_dword(kSystemProfile, "SystemResponsiveness", 20))});
    // The system table has a row with the same id and steps. Lookup stays within one category, so
    // they do not clash, and both record the one flag p4. 2 turns hardware GPU scheduling on, 1
    // turns it off.
    rows.push_back(
        {"p4", one(hklm_dword(kGraphicsDrivers, "HwSchMode", 2)), one(hklm_dword(kGraphicsDrivers, "HwSchMode", 1))});
    rows.push_back({"sys2", one(hklm_dword(kMemoryManagement, "LargeSystemCache", 1)),
                    one(hklm_dword(kMemoryManagement, "LargeSystemCache", 0))});
    rows.push_back({"g_ram_reserve", one(hklm_dword(kMemoryManagement, "DisablePagingExecutive", 1)),
                    one(hklm_dword(kMemoryManagement, "DisablePagingExecutive", 0))});
    // Each list holds one step that only passes the wanted state to the driver callback; there is
    // no helper for this kind, so the Step is written out.
    rows.push_back({"g_nvidia_refresh", {Step{step::NvidiaRefresh{true}, R}}, {Step{step::NvidiaRefresh{false}, R}}});
    return rows;
}

// `on` means the tweak, not the effects: true switches animations, shadows and transparency off
// and picks the dark theme. For example, true gives MinAnimate "0" and AppsUseLightTheme 0, false
// gives "1" and 1. All steps are required, so a failure halfway leaves the earlier values changed.
std::vector<Step> visual_effects(bool on) {
    const std::string visual = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VisualEffects";
    const std::string personalize = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    const std::string lighting = "Software\\Microsoft\\Lighting";
    const std::uint32_t off_value = on ? 0 : 1;  // most values: 0 on, 1 off
    // Eight bytes as sixteen hex digits without separators, the form reg takes for REG_BINARY. No
    // step kind writes binary values, so this one goes through a reg command line below.
    const std::string mask = on ? "9012038012000000" : "9E3E078012000000";
    return {
        hkcu_dword(visual, "VisualFXSetting", on ? 2 : 0),
        hkcu_dword(personalize, "AppsUseLightTheme", off_value),
        hkcu_dword(personalize, "SystemUsesLightTheme", off_value),
        hkcu_dword(personalize, "EnableTransparency", off_value),
        hkcu_dword(lighting, "AmbientLightingEnabled", off_value),
        hkcu_dword(lighting, "EnableForegroundControl", off_value),
        cmd(kReg, "add \"HKCU\\Control Panel\\Desktop\" /v UserPreferencesMask /t REG_BINARY /d " + mask + " /f"),
        hkcu_sz("Control Panel\\Desktop\\WindowMetrics", "MinAnimate", on ? "0" : "1"),
        hkcu_sz("Control Panel\\Desktop", "DragFullWindows", on ? "0" : "1"),
        hkcu_dword(kExplorerAdvanced, "TaskbarAnimations", off_value),
        hkcu_dword(kExplorerAdvanced, "ListviewAlphaSelect", off_value),
        hkcu_dword(kExplorerAdvanced, "ListviewShadow", off_value),
    };
}

// The current user's settings are required, apart from the generativeAI consent, while the
// machine-wide copies written through reg are best effort. The tweak thus still succeeds for this
// user when a machine policy cannot be written. The closing script covers apps that already have
// consent entries of their own.
std::vector<Step> copilot_on() {
    const std::string copilot = "Software\\Policies\\Microsoft\\Windows\\WindowsCopilot";
    const std::string windows_ai = "Software\\Policies\\Microsoft\\Windows\\WindowsAI";
    const std::string machine_copilot = kHklm + "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsCopilot";
    const std::string machine_ai = kHklm + "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsAI";
    const std::string machine_consent =
        kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\";
    return {
        hkcu_dword(copilot, "TurnOffWindowsCopilot", 1),
        reg_dword(machine_copilot, "TurnOffWindowsCopilot", 1, B),
        hkcu_dword(kExplorerAdvanced, "ShowCopilotButton", 0),
        hkcu_dword(windows_ai, "DisableAIDataAnalysis", 1),
        reg_dword(machine_ai, "DisableAIDataAnalysis", 1, B),
        reg_dword(machine_ai, "AllowRecallEnablement", 0, B),
        hkcu_sz(kConsentStore + "systemAIModels", "Value", "Deny"),
        reg_sz(machine_consent + "systemAIModels", "Value", "Deny", B),
        hkcu_sz(kConsentStore + "generativeAI", "Value", "Deny", B),
        reg_sz(machine_consent + "generativeAI", "Value", "Deny", B),
        ps(consent_script("Deny")),
    };
}

// The policy values are deleted, not set to their opposites, so Windows falls back to its own
// default. Deletions are best effort because a value may be absent already; the closing script is
// the one required step. Consent goes back to an explicit "Allow".
std::vector<Step> copilot_off() {
    const std::string machine_copilot = kHklm + "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsCopilot";
    const std::string machine_ai = kHklm + "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsAI";
    const std::string machine_consent =
        kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\";
    return {
        hkcu_delete("Software\\Policies\\Microsoft\\Windows\\WindowsCopilot", "TurnOffWindowsCopilot", B),
        reg_delete(machine_copilot, "TurnOffWindowsCopilot", B),
        hkcu_delete(kExplorerAdvanced, "ShowCopilotButton", B),
        hkcu_delete("Software\\Policies\\Microsoft\\Windows\\WindowsAI", "DisableAIDataAnalysis", B),
        reg_delete(machine_ai, "DisableAIDataAnalysis", B),
        reg_delete(machine_ai, "AllowRecallEnablement", B),
        hkcu_sz(kConsentStore + "systemAIModels", "Value", "Allow", B),
        reg_sz(machine_consent + "systemAIModels", "Value", "Allow", B),
        hkcu_sz(kConsentStore + "generativeAI", "Value", "Allow", B),
        reg_sz(machine_consent + "generativeAI", "Value", "Allow", B),
        ps(consent_script("Allow")),
    };
}

// Rows have the same shape as in the gaming table. Some settings appear in both tables under
// different ids, and each id records its own flag.
std::vector<Tweak> build_system_tweaks() {
    const std::string game_bar = "Software\\Microsoft\\GameBar";
    const std::string desktop = "Control Panel\\Desktop";
    const std::string control = kHklm + "SYSTEM\\CurrentControlSet\\Control";
    const std::string background = "Software\\Microsoft\\Windows\\CurrentVersion\\BackgroundAccessApplications";

    std::vector<Tweak> rows;
    rows.push_back(
        {"p4", one(hklm_dword(kGraphicsDrivers, "HwSchMode", 2)), one(hklm_dword(kGraphicsDrivers, "HwSchMode", 1))});
    rows.push_back({"sys1", visual_effects(true), visual_effects(false)});
    rows.push_back({"sys3",
                    {hkcu_dword(game_bar, "AutoGameModeEnabled", 1), hkcu_dword(game_bar, "AllowAutoGameMode", 1)},
                    {hkcu_dword(game_bar, "AutoGameModeEnabled", 0), hkcu_dword(game_bar, "AllowAutoGameMode", 0)}});
    rows.push_back(
        {"sys4", one(ps("Disable-MMAgent -MemoryCompression")), one(ps("Enable-MMAgent -MemoryCompression"))});
    // "On" only ends automatic management and does nothing if that is already off, so it can be
    // repeated. "Off" uses the script that set_pagefile_size runs when no sizes are given, so the
    // two ways back to automatic management cannot drift apart.
    rows.push_back({"sys5",
                    one(ps("$cs = Get-CimInstance -ClassName Win32_ComputerSystem; "
                           "if ($cs.AutomaticManagedPagefile) { "
                           "Set-CimInstance -InputObject $cs -Property @{AutomaticManagedPagefile = $false} }")),
                    one(ps(automatic_pagefile_script()))});
    rows.push_back({"sys6", copilot_on(), copilot_off()});
    // Same value as p4, written through the reg tool instead of the registry layer.
    rows.push_back({"sys7", one(reg_dword(kHklm + kGraphicsDrivers, "HwSchMode", 2)),
                    one(reg_dword(kHklm + kGraphicsDrivers, "HwSchMode", 1))});
    rows.push_back({"sys9", one(hklm_dword(kSystemProfile, "SystemResponsiveness", 0)),
                    one(hklm_dword(kSystemProfile, "SystemResponsiveness", 20))});
    // Milliseconds stored as text: "2000" gives programs two seconds to close. The first two
    // values belong to the current user, the service timeout to the whole machine.
    rows.push_back({"sys10",
                    {hkcu_sz(desktop, "WaitToKillAppTimeout", "2000"), hkcu_sz(desktop, "HungAppTimeout", "1000"),
                     reg_sz(control, "WaitToKillServiceTimeout", "2000")},
                    {hkcu_sz(desktop, "WaitToKillAppTimeout", "5000"), hkcu_sz(desktop, "HungAppTimeout", "5000"),
                     reg_sz(control, "WaitToKillServiceTimeout", "5000")}});
    // The value is a negative one: 1 keeps apps from running in the background, 0 lets them.
    rows.push_back({"sys_bgapps", one(hkcu_dword(background, "GlobalUserDisabled", 1)),
                    one(hkcu_dword(background, "GlobalUserDisabled", 0))});
    return rows;
}

// ---- Network, privacy and storage --------------------------------------------------------------

const platform::SystemTool kNetsh{"netsh.exe"};
const platform::SystemTool kFsutil{"fsutil.exe"};
const platform::SystemTool kPowercfg{"powercfg.exe"};
const platform::SystemTool kSc{"sc.exe"};

// Written with PowerShell's HKLM: drive, so it is usable only inside scripts; the reg steps need
// the kHklm form.
const std::string kTcpInterfaces = "HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

// A cmdlet call whose failure changes nothing and raises nothing.
std::string silent(std::string_view call) {
    // Both guards are needed: the switch quiets ordinary cmdlet errors, while catch takes
    // terminating ones, such as an unknown parameter. The switch is appended at the end, so the
    // call must be a single command and not a pipeline. The closing "; " lets the pieces be joined
    // directly.
    return "try { " + std::string(call) + " -ErrorAction SilentlyContinue } catch {}; ";
}

// Refers to $n, so the text works only inside a loop over adapters that has set it. Name and value
// stand in single quotes unescaped. An adapter that lacks the property or refuses the value is
// left as it is.
std::string set_property(std::string_view display_name, std::string_view value) {
    return silent("Set-NetAdapterAdvancedProperty -Name $n -DisplayName '" + std::string(display_name) +
                  "' -DisplayValue '" + std::string(value) + "'");
}

// Tries the values in order and stops at the first one the adapter accepts.
std::string first_accepted(std::string_view display_name, std::initializer_list<std::string_view> values) {
    std::string list;
    for (std::string_view v : values) {
        if (!list.empty()) list += ", ";
        // {"Full", "Enabled"} becomes 'Full', 'Enabled' inside @( ). In the script -ErrorAction
        // Stop turns a refused value into an exception, so break is skipped and the next value
        // gets its turn; with a silenced error the loop would leave after the first attempt,
        // accepted or not.
        list += "'" + std::string(v) + "'";
    }
    return "foreach ($v in @(" + list + ")) { try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName '" +
           std::string(display_name) + "' -DisplayValue $v -ErrorAction Stop; break } catch {} }; ";
}

// Writes both values under every TCP interface key: acknowledge each segment at once, and send
// small packets without collecting them. force only adds -Force to both calls, and each call is
// guarded on its own, so one refused key does not stop the rest.
std::string tcp_interfaces_script(bool force) {
    const std::string f = force ? " -Force" : "";
    return "Get-ChildItem -Path '" + kTcpInterfaces + "' -ErrorAction SilentlyContinue | ForEach-Object { " +
           silent("Set-ItemProperty -Path $_.PSPath -Name 'TcpAckFrequency' -Value 1 -Type DWord" + f) +
           silent("Set-ItemProperty -Path $_.PSPath -Name 'TcpNoDelay' -Value 1 -Type DWord" + f) + "}";
}

// Builds one loop over the adapters picked by medium or name. Every piece appended to s runs once
// per adapter with its name in $n, and each is guarded by itself, so a property one driver lacks
// does not hinder the next.
std::string wired_on_script() {
    std::string s =
        "$adapters = Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { ($_.MediaType -eq '802.3' -or "
        "$_.Name -like '*Ethernet*' -or $_.Name -like '*LAN*') -and $_.Status -ne 'Disabled' }; "
        "foreach ($a in $adapters) { $n = $a.Name; ";
    // Drivers name the same feature differently, so all known spellings are tried; those an
    // adapter does not know have no effect.
    for (std::string_view p :
         {"Power Saving Mode", "Advanced EEE", "Energy-Efficient Ethernet", "Energy Efficient Ethernet", "EEE",
          "Green Ethernet", "Eco Mode", "Gigabit Lite", "Disable Gigabit", "Auto-Disable Gigabit"})
        s += set_property(p, "Disabled");
    s += first_accepted("Flow Control", {"Rx & Tx Enabled", "Rx and Tx Enabled", "Rx/Tx Enabled", "Full", "Enabled"});
    s += set_property("ARP Offload", "Enabled");
    s += set_property("NS Offload", "Enabled");
    s += set_property("Interrupt Moderation", "Enabled");
    s += set_property("Interrupt Moderation Rate", "Adaptive");
    for (std::string_view p : {"Wake on Magic Packet", "Wake on magic packet when system is in the S0ix power state",
                               "Wake on Pattern Match", "WOL & Shutdown Link Speed"})
        s += set_property(p, "Disabled");
    s += first_accepted("WOL & Shutdown Link Speed", {"No Speed Reduction", "Not Speed Reduced", "No Reduction"});
    s += silent("Disable-NetAdapterPowerManagement -Name $n -WakeOnMagicPacket -WakeOnPattern");
    // Closes the foreach block opened in the first string; anything added after it would run once,
    // without a valid adapter of its own.
    return s + "}";
}

// The same kind of loop with the power-saving properties switched back on. It also returns speed
// and duplex to automatic negotiation, which the "on" script does not touch.
std::string wired_off_script() {
    std::string s =
        "$adapters = Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { ($_.MediaType -eq '802.3' -or "
        "$_.Name -like '*Ethernet*') -and $_.Status -ne 'Disabled' }; "
        "foreach ($a in $adapters) { $n = $a.Name; ";
    for (std::string_view p :
         {"Power Saving Mode", "Green Ethernet", "Energy Efficient Ethernet", "EEE", "Advanced EEE", "Gigabit Lite"})
        s += set_property(p, "Enabled");
    s += set_property("Speed & Duplex", "Auto Negotiation");
    s += silent("Enable-NetAdapterPowerManagement -Name $n");
    return s + "}";
}

// The adapter loop is closed before the powercfg part, which runs once for the active power
// scheme. The setting is written for mains and for battery, and the scheme is then activated
// again, because changed values take effect only with that.
std::string wireless_on_script() {
    std::string s =
        "$adapters = Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { $_.PhysicalMediaType -eq "
        "'Native 802.11' -or $_.Name -like '*Wi-Fi*' -or $_.Name -like '*Wireless*' -or $_.Name -like '*WLAN*' }; "
        "foreach ($a in $adapters) { $n = $a.Name; ";
    s += silent("Disable-NetAdapterPowerManagement -Name $n");
    s += set_property("Background Scanning", "Disabled");
    s += set_property("Random MAC Address", "Disabled");
    // Some drivers list this setting in words, others in numbers. Both are tried, and the form the
    // driver does not know fails quietly; Transmit Power below is handled the same way.
    s += set_property("Roaming Aggressiveness", "Lowest");
    s += set_property("Roaming Aggressiveness", "1");
    s += set_property("FIPS Mode", "Disabled");
    s += set_property("Transmit Power", "Highest");
    s += set_property("Transmit Power", "100");
    s += set_property("Preferred Band", "Prefer 5GHz band");
    s += set_property("802.11n/ac Wireless Mode", "5GHz 802.11ac");
    // powercfg from the system folder, never one that PATH offers first.
    s += "}; $powercfg = Join-Path $env:SystemRoot 'System32\\powercfg.exe'; "
         "& $powercfg -setacvalueindex SCHEME_CURRENT 19cbb8fa-5279-450e-9fac-8a3d5fedd0c1 "
         "12bbebe6-58d6-4636-95bb-3217ef867c1a 000 2>$null; "
         "& $powercfg -setdcvalueindex SCHEME_CURRENT 19cbb8fa-5279-450e-9fac-8a3d5fedd0c1 "
         "12bbebe6-58d6-4636-95bb-3217ef867c1a 000 2>$null; "
         "& $powercfg -SetActive SCHEME_CURRENT 2>$null";
    return s;
}

// Sets the middle roaming level in both spellings, "Medium" and "3", for the reason given in the
// "on" script.
std::string wireless_off_script() {
    std::string s =
        "$adapters = Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { $_.PhysicalMediaType -eq "
        "'Native 802.11' -or $_.Name -like '*Wi-Fi*' -or $_.Name -like '*Wireless*' }; "
        "foreach ($a in $adapters) { $n = $a.Name; ";
    s += silent("Enable-NetAdapterPowerManagement -Name $n");
    s += set_property("Background Scanning", "Enabled");
    s += set_property("Roaming Aggressiveness", "Medium");
    s += set_property("Roaming Aggressiveness", "3");
    return s + "}";
}

// The n0 lists are put together step by step because of their length. All their steps are best
// effort, since adapters and Windows releases differ in what they accept, so n0 reports success
// and is recorded even where parts are refused.
std::vector<Tweak> build_network_tweaks() {
    const std::string tcpip = kHklm + "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
    std::vector<Step> n0_on = {ps(wired_on_script(), B), ps(tcp_interfaces_script(true), B)};
    // The list type is spelled out because a loop cannot deduce one from nested braces.
    for (auto [name, value] :
         std::initializer_list<std::pair<const char*, std::uint32_t>>{{"TcpTimedWaitDelay", 30},
                                                                      {"MaxUserPort", 65534},
                                                                      {"TcpMaxDupAcks", 2},
                                                                      {"GlobalMaxTcpWindowSize", 65535},
                                                                      {"TcpMaxSendFree", 65535},
                                                                      {"EnablePMTUBHDetect", 0},
                                                                      {"EnablePMTUDiscovery", 1},
                                                                      {"DefaultTTL", 64}})
        n0_on.push_back(reg_dword(tcpip, name, value, B));
    // One netsh process per line, so a setting this Windows does not know fails alone and the
    // others still go through.
    for (const char* line : {"int tcp set global autotuninglevel=normal", "int tcp set global ecncapability=disabled",
                             "int tcp set global timestamps=disabled", "int tcp set heuristics disabled",
                             "int tcp set global rss=enabled"})
        n0_on.push_back(cmd(kNetsh, line, B));
    std::vector<Step> n0_off = {ps(wired_off_script(), B)};
    for (const char* line : {"int tcp set global autotuninglevel=normal", "int tcp set global ecncapability=enabled",
                             "int tcp set global timestamps=enabled", "int tcp set heuristics enabled"})
        n0_off.push_back(cmd(kNetsh, line, B));

    const std::string system_profile = kHklm + kSystemProfile;
    const std::string priority = kHklm + "SYSTEM\\CurrentControlSet\\Control\\PriorityControl";
    const std::string delivery = kHklm + "SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization";
    std::vector<Tweak> rows;
    rows.push_back({"n0", std::move(n0_on), std::move(n0_off)});
    // 4294967295 is 0xFFFFFFFF, the value that turns network throttling off; it fits only an
    // unsigned 32-bit number, hence the u. 10 is the usual Windows value.
    rows.push_back({"n5", one(reg_dword(system_profile, "NetworkThrottlingIndex", 4294967295u)),
                    one(reg_dword(system_profile, "NetworkThrottlingIndex", 10))});
    // "Off" deletes the value so that Windows uses its default. The deletion is best effort
    // because reg fails when the value is already gone.
    rows.push_back({"n8", one(reg_dword(priority, "IRQ8Priority", 1)), one(reg_delete(priority, "IRQ8Priority", B))});
    // The policy name ties the two scripts together: "off" finds what "on" made only by 'Gaming',
    // so both have to change at once. -Confirm:$false keeps the removal from waiting for an answer
    // in a hidden window.
    rows.push_back({"n9",
                    one(ps("New-NetQosPolicy -Name 'Gaming' -AppPathNameMatchCondition '*game.exe' -NetworkProfile All "
                           "-PriorityValue8021Action 5 -ErrorAction SilentlyContinue")),
                    one(ps("Remove-NetQosPolicy -Name 'Gaming' -Confirm:$false -ErrorAction SilentlyContinue"))});
    // netsh addresses the connection by its name, so the autoconfig lines work only where it is
    // called Wi-Fi. Best effort covers PCs where it has another name or there is no wireless
    // adapter.
    rows.push_back(
        {"n11",
         {ps(wireless_on_script(), B), cmd(kNetsh, "wlan set autoconfig enabled=no interface=\"Wi-Fi\"", B),
          ps(tcp_interfaces_script(false), B)},
         {ps(wireless_off_script(), B), cmd(kNetsh, "wlan set autoconfig enabled=yes interface=\"Wi-Fi\"", B)}});
    rows.push_back(
        {"n12", one(reg_dword(delivery, "DODownloadMode", 0)), one(reg_dword(delivery, "DODownloadMode", 99))});
    return rows;
}

// Always a required step. The start type is given only when enabling, as in "enable" with
// "Automatic"; "disable" needs none.
Step service(std::string name, std::string action, std::optional<std::string> start_type = std::nullopt) {
    return {step::ServiceStartMode{std::move(name), std::move(action), std::move(start_type)}, R};
}

std::vector<Tweak> build_privacy_tweaks() {
    const std::string telemetry_policy = kHklm + "SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection";
    const std::string telemetry = kHklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\DataCollection";
    const std::string privacy = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Privacy";
    const std::string location =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\location";
    const std::string feed = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ActivityFeed";
    const std::string system_policy = kHklm + "SOFTWARE\\Policies\\Microsoft\\Windows\\System";
    const std::string advertising = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\AdvertisingInfo";
    const std::string content = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager";
    const std::string explorer = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer";

    // Makes the same three writes for either state, so "on" and "off" cannot drift apart in their
    // names. Both machine policies are required; the user's value is best effort. It refers to the
    // local strings, so it may be called only while this function runs.
    auto telemetry_steps = [&](std::uint32_t v) {
        return std::vector<Step>{reg_dword(telemetry_policy, "AllowTelemetry", v),
                                 reg_dword(telemetry, "AllowTelemetry", v),
                                 hkcu_dword(privacy, "TailoredExperiencesWithDiagnosticDataEnabled", v, B)};
    };
    std::vector<Step> pr1_on = telemetry_steps(0);
    // Disabled first and stopped afterwards, so that nothing can start the service again once it
    // is down.
    pr1_on.push_back(service("DiagTrack", "disable"));
    // A service that is already stopped is left alone. Otherwise the script waits up to ten
    // seconds for the stop; a missing service, a refused stop or a timeout raises an error and
    // fails the row, even though the earlier steps stay applied.
    pr1_on.push_back(
        ps("$s = Get-Service -Name DiagTrack -ErrorAction Stop; if ($s.Status -ne 'Stopped') { "
           "Stop-Service -Name DiagTrack -Force -ErrorAction Stop; $s.WaitForStatus('Stopped', "
           "[TimeSpan]::FromSeconds(10)) }"));
    std::vector<Step> pr1_off = telemetry_steps(1);
    pr1_off.push_back(service("DiagTrack", "enable", "Automatic"));

    std::vector<Tweak> rows;
    rows.push_back({"pr1", std::move(pr1_on), std::move(pr1_off)});
    // As above, one function makes both lists from the word or number to write. Here both steps
    // are best effort, as are those of pr3 and pr5, so these three rows cannot fail; the steps of
    // pr4 are required.
    auto pr2 = [&](const char* word) {
        return std::vector<Step>{hkcu_sz(location, "Value", word, B), reg_sz(kHklm + location, "Value", word, B)};
    };
    rows.push_back({"pr2", pr2("Deny"), pr2("Allow")});
    auto pr3 = [&](std::uint32_t v) {
        return std::vector<Step>{hkcu_dword(feed, "ActivityFeedEnabled", v, B),
                                 reg_dword(system_policy, "PublishUserActivities", v, B),
                                 reg_dword(system_policy, "EnableActivityFeed", v, B)};
    };
    rows.push_back({"pr3", pr3(0), pr3(1)});
    auto pr4 = [&](std::uint32_t v) {
        return std::vector<Step>{hkcu_dword(advertising, "Enabled", v),
                                 hkcu_dword(content, "SystemPaneSuggestionsEnabled", v),
                                 hkcu_dword(content, "SoftLandingEnabled", v)};
    };
    rows.push_back({"pr4", pr4(0), pr4(1)});
    auto pr5 = [&](std::uint32_t v) {
        return std::vector<Step>{hkcu_dword(explorer + "\\Advanced", "Start_TrackDocs", v, B),
                                 hkcu_dword(explorer, "ShowRecent", v, B), hkcu_dword(explorer, "ShowFrequent", v, B)};
    };
    rows.push_back({"pr5", pr5(0), pr5(1)});
    return rows;
}

// The setting is kept per user but under HKLM, in a key named after the user's security
// identifier. The script looks up the identity it runs under, so the setting applies to the
// account that runs the program.
std::string stubification_script(bool on) {
    const std::string path =
        "$sid = [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value; "
        "$path = 'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\InstallService\\Stubification\\' + $sid; ";
    // The error preference comes first so that it covers every later line: a key that cannot be
    // created or written ends the script with a failure. "On" creates the key when it is missing.
    if (on)
        return "$ErrorActionPreference = 'Stop'; " + path +
               "if (-not (Test-Path -LiteralPath $path)) { New-Item -Path $path -Force | Out-Null }; "
               "Set-ItemProperty -LiteralPath $path -Name 'EnableAppOffloading' -Value 1 -Type DWord -Force";
    // Turning off writes 0 only where the key exists; without it there is nothing to undo, and no
    // key is created for it.
    return path +
           "if (Test-Path -LiteralPath $path) { Set-ItemProperty -LiteralPath $path -Name 'EnableAppOffloading' "
           "-Value 0 -Type DWord -Force }";
}

std::vector<Tweak> build_storage_tweaks() {
    const std::string policy = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\StorageSense\\Parameters\\StoragePolicy";
    const std::string appx = kHklm + "SOFTWARE\\Policies\\Microsoft\\Windows\\Appx";
    const std::string prefetch = kMemoryManagement + "\\PrefetchParameters";
    const std::string dfrg = kHklm + "SOFTWARE\\Microsoft\\Dfrg\\BootOptimizeFunction";
    const std::string filesystem = kHklm + "SYSTEM\\CurrentControlSet\\Control\\FileSystem";

    // Two ids share these steps. The SSD check comes first and stops the row before fsutil runs.
    // The setting is negative: 0 turns TRIM on, 1 turns it off. The retrim script cuts the colon
    // off "C:" because -DriveLetter takes the bare letter.
    auto trim = [&](std::string id) {
        return Tweak{std::move(id),
                     {Step{step::RequireSsd{}, R}, cmd(kFsutil, "behavior set DisableDeleteNotify 0"),
                      ps("Optimize-Volume -DriveLetter ($env:SystemDrive.TrimEnd(':')) -ReTrim -ErrorAction Stop")},
                     one(cmd(kFsutil, "behavior set DisableDeleteNotify 1"))};
    };
    std::vector<Tweak> rows;
    rows.push_back(trim("trim"));
    rows.push_back(trim("s6"));
    // The names under StoragePolicy are digits but still names, so "01" has to keep its leading
    // zero. "On" needs all its steps; in "off" only the first is required, since the policy value
    // or the user's key may not exist.
    rows.push_back({"s9",
                    {hkcu_dword(policy, "01", 1), hkcu_dword(policy, "04", 1), hkcu_dword(policy, "16", 1),
                     hkcu_dword(policy, "512", 1), reg_dword(appx, "AllowAutomaticAppArchiving", 1),
                     ps(stubification_script(true))},
                    {hkcu_dword(policy, "16", 0), reg_delete(appx, "AllowAutomaticAppArchiving", B),
                     ps(stubification_script(false), B)}});
    // The order differs on purpose: a disabled service cannot be started, so "off" changes the
    // start mode before the start. sc needs the blank after "start=". Stopping a service that is
    // not running is an error to sc, which best effort absorbs.
    rows.push_back({"s10",
                    {cmd(kSc, "stop WSearch", B), cmd(kSc, "config WSearch start= disabled", B)},
                    {cmd(kSc, "config WSearch start= delayed-auto", B), cmd(kSc, "start WSearch", B)}});
    rows.push_back({"s11", one(hklm_dword(kMemoryManagement, "ClearPageFileAtShutdown", 1)),
                    one(hklm_dword(kMemoryManagement, "ClearPageFileAtShutdown", 0))});
    rows.push_back({"st1",
                    {hklm_dword(prefetch, "EnablePrefetcher", 0), hklm_dword(prefetch, "EnableSuperfetch", 0)},
                    {hklm_dword(prefetch, "EnablePrefetcher", 3), hklm_dword(prefetch, "EnableSuperfetch", 3)}});
    rows.push_back({"st2", one(reg_sz(dfrg, "Enable", "N")), one(reg_sz(dfrg, "Enable", "Y"))});
    // 1 stops short 8.3 names on all volumes; 2 leaves the choice to each volume.
    rows.push_back({"st3", one(reg_dword(filesystem, "NtfsDisable8dot3NameCreation", 1)),
                    one(reg_dword(filesystem, "NtfsDisable8dot3NameCreation", 2))});
    // The save must come first and is required. Were Start set to 0 before it, the backup would
    // hold that 0 and the earlier value would be lost. "Off" restores from the backup instead of
    // writing a fixed number.
    rows.push_back({"st4",
                    {Step{step::SaveAhciStart{}, R}, reg_dword(kHklm + std::string(kAhciDriverKey), "Start", 0)},
                    {Step{step::RestoreAhciStart{}, R}}});
    rows.push_back({"st5", one(cmd(kFsutil, "behavior set disablelastaccess 1")),
                    one(cmd(kFsutil, "behavior set disablelastaccess 0"))});
    // Turning hibernation off also removes the hibernation file and with it Windows' fast startup.
    rows.push_back({"st6", one(cmd(kPowercfg, "/h off")), one(cmd(kPowercfg, "/h on"))});
    return rows;
}

// Compares ids exactly, upper and lower case included, and returns the first match or null. The
// pointer leads into the caller's rows and is valid as long as they are.
const Tweak* find_tweak(std::span<const Tweak> rows, std::string_view id) {
    for (const Tweak& row : rows)
        if (row.id == id) return &row;
    return nullptr;
}

// Shared by the five category handlers. An unknown id is reported before anything runs; the
// category serves only the wording of that message.
Outcome apply_from(const TweakContext& ctx, std::span<const Tweak> rows, std::string_view category, std::string_view id,
                   bool active) {
    const Tweak* tweak = find_tweak(rows, id);
    if (tweak == nullptr) {
        std::string text = "Unknown ";
        text += category;
        text += " tweak: ";
        text += id;
        return std::unexpected(std::move(text));
    }
    // A failed list returns before the flag is written, so the recorded state keeps its earlier
    // value even though some steps may have taken effect.
    if (auto done = run_steps(ctx, active ? tweak->on : tweak->off); !done) return done;
    // The tweak took effect; a state that cannot be recorded only costs the status view its flag.
    (void)set_hkcu_dword(ctx.registry, kOptimizerStatePath, id, active ? 1 : 0);
    return {};
}

struct CategoryEntry {
    std::string_view name;
    CategoryHandler handler;
};

// A new category needs an entry here besides its handler; names are matched exactly.
constexpr std::array kCategories{
    CategoryEntry{"gaming", &apply_gaming_tweak},   CategoryEntry{"system", &apply_system_tweak},
    CategoryEntry{"network", &apply_network_tweak}, CategoryEntry{"privacy", &apply_privacy_tweak},
    CategoryEntry{"storage", &apply_storage_tweak},
};

}  // namespace

// The rows are built on the first call, exactly once even with several threads, and live until the
// program ends, so the returned span stays valid. They use string constants of this file that are
// set up at program start, so no table should be asked for from another file's static
// initialisation.
std::span<const Tweak> gaming_tweaks() {
    static const std::vector<Tweak> rows = build_gaming_tweaks();
    return rows;
}

std::span<const Tweak> system_tweaks() {
    static const std::vector<Tweak> rows = build_system_tweaks();
    return rows;
}

std::span<const Tweak> network_tweaks() {
    static const std::vector<Tweak> rows = build_network_tweaks();
    return rows;
}

std::span<const Tweak> privacy_tweaks() {
    static const std::vector<Tweak> rows = build_privacy_tweaks();
    return rows;
}

std::span<const Tweak> storage_tweaks() {
    static const std::vector<Tweak> rows = build_storage_tweaks();
    return rows;
}

// Like its four siblings, it only ties a table to the category name used in the error text.
Outcome apply_network_tweak(const TweakContext& ctx, std::string_view id, bool active) {
    return apply_from(ctx, network_tweaks(), "network", id, active);
}

Outcome apply_privacy_tweak(const TweakContext& ctx, std::string_view id, bool active) {
    return apply_from(ctx, privacy_tweaks(), "privacy", id, active);
}

Outcome apply_storage_tweak(const TweakContext& ctx, std::string_view id, bool active) {
    return apply_from(ctx, storage_tweaks(), "storage", id, active);
}

Outcome apply_gaming_tweak(const TweakContext& ctx, std::string_view id, bool active) {
    return apply_from(ctx, gaming_tweaks(), "gaming", id, active);
}

Outcome apply_system_tweak(const TweakContext& ctx, std::string_view id, bool active) {
    return apply_from(ctx, system_tweaks(), "system", id, active);
}

// Returns null for an unknown category, so the result has to be tested before it is called.
CategoryHandler find_category_handler(std::string_view category) {
    for (const auto& entry : kCategories)
        if (entry.name == category) return entry.handler;
    return nullptr;
}

// The entry point across all categories. Every error gets the id in front, as in "[g1] Command
// failed: ...", and an unknown category takes the same route. The success text says "Applied" for
// switching off as well as on.
std::expected<records::StatusMessage, std::string> apply_optimization(const TweakContext& ctx,
                                                                      std::string_view category, std::string_view id,
                                                                      bool active) {
    Outcome outcome;
    if (CategoryHandler handler = find_category_handler(category))
        outcome = handler(ctx, id, active);
    else
        outcome = std::unexpected("Unknown category: " + std::string(category));
    if (!outcome) return std::unexpected("[" + std::string(id) + "] " + outcome.error());
    return records::StatusMessage{true, "Applied " + std::string(id) + " successfully"};
}

// ---- Page file -------------------------------------------------------------------------------

std::string automatic_pagefile_script() {
    // Stop at the first failure, so that a change Windows refuses reaches the caller as an error
    // and sys5 is not recorded. Only the lookup of existing settings may come back empty.
    return "$ErrorActionPreference = 'Stop'; "
           "$cs = Get-CimInstance -ClassName Win32_ComputerSystem; "
           "if ($cs.AutomaticManagedPagefile -eq $false) { "
           "Set-CimInstance -InputObject $cs -Property @{AutomaticManagedPagefile = $true} }; "
           "Get-CimInstance -ClassName Win32_PageFileSetting -ErrorAction SilentlyContinue | Remove-CimInstance";
}

// With 4096, 8192 and "C:", sizes reads "InitialSize = 4096; MaximumSize = 8192" and the file is
// C:\pagefile.sys. Automatic management is ended first, because fixed sizes do not apply while
// Windows manages the file. All existing page files get these sizes; only when there is none is a
// new one made on the system drive.
std::string custom_pagefile_script(std::uint32_t min_mb, std::uint32_t max_mb, std::string_view system_drive) {
    const std::string sizes = "InitialSize = " + std::to_string(min_mb) + "; MaximumSize = " + std::to_string(max_mb);
    // ps_quote supplies the quotes, so the script text below must not add its own around the name.
    const std::string name = platform::ps_quote(std::string(system_drive) + "\\pagefile.sys");
    // Stop at the first failure, so that a change Windows refuses reaches the caller as an error.
    // Only the lookup of existing settings may come back empty without being one.
    return "$ErrorActionPreference = 'Stop'; "
           "$cs = Get-CimInstance -ClassName Win32_ComputerSystem; "
           "if ($cs.AutomaticManagedPagefile) { "
           "Set-CimInstance -InputObject $cs -Property @{AutomaticManagedPagefile = $false} }; "
           "$pf = @(Get-CimInstance -ClassName Win32_PageFileSetting -ErrorAction SilentlyContinue); "
           "if ($pf.Count -gt 0) { $pf | Set-CimInstance -Property @{" +
           sizes +
           "} } else { "
           "New-CimInstance -ClassName Win32_PageFileSetting -Property @{Name = " +
           name + "; " + sizes + "} | Out-Null }";
}

namespace {

// Accepts a letter and a colon, nothing else: "C:" passes, "C:\" and an empty text do not. The
// length is tested first, so the two index reads stay in range.
bool is_drive(std::string_view text) {
    return text.size() == 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

}  // namespace

// Two sizes select the fixed-size script; otherwise Windows is given charge of the page file. All
// checks come before the script runs, so refused input changes nothing.
Outcome set_pagefile_size(const TweakContext& ctx, std::optional<std::uint32_t> min_mb,
                          std::optional<std::uint32_t> max_mb) {
    std::string script;
    if (min_mb && max_mb) {
        if (*min_mb == 0 || *max_mb == 0)
            return std::unexpected(std::string(
                "Page file sizes must be at least 1 MB. Enter both sizes, or leave them empty to let Windows "
                "manage the page file."));
        // Equal sizes are allowed and give a page file that does not grow, for instance 4096 and
        // 4096.
        if (*min_mb > *max_mb)
            return std::unexpected("The minimum page file size (" + std::to_string(*min_mb) +
                                   " MB) is larger than the maximum (" + std::to_string(*max_mb) +
                                   " MB). Lower the minimum or raise the maximum.");
        // The drive becomes part of the page file's path, so a missing or malformed variable ends
        // the call instead of being replaced by a guess.
        std::optional<std::string> drive = ctx.environment.get("SystemDrive");
        if (!drive || !is_drive(*drive))
            return std::unexpected(std::string(
                "The system drive could not be determined, so the page file was not changed. Restart the program "
                "and try again."));
        script = custom_pagefile_script(*min_mb, *max_mb, *drive);
    } else {
        script = automatic_pagefile_script();
    }
    if (auto ran = run_hidden_powershell(ctx.processes, script); !ran) return ran;
    (void)set_hkcu_dword(ctx.registry, kOptimizerStatePath, "sys5", 1);
    return {};
}

}  // namespace od::tweaks
