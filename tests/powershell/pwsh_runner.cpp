#include "powershell/pwsh_runner.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "base/text.h"
#include "platform/fake/powershell_capture.h"
#include "platform/powershell.h"
#include "platform/ps_literal.h"

namespace od::testing {

namespace {

using platform::ProcessError;
using platform::ProcessErrorKind;
using platform::ProcessRequest;

// Windows gives a hidden child a console in the OEM code page; a script that wants UTF-8 out
// has to say so, and one that does not is caught by the non-ASCII fixtures. Windows PowerShell
// 5.1 also gives arrays an extended Count member, so that ConvertTo-Json writes an array that
// went through the pipeline as an object ({"value":[...],"Count":n}); PowerShell 7 dropped that
// member, and it is put back here so the scripts' JSON is read as 5.1 would write it.
constexpr std::string_view kPreludeHead =
    "[Console]::OutputEncoding = [System.Text.Encoding]::GetEncoding(850)\n"
    "Update-TypeData -TypeName System.Array -MemberType AliasProperty -MemberName Count -Value Length -Force\n"
    "Set-StrictMode -Version Latest\n";

bool is_switch(const std::string& arg, std::string_view name) {
    if (arg.size() != name.size()) return false;
    for (std::size_t i = 0; i < arg.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(arg[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

bool is_powershell(const platform::Program& program) {
    const std::string name = platform::program_short_name(program);
    return is_switch(name, "powershell") || is_switch(name, "pwsh");
}

}  // namespace

std::optional<std::filesystem::path> installed_pwsh() {
    const char* path = std::getenv("OD_PWSH");
    if (path == nullptr || *path == '\0') return std::nullopt;
    if (::access(path, X_OK) != 0) return std::nullopt;
    return std::filesystem::path(path);
}

std::string pwsh_missing_text() {
    const char* path = std::getenv("OD_PWSH");
    return std::string("PowerShell 7 is not installed at ") + (path ? path : "(OD_PWSH unset)") +
           " (scripts/setup installs it with dotnet): the PowerShell script tests are skipped";
}

PwshRunner::PwshRunner(std::filesystem::path pwsh, std::string prelude, platform::FakeProcessRunner* others)
    : pwsh_(std::move(pwsh)), prelude_(std::string(kPreludeHead) + prelude), others_(others) {
    std::string pattern = (std::filesystem::temp_directory_path() / "od-pwsh-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    std::ofstream(folder_ / "prelude.ps1", std::ios::binary) << "\xEF\xBB\xBF" << prelude_;
    real_ = platform::make_process_runner({.tools_dir = std::nullopt, .allowed_folders = {pwsh_.parent_path()}});
}

PwshRunner::~PwshRunner() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

std::expected<platform::ProcessOutput, ProcessError> PwshRunner::run(const ProcessRequest& request) {
    if (!is_powershell(request.program)) {
        if (others_ != nullptr) return others_->run(request);
        return std::unexpected(ProcessError{ProcessErrorKind::not_available, "only PowerShell runs here"});
    }
    // What runs here is checked by check_scripts.ps1 like what runs on the fakes.
    platform::capture_powershell_script(request);
    ProcessRequest child = request;
    child.program = platform::ProgramPath{pwsh_};
    child.args = {"-NoProfile", "-NonInteractive"};
    const auto& args = request.args;
    bool found = false;
    for (std::size_t i = 0; i < args.size() && !found; ++i) {
        if (is_switch(args[i], "-Command") && i + 1 < args.size()) {
            auto script = platform::powershell_script_of(request);
            if (!script) break;
            if (args[i + 1] == "-") {
                // The script arrives on standard input: the prelude goes in front of it there.
                child.args.insert(child.args.end(), {"-Command", "-"});
                child.stdin_bytes = prelude_ + *script;
            } else {
                child.args.insert(child.args.end(), {"-Command", prelude_ + *script});
            }
            found = true;
        } else if (is_switch(args[i], "-EncodedCommand") && i + 1 < args.size()) {
            auto script = platform::powershell_script_of(request);
            if (!script) break;
            child.args.insert(child.args.end(),
                              {"-EncodedCommand", platform::encode_powershell_command(prelude_ + *script)});
            found = true;
        } else if (is_switch(args[i], "-File") && i + 1 < args.size()) {
            // The script file keeps its param() block first: the prelude is dot-sourced in the
            // caller's scope, then the file runs with the same arguments, and its exit code is
            // the process's, as with -File.
            std::string command = ". " + platform::ps_quote((folder_ / "prelude.ps1").string()) + "; & " +
                                  platform::ps_quote(args[i + 1]);
            for (std::size_t j = i + 2; j < args.size(); ++j) {
                command += ' ';
                command += args[j].starts_with('-') ? args[j] : platform::ps_quote(args[j]);
            }
            command += "; exit [int](Get-Variable -Name LASTEXITCODE -Scope Global -ValueOnly -ErrorAction Ignore)";
            child.args.insert(child.args.end(), {"-Command", command});
            found = true;
        }
    }
    if (!found) return std::unexpected(ProcessError{ProcessErrorKind::refused, "no script in the request"});
    // The scripts' own limits are set for Windows PowerShell on a live machine; here PowerShell 7
    // starts under whatever load the test run puts on the machine, and these tests read shapes, not
    // times, so no run is cut short before three minutes.
    constexpr auto kFloor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::minutes(3));
    if (!child.time_limit || *child.time_limit < kFloor) child.time_limit = kFloor;
    child.env.emplace_back("POWERSHELL_TELEMETRY_OPTOUT", "1");
    child.env.emplace_back("POWERSHELL_UPDATECHECK", "Off");
    child.err = platform::Output::capture;
    auto ran = real_->run(child);
    if (ran) {
        std::lock_guard lock(mutex_);
        errors_ += ran->err;
        if (request.err == platform::Output::discard) ran->err.clear();
    }
    return ran;
}

std::expected<std::uint32_t, ProcessError> PwshRunner::start_detached(const ProcessRequest& request) {
    if (others_ != nullptr) return others_->start_detached(request);
    return std::unexpected(ProcessError{ProcessErrorKind::not_available, "nothing starts detached here"});
}

std::expected<std::unique_ptr<platform::ChildProcess>, ProcessError> PwshRunner::spawn_piped(
    const ProcessRequest& request) {
    if (others_ != nullptr) return others_->spawn_piped(request);
    return std::unexpected(ProcessError{ProcessErrorKind::not_available, "nothing is piped here"});
}

std::expected<std::filesystem::path, ProcessError> PwshRunner::system_tool_path(
    const platform::SystemTool& tool) const {
    if (others_ != nullptr) return others_->system_tool_path(tool);
    return std::unexpected(ProcessError{ProcessErrorKind::not_available, "no tools here"});
}

std::string PwshRunner::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

}  // namespace od::testing
