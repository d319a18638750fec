#include "platform/powershell.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "platform/error.h"
#include "platform/files.h"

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

bool write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return !file.fail();
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return std::unexpected("The result file " + path_to_utf8(path) +
                               " is missing: " + os_error(kErrorFileNotFound).text());
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected("The result file " + path_to_utf8(path) + " could not be opened");
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::unexpected("The result file " + path_to_utf8(path) + " could not be read");
    return bytes;
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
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
    const std::string result_stem = file.result_stem.empty() ? file.stem + "_results" : file.result_stem;
    const std::filesystem::path result_path = unique_temp_path(result_stem, file.result_extension);
    const std::filesystem::path script_path = unique_temp_path(file.stem, "ps1");
    remove_quietly(result_path);

    std::string content;
    if (file.byte_order_mark) content = "\xEF\xBB\xBF";
    content += file.script;
    if (!write_whole_file(script_path, content)) {
        remove_quietly(script_path);
        return std::unexpected(ScriptFileError{ScriptFileStage::write_script,
                                               "The script file " + path_to_utf8(script_path) + " could not be written",
                                               ProcessErrorKind::failed});
    }

    std::vector<std::string> tail{"-File", path_to_utf8(script_path)};
    for (const auto& arg : file.args) {
        if (const auto* text = std::get_if<std::string>(&arg)) {
            tail.push_back(*text);
        } else {
            tail.push_back(path_to_utf8(result_path));
        }
    }
    log_script(options, file.script);
    auto outcome = run_decoded(runner, request_for(options, ps_flags::bypass(), std::move(tail)), options.decoding);
    remove_quietly(script_path);
    if (!outcome) {
        remove_quietly(result_path);
        return std::unexpected(ScriptFileError{ScriptFileStage::run, outcome.error().message, outcome.error().kind});
    }
    ScriptFileOutput out{std::move(*outcome), read_whole_file(result_path)};
    remove_quietly(result_path);
    return out;
}

}  // namespace od::platform
