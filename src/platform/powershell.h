#pragma once
// Running PowerShell scripts: inline (-Command), as an encoded command (-EncodedCommand) and
// from a temporary script file that hands back its data through a result file (-File).
//
// The switches in front of the script differ between features (some leave out -NonInteractive,
// some add -ExecutionPolicy Bypass or -NoLogo), so they are a parameter with a default per form.
// Output is read as UTF-8 with invalid sequences replaced, unless the caller asks for another
// decoding. A non-zero exit code is reported in the result, not as an error: callers decide what
// it means, and require_success (platform/console.h) turns it into an English sentence where it
// is a failure.
//
// Text from outside that goes into a script belongs in a literal made by ps_quote
// (platform/ps_literal.h), or into an input file or the environment, never pasted in as is.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"

namespace od::platform {

// Switch sets in front of -Command, -EncodedCommand or -File.
namespace ps_flags {
// -NoProfile -NonInteractive -WindowStyle Hidden: the usual inline form.
std::vector<std::string> hidden_noninteractive();
// -NoProfile -WindowStyle Hidden: scripts that must not get -NonInteractive.
std::vector<std::string> hidden();
// -NoProfile only.
std::vector<std::string> no_profile();
// -NoProfile -NonInteractive -ExecutionPolicy Bypass: the default of the encoded and file forms.
std::vector<std::string> bypass();
// -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass.
std::vector<std::string> bypass_no_logo();
}  // namespace ps_flags

struct PowerShellOptions {
    // nullopt: the form's default (hidden_noninteractive for inline, bypass for the others).
    std::optional<std::vector<std::string>> flags;
    Decoding decoding = Decoding::utf8_lossy;
    // Target of the info line "<log_prefix><script>"; empty: nothing is logged.
    std::string log_target;
    std::string log_prefix = "Executing PowerShell: ";
    std::optional<std::string> stdin_bytes;
    Output err = Output::capture;
    std::size_t output_cap = 64u << 20;
    std::optional<std::chrono::milliseconds> time_limit;
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::pair<std::string, std::string>> env;
    // The PowerShell to start; Windows PowerShell from the system folder unless a caller needs
    // another one.
    Program program = SystemTool{"powershell.exe"};
};

// <flags> -Command <script>
std::expected<DecodedOutput, ProcessError> run_powershell_inline(ProcessRunner& runner, std::string_view script,
                                                                 const PowerShellOptions& options = {});

// <flags> -EncodedCommand <Base64 of the script's UTF-16LE bytes>. The log line shows the script,
// not its encoding.
std::expected<DecodedOutput, ProcessError> run_powershell_encoded(ProcessRunner& runner, std::string_view script,
                                                                  const PowerShellOptions& options = {});

// The -EncodedCommand argument for a script.
std::string encode_powershell_command(std::string_view script);

// The text without the byte-order marks (U+FEFF) at its start, however many.
std::string_view strip_byte_order_marks(std::string_view text);

// Stands for the result file's path among the script's arguments.
struct ResultFilePath {
    friend bool operator==(const ResultFilePath&, const ResultFilePath&) = default;
};
// Stands for an input file's path among the script's arguments: a request the script reads. The
// file is written with these bytes into the script's private folder before the run, so that what
// the elevated script is asked to do cannot be changed by anyone else.
struct InputFile {
    std::string stem = "orvane_request";
    std::string extension = "json";
    std::string bytes;
    friend bool operator==(const InputFile&, const InputFile&) = default;
};
using ScriptArg = std::variant<std::string, ResultFilePath, InputFile>;

struct ScriptFile {
    std::string script;
    // Name stems (platform/files.h unique_temp_name): the folder gets "<stem>_...", the script
    // "<stem>_...ps1", the result file "<result_stem>_....<result_extension>" (result_stem empty:
    // stem + "_results").
    std::string stem = "orvane_script";
    std::string result_stem;
    std::string result_extension = "json";
    // What follows -File <script path>.
    std::vector<ScriptArg> args = {std::string("-ResultsFile"), ResultFilePath{}};
    // Windows PowerShell reads a script without one in the ANSI code page, which garbles every
    // character outside ASCII.
    bool byte_order_mark = true;
};

struct ScriptFileOutput {
    DecodedOutput process;
    // The result file's bytes as the script wrote them, or why they could not be read (the
    // script wrote none, for example).
    std::expected<std::string, std::string> result;
};

enum class ScriptFileStage {
    write_script,  // the script file could not be written or was changed; nothing ran
    run,           // PowerShell could not be started or did not finish
};

struct ScriptFileError {
    ScriptFileStage stage = ScriptFileStage::run;
    std::string message;
    ProcessErrorKind kind = ProcessErrorKind::failed;  // for stage run
};

// Writes the script (UTF-8) to a .ps1 in a fresh private folder (platform/private_dir.h), runs
// <flags> -File <script> <args> and reads the result file from the same folder, at most
// options.output_cap bytes of it (a larger one is an error in `result`). The folder goes with
// everything in it afterwards, whatever happened. A script that another program changed before
// the run is refused (stage write_script: nothing ran); one changed during the run is an error.
std::expected<ScriptFileOutput, ScriptFileError> run_powershell_file(ProcessRunner& runner, const ScriptFile& file,
                                                                     const PowerShellOptions& options = {});

}  // namespace od::platform
