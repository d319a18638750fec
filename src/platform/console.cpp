#include "platform/console.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace od::platform {

std::string decode_output(std::string_view bytes, Decoding decoding) {
    switch (decoding) {
        case Decoding::oem: return od::text::decode_oem(bytes);
        case Decoding::utf8_lossy: return od::text::utf8_lossy(bytes);
        case Decoding::utf8_or_oem:
            return od::text::is_valid_utf8(bytes) ? std::string(bytes) : od::text::decode_oem(bytes);
        case Decoding::none: return std::string(bytes);
    }
    return od::text::utf8_lossy(bytes);
}

DecodedOutput decode(const ProcessOutput& output, Decoding decoding) {
    return DecodedOutput{output.exit_code, decode_output(output.out, decoding), decode_output(output.err, decoding),
                         output.out_truncated, output.err_truncated};
}

std::expected<DecodedOutput, ProcessError> run_decoded(ProcessRunner& runner, const ProcessRequest& request,
                                                       Decoding decoding) {
    auto output = runner.run(request);
    if (!output) return std::unexpected(output.error());
    return decode(*output, decoding);
}

std::string exit_failure_text(std::string_view what, const DecodedOutput& output) {
    std::string text = std::string(what) + " exited with code " + std::to_string(output.exit_code);
    std::string_view detail = od::text::trim(output.err);
    if (detail.empty()) detail = od::text::trim(output.out);
    if (detail.empty()) return text + " and printed nothing";
    return text + ": " + std::string(detail);
}

std::string process_failure_text(std::string_view what, const ProcessError& error) {
    switch (error.kind) {
        case ProcessErrorKind::start_failed:
        case ProcessErrorKind::not_available:
        case ProcessErrorKind::refused: return std::string(what) + " could not be started: " + error.message;
        case ProcessErrorKind::timed_out:
        case ProcessErrorKind::failed: break;
    }
    return error.message;
}

std::expected<DecodedOutput, std::string> require_success(const std::expected<DecodedOutput, ProcessError>& outcome,
                                                          std::string_view what) {
    if (!outcome) return std::unexpected(process_failure_text(what, outcome.error()));
    if (!outcome->success()) return std::unexpected(exit_failure_text(what, *outcome));
    return *outcome;
}

namespace {

constexpr const char* kNoCurrentFolderSearch = "NoDefaultCurrentDirectoryInExePath";

ProcessRequest request_from(const Program& program, std::vector<std::string> args, const ConsoleOptions& options) {
    ProcessRequest request;
    request.program = program;
    request.args = std::move(args);
    apply_child_settings(request, options);
    return request;
}

}  // namespace

std::expected<DecodedOutput, ProcessError> run_console_tool(ProcessRunner& runner, const Program& program,
                                                            std::vector<std::string> args,
                                                            const ConsoleOptions& options) {
    if (!options.log_target.empty()) {
        std::string text = options.log_text;
        if (text.empty()) {
            text = program_short_name(program);
            for (const auto& arg : args) text += " " + arg;
        }
        od::log::info(options.log_target, "Executing CMD: " + text);
    }
    return run_decoded(runner, request_from(program, std::move(args), options), options.decoding);
}

std::expected<DecodedOutput, ProcessError> run_cmd_line(ProcessRunner& runner, std::string_view line,
                                                        const ConsoleOptions& options) {
    if (!options.log_target.empty()) {
        od::log::info(options.log_target,
                      "Executing CMD: " + (options.log_text.empty() ? std::string(line) : options.log_text));
    }
    ProcessRequest request = request_from(SystemTool{"cmd.exe"}, {"/S", "/C"}, options);
    request.raw_tail = "\"" + std::string(line) + "\"";
    // cmd.exe looks for a bare tool name ("reg", "bcdedit") in the current folder before PATH;
    // elevated, that would run whatever "reg.exe" lies in the folder we were started from.
    const bool set_by_caller = std::any_of(request.env.begin(), request.env.end(),
                                           [](const auto& kv) { return kv.first == kNoCurrentFolderSearch; });
    if (!set_by_caller) request.env.emplace_back(kNoCurrentFolderSearch, "1");
    return run_decoded(runner, request, options.decoding);
}

std::expected<std::string, ProcessError> cmd_tool_path(const ProcessRunner& runner, const SystemTool& tool) {
    auto path = runner.system_tool_path(tool);
    if (!path) return std::unexpected(path.error());
    const std::string text = path_to_utf8(*path);
    // Inside double quotes cmd.exe still expands %variables% (and !variables! where delayed
    // expansion is on), and a quote would end the quoting early.
    const bool unsafe = std::any_of(text.begin(), text.end(), [](char c) {
        return c == '"' || c == '%' || c == '!' || static_cast<unsigned char>(c) < 0x20;
    });
    if (unsafe) {
        return std::unexpected(
            ProcessError{ProcessErrorKind::refused,
                         "The path of " + tool.name + " (" + text + ") cannot be named safely in a command line"});
    }
    return "\"" + text + "\"";
}

}  // namespace od::platform
