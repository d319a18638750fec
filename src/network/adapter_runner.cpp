#include "network/adapter_runner.h"

#include "base/text.h"
#include "platform/console.h"
#include "platform/powershell.h"

namespace od::network {

RunBytes run_powershell_with_timeout(platform::ProcessRunner& runner, std::string_view program,
                                     const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    platform::ProcessRequest request;
    request.program = platform::SystemTool{std::string(program) + ".exe"};
    request.args = args;
    request.out = platform::Output::capture;
    request.err = platform::Output::discard;
    request.time_limit = limit;
    auto ran = runner.run(request);
    if (ran) return std::move(ran->out);
    const platform::ProcessError& e = ran.error();
    switch (e.kind) {
        case platform::ProcessErrorKind::timed_out: return std::unexpected(std::string(program) + " timed out");
        case platform::ProcessErrorKind::failed: return std::unexpected(std::string(program) + " failed: " + e.message);
        default: return std::unexpected("Cannot start " + std::string(program) + ": " + e.message);
    }
}

std::string encoded_adapter_command(std::string_view script) {
    std::string full(kEncodedPrelude);
    full.append(script);
    return platform::encode_powershell_command(full);
}

RunText run_encoded_powershell(platform::ProcessRunner& runner, std::string_view script,
                               std::chrono::milliseconds limit) {
    auto bytes = run_powershell_with_timeout(runner, "powershell",
                                             {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                              "-EncodedCommand", encoded_adapter_command(script)},
                                             limit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::string text = text::utf8_lossy(*bytes);
    return std::string(platform::strip_byte_order_marks(text));
}

std::string decode_netsh_output(std::string_view bytes) {
    return platform::decode_output(bytes, platform::Decoding::utf8_or_oem);
}

std::expected<EncodedWorker, std::string> start_encoded_powershell(std::shared_ptr<platform::ProcessRunner> runner,
                                                                   std::string script,
                                                                   std::chrono::milliseconds limit) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto thread = od::spawn(
        [runner = std::move(runner), script = std::move(script), limit, finished]() -> RunText {
            // Set however the body ends, so the waiting side never polls a dead worker for ever.
            struct Mark {
                std::atomic<bool>& flag;
                ~Mark() { flag.store(true); }
            } mark{*finished};
            return run_encoded_powershell(*runner, script, limit);
        },
        ThreadOptions{"wifi-ping"});
    if (!thread) return std::unexpected(std::move(thread.error()));
    return EncodedWorker{std::move(*thread), std::move(finished)};
}

}  // namespace od::network
