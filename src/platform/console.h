#pragma once
// Running console tools of the system (reg, schtasks, powercfg, netsh, ...) and command lines
// through cmd.exe, with their output decoded as the caller needs it.
//
// Windows console tools write in the OEM code page, but not all of them and not always: some
// write UTF-8, some only under certain settings. Which decoding a caller needs, and whether a
// non-zero exit code is a failure, a warning or nothing, is the caller's decision; these
// helpers take both as parameters.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace od::platform {

enum class Decoding {
    oem,          // the OEM code page (od::text::decode_oem)
    utf8_lossy,   // UTF-8, each invalid sequence replaced by U+FFFD
    utf8_or_oem,  // UTF-8 when the bytes are valid UTF-8, else the OEM code page
    none,         // the bytes as they came, for callers that refuse output that is not UTF-8
};

std::string decode_output(std::string_view bytes, Decoding decoding);

// A finished child's exit code and its outputs as text.
struct DecodedOutput {
    int exit_code = 0;
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;

    bool success() const { return exit_code == 0; }
};

DecodedOutput decode(const ProcessOutput& output, Decoding decoding);

// Runs the request and decodes both streams; a runner error is passed on as it is.
std::expected<DecodedOutput, ProcessError> run_decoded(ProcessRunner& runner, const ProcessRequest& request,
                                                       Decoding decoding);

// Copies the child settings that the console and PowerShell options share into a request, so a
// setting added to both reaches the child from either runner.
template <class Options>
void apply_child_settings(ProcessRequest& request, const Options& options) {
    request.stdin_bytes = options.stdin_bytes;
    request.err = options.err;
    request.output_cap = options.output_cap;
    request.time_limit = options.time_limit;
    request.working_dir = options.working_dir;
    request.env = options.env;
}

// "<what> exited with code <n>: <error output>", the error output trimmed of white space; the
// standard output when the error output is empty; "<what> exited with code <n> and printed
// nothing" when both are.
std::string exit_failure_text(std::string_view what, const DecodedOutput& output);

// "<what> could not be started: <reason>" for a start failure, the runner's own text for the
// others ("<program> did not finish within 30 seconds", ...).
std::string process_failure_text(std::string_view what, const ProcessError& error);

// The output when the child ran and exited with 0; otherwise one of the two texts above.
std::expected<DecodedOutput, std::string> require_success(const std::expected<DecodedOutput, ProcessError>& outcome,
                                                          std::string_view what);

struct ConsoleOptions {
    Decoding decoding = Decoding::oem;
    // Target of the info line "Executing CMD: <log_text>"; empty: nothing is logged.
    std::string log_target;
    // What follows "Executing CMD: "; empty: the tool's short name and its arguments, separated by
    // blanks ("ipconfig /flushdns"). run_cmd_line logs the command line itself.
    std::string log_text;
    std::optional<std::string> stdin_bytes;
    Output err = Output::capture;
    std::size_t output_cap = 64u << 20;
    std::optional<std::chrono::milliseconds> time_limit;
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::pair<std::string, std::string>> env;
};

// Runs a console tool with its arguments (each passed as one argument) and decodes its output.
std::expected<DecodedOutput, ProcessError> run_console_tool(ProcessRunner& runner, const Program& program,
                                                            std::vector<std::string> args,
                                                            const ConsoleOptions& options = {});

// Runs one command line through cmd.exe so that it executes exactly as typed, double quotes in
// it included: cmd.exe /S /C "<line>" (with /S cmd.exe removes only the outer pair of quotes and
// runs the rest verbatim). NoDefaultCurrentDirectoryInExePath=1 is set for it, so that a bare
// tool name in the line is never found in the current folder. The line is cmd.exe syntax:
// whoever builds it from outside text must keep that text from adding commands or redirections.
std::expected<DecodedOutput, ProcessError> run_cmd_line(ProcessRunner& runner, std::string_view line,
                                                        const ConsoleOptions& options = {});

// A system tool as the first word of a cmd.exe line: the absolute path the runner starts the tool
// from (ProcessRunner::system_tool_path), quotes included: "C:\Windows\System32\reg.exe".
// cmd.exe looks a bare name such as "reg" up along PATH, where anybody who can write to one of
// its folders can put a "reg.exe" of their own ahead of the system's; a path runs as it is. A
// path that cmd.exe would still change inside the quotes (one holding ", % or !, or a control
// character) is refused.
std::expected<std::string, ProcessError> cmd_tool_path(const ProcessRunner& runner, const SystemTool& tool);

}  // namespace od::platform
