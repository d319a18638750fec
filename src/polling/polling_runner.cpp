/*
 * Runs the adapter as a child process and turns what comes back into either checked JSON text or
 * one error text. run_polling_adapter takes the guard, locates the program, writes the request
 * into the environment, runs the child and checks the stream sizes before interpret_polling_reply
 * reads the output. The guard is shared by the whole process, not kept per runner, so two runners
 * also exclude each other.
 */
#include "polling/polling_runner.h"

#include <mutex>

#include "base/text.h"
#include "records/json_value.h"

namespace od::polling {

namespace {

// The single-flight guard. A plain mutex taken with try_lock and held by a scoped owner: a run
// that throws releases it on the way out, so one faulted run never blocks every later one.
std::mutex& adapter_guard() {
    // A function-local static is created once, on first use, and that creation is thread-safe in
    // C++.
    static std::mutex guard;
    return guard;
}

// White space can stand on both sides of a byte-order mark, hence the second trim: a space, a
// mark, a line break and "{}" come out as "{}". The result is a view into the caller's text and
// must not outlive it.
std::string_view strip_reply(std::string_view text) {
    text = text::trim(text);
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    return text::trim_start(text);
}

}  // namespace

std::expected<AdapterLaunch, std::string> powershell_launch(
    const std::expected<std::filesystem::path, std::string>& system_dir) {
    if (!system_dir) return std::unexpected(system_dir.error());
    AdapterLaunch launch;
    launch.program = platform::ProgramPath{*system_dir / "WindowsPowerShell/v1.0/powershell.exe"};
    // The closing "-" belongs to -Command and makes PowerShell read its commands from standard
    // input, where run_polling_adapter puts the script.
    launch.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", "-"};
    launch.working_dir = *system_dir;
    launch.env.emplace_back("PSModulePath", platform::path_to_utf8(*system_dir / "WindowsPowerShell/v1.0/Modules"));
    return launch;
}

std::string format_polling_error(std::string_view stderr_bytes) {
    if (stderr_bytes.empty()) return "USB adapter did not return a valid response";
    // The bytes are made valid UTF-8 before the cut, so the limit counts characters and cannot
    // split one.
    return "USB adapter failed: " + text::collect_chars(text::utf8_lossy(stderr_bytes), kAdapterStderrChars);
}

std::expected<std::string, std::string> interpret_polling_reply(const platform::ProcessOutput& output) {
    if (!text::is_valid_utf8(output.out)) return std::unexpected(std::string("Invalid USB adapter response"));
    const std::string_view body = strip_reply(output.out);
    auto value = json::parse(body);
    // Without JSON there is no error field to read, so standard error is the remaining source for
    // a message.
    if (!value) return std::unexpected(format_polling_error(output.err));
    // The adapter's own error text is looked for before the exit code. A reply of {"error":"busy"}
    // with exit code 1 therefore gives "busy" and not the general failure text.
    if (const json::Value* error = value->find("error"); error && error->is_string())
        return std::unexpected(text::collect_chars(error->as_string(), kAdapterErrorChars));
    if (output.exit_code != 0) return std::unexpected(std::string("Windows USB polling operation failed"));
    const json::Value* devices = value->find("devices");
    const json::Value* ready = value->find("driverReady");
    // Every action's reply must carry both fields, an apply or restore too, because the action is
    // not known here. The stripped text is returned, not a rewritten form of the parsed value.
    if (devices && devices->is_array() && ready && ready->is_bool()) return std::string(body);
    return std::unexpected(std::string("Invalid USB polling inventory"));
}

std::expected<std::string, std::string> run_polling_adapter(const PollingRunner& runner,
                                                            const PollingRequest& request) {
    // The lock is held until return, so it covers locating the program, the child's whole run and
    // the reading of its reply.
    std::unique_lock<std::mutex> guard(adapter_guard(), std::try_to_lock);
    if (!guard.owns_lock()) return std::unexpected(std::string("Another USB polling operation is running"));

    auto launch = runner.locate();
    if (!launch) return std::unexpected(launch.error());
    auto request_text = polling_request_json(request);
    if (!request_text) return std::unexpected(request_text.error());

    platform::ProcessRequest process;
    process.program = launch->program;
    process.args = launch->args;
    process.working_dir = launch->working_dir;
    process.env = launch->env;
    // The request is added to this run's copy of the environment list, after the entries that the
    // launch brought.
    process.env.emplace_back("ORVANE_POLLING_REQUEST", *request_text);
    process.stdin_bytes = runner.script;
    // One byte past the limit is kept so that an over-long stream can be told from a full one.
    process.output_cap = kMaxAdapterStreamBytes + 1;
    process.time_limit = runner.time_limit;

    auto output = runner.processes->run(process);
    if (!output) {
        switch (output.error().kind) {
            case platform::ProcessErrorKind::timed_out:
                return std::unexpected(
                    std::string("USB operation timed out. Inspect and restore its saved settings before retrying."));
            case platform::ProcessErrorKind::failed: return std::unexpected(output.error().message);
            default: return std::unexpected("Could not start the Windows USB adapter: " + output.error().message);
        }
    }
    // Sizes are tested before parsing, so a cut-off reply is reported as too large and not as bad
    // JSON. A stream of exactly 262144 bytes passes and one of 262145 does not.
    if (output->out_truncated || output->out.size() > kMaxAdapterStreamBytes || output->err_truncated ||
        output->err.size() > kMaxAdapterStreamBytes)
        return std::unexpected(std::string("USB polling response is too large"));
    return interpret_polling_reply(*output);
}

}  // namespace od::polling
