#include "platform/powershell.h"

#include <iterator>

#include "base/log.h"
#include "base/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/private_dir.h"

namespace od::platform {

namespace ps_flags {
std::vector<std::string> hidden_noninteractive() { return {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden"}; }
std::vector<std::string> hidden() { return {"-NoProfile", "-WindowStyle", "Hidden"}; }
std::vector<std::string> no_profile() { return {"-NoProfile"}; }
std::vector<std::string> bypass() { return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"}; }
std::vector<std::string> bypass_no_logo() {
    return {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"};
}
}  // namespace ps_flags

namespace {

ProcessRequest request_for(const PowerShellOptions& options, std::vector<std::string> default_flags,
                           std::vector<std::string> tail) {
    ProcessRequest request;
    request.program = options.program;
    request.args = options.flags ? *options.flags : std::move(default_flags);
    request.args.insert(request.args.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    apply_child_settings(request, options);
    return request;
}

void log_script(const PowerShellOptions& options, std::string_view script) {
    if (options.log_target.empty()) return;
    od::log::info(options.log_target, options.log_prefix + std::string(script));
}

// The result file's bytes, at most the runner's output cap of them: a script that writes more
// than that gets an error rather than the program's memory.
std::expected<std::string, std::string> read_result(const PrivateDir& dir, std::string_view name, std::size_t cap) {
    const std::string shown = path_to_utf8(dir.file_path(name));
    auto bytes = dir.read_file(name, cap);
    if (bytes) return std::move(*bytes);
    if (bytes.error().not_found()) {
        return std::unexpected("The result file " + shown + " is missing: " + bytes.error().text());
    }
    if (bytes.error().code == kErrorFileTooLarge) {
        return std::unexpected("The result file " + shown + " is larger than " + std::to_string(cap) + " bytes");
    }
    return std::unexpected("The result file " + shown + " could not be read: " + bytes.error().text());
}

}  // namespace

std::string encode_powershell_command(std::string_view script) {
    const std::u16string units = od::text::utf8_to_utf16(script);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return od::text::base64_encode(bytes);
}

std::string_view strip_byte_order_marks(std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    return text;
}

std::expected<DecodedOutput, ProcessError> run_powershell_inline(ProcessRunner& runner, std::string_view script,
                                                                 const PowerShellOptions& options) {
    log_script(options, script);
    return run_decoded(runner,
                       request_for(options, ps_flags::hidden_noninteractive(), {"-Command", std::string(script)}),
                       options.decoding);
}

std::expected<DecodedOutput, ProcessError> run_powershell_encoded(ProcessRunner& runner, std::string_view script,
                                                                  const PowerShellOptions& options) {
    log_script(options, script);
    return run_decoded(runner,
                       request_for(options, ps_flags::bypass(), {"-EncodedCommand", encode_powershell_command(script)}),
                       options.decoding);
}

std::expected<ScriptFileOutput, ScriptFileError> run_powershell_file(ProcessRunner& runner, const ScriptFile& file,
                                                                     const PowerShellOptions& options) {
    auto written_error = [](std::string message) {
        return std::unexpected(
            ScriptFileError{ScriptFileStage::write_script, std::move(message), ProcessErrorKind::failed});
    };
    // The child runs elevated: the script and its result live in a folder nobody else can write,
    // which takes everything in it along when it goes, on every path out of here.
    auto dir = PrivateDir::create(file.stem);
    if (!dir) return written_error("The folder for the script file could not be made: " + dir.error().text());

    const std::string result_stem = file.result_stem.empty() ? file.stem + "_results" : file.result_stem;
    const std::string script_name = unique_temp_name(file.stem, "ps1");
    const std::string result_name = unique_temp_name(result_stem, file.result_extension);
    const std::string script_shown = path_to_utf8(dir->file_path(script_name));

    std::string content;
    if (file.byte_order_mark) content = "\xEF\xBB\xBF";
    content += file.script;
    if (auto written = dir->write_file(script_name, content); !written) {
        return written_error("The script file " + script_shown + " could not be written: " + written.error().text());
    }

    std::vector<std::string> tail{"-File", script_shown};
    std::vector<std::string> inputs;
    for (const auto& arg : file.args) {
        if (const auto* text = std::get_if<std::string>(&arg)) {
            tail.push_back(*text);
        } else if (const auto* input = std::get_if<InputFile>(&arg)) {
            const std::string name = unique_temp_name(input->stem, input->extension);
            if (auto written = dir->write_file(name, input->bytes); !written) {
                return written_error("The input file " + path_to_utf8(dir->file_path(name)) +
                                     " could not be written: " + written.error().text());
            }
            inputs.push_back(name);
            tail.push_back(path_to_utf8(dir->file_path(name)));
        } else {
            tail.push_back(path_to_utf8(dir->file_path(result_name)));
        }
    }
    log_script(options, file.script);
    if (!dir->check_unchanged(script_name)) {
        return written_error("The script file " + script_shown + " was changed by another program before it could run");
    }
    for (const auto& name : inputs) {
        if (!dir->check_unchanged(name)) {
            return written_error("The input file " + path_to_utf8(dir->file_path(name)) +
                                 " was changed by another program before it could run");
        }
    }
    auto outcome = run_decoded(runner, request_for(options, ps_flags::bypass(), std::move(tail)), options.decoding);
    if (!outcome) {
        return std::unexpected(ScriptFileError{ScriptFileStage::run, outcome.error().message, outcome.error().kind});
    }
    // Windows keeps the script from changing while it runs; elsewhere a change shows only now, and
    // then nothing that run left behind is trusted.
    if (!dir->check_unchanged(script_name)) {
        return std::unexpected(ScriptFileError{
            ScriptFileStage::run, "The script file " + script_shown + " was changed by another program while it ran",
            ProcessErrorKind::failed});
    }
    return ScriptFileOutput{std::move(*outcome), read_result(*dir, result_name, options.output_cap)};
}

}  // namespace od::platform
