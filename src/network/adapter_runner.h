#pragma once
// The runners of the adapter and Wi-Fi features: a console program with a time limit whose
// standard output is the whole answer, PowerShell as an encoded command through it, and the
// decoding of netsh listings.
//
// Unlike network tuning's run_console these never look at the exit status, and standard error
// goes to the null device: the scripts report failure on standard output ("ERR|..."), and netsh
// writes its complaints (service stopped, no interface) to standard output too.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"
#include "platform/process.h"

namespace od::network {

// Standard output's bytes, or an English error text.
using RunBytes = std::expected<std::string, std::string>;
// Decoded output, or an English error text.
using RunText = std::expected<std::string, std::string>;

// Placed before every encoded script: UTF-8 output and no progress records.
inline constexpr std::string_view kEncodedPrelude =
    "$ProgressPreference='SilentlyContinue'\n[Console]::OutputEncoding=[Text.Encoding]::UTF8\n";

inline constexpr std::chrono::milliseconds kAdapterListLimit{15'000};
inline constexpr std::chrono::milliseconds kAdapterChangeLimit{30'000};
inline constexpr std::chrono::milliseconds kStabilityScriptLimit{45'000};
inline constexpr std::chrono::milliseconds kWlanInterfacesLimit{8'000};
inline constexpr std::chrono::milliseconds kWlanNetworksLimit{10'000};

// Runs the system tool `program` ("powershell", "netsh") with the arguments, standard input and
// error on the null device. Errors: "Cannot start <program>: <reason>", "<program> timed out"
// (the child and everything it started are killed), "<program> failed: <reason>".
RunBytes run_powershell_with_timeout(platform::ProcessRunner& runner, std::string_view program,
                                     const std::vector<std::string>& args, std::chrono::milliseconds limit);

// The -EncodedCommand argument: Base64 of the UTF-16LE prelude and script.
std::string encoded_adapter_command(std::string_view script);

// powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand <...>; output as
// UTF-8 (invalid sequences replaced) without the byte-order marks at its start.
RunText run_encoded_powershell(platform::ProcessRunner& runner, std::string_view script,
                               std::chrono::milliseconds limit);

// UTF-8 when the bytes are valid UTF-8, else the OEM code page.
std::string decode_netsh_output(std::string_view bytes);

// run_encoded_powershell on a thread of its own; `finished` turns true when its result is ready,
// so a waiting caller can look without blocking.
struct EncodedWorker {
    JoinHandle<RunText> thread;
    std::shared_ptr<std::atomic<bool>> finished;
};
// The worker shares the runner, so a worker left behind outlives nothing it uses.
std::expected<EncodedWorker, std::string> start_encoded_powershell(std::shared_ptr<platform::ProcessRunner> runner,
                                                                   std::string script, std::chrono::milliseconds limit);

}  // namespace od::network
