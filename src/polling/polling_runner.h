#pragma once
// Runs the USB polling adapter once: its script on standard input, the request in its
// environment, both output streams capped, a deadline, and its reply checked before it reaches
// the page. One run in the whole process at a time; a second caller is refused at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "polling/polling_request.h"

namespace od::polling {

inline constexpr std::size_t kMaxAdapterStreamBytes = 262144;
inline constexpr std::size_t kAdapterErrorChars = 800;
inline constexpr std::size_t kAdapterStderrChars = 400;
inline constexpr std::chrono::milliseconds kAdapterTimeLimit{35000};

// The adapter program as this system starts it (without the request, which the runner adds).
struct AdapterLaunch {
    platform::Program program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::pair<std::string, std::string>> env;
};

struct PollingRunner {
    std::shared_ptr<platform::ProcessRunner> processes;
    // Read under the guard on every run: the system folder can only be asked for then.
    std::function<std::expected<AdapterLaunch, std::string>()> locate;
    std::string script;
    std::chrono::milliseconds time_limit = kAdapterTimeLimit;
};

// Windows: powershell.exe of the system folder, reading the command from standard input, with
// the system's own module folder. `system_dir` is what windows_system_directory() answered.
std::expected<AdapterLaunch, std::string> powershell_launch(
    const std::expected<std::filesystem::path, std::string>& system_dir);

// This system's adapter, without its script: powershell.exe of the system folder on Windows; on
// Linux the stand-in program beside this one, the only folder its runner may start from.
PollingRunner system_polling_runner();

// The error text for a reply that holds no JSON, from the adapter's standard error.
std::string format_polling_error(std::string_view stderr_bytes);

// The adapter's reply as the page gets it (the JSON text with white space and byte-order marks
// around it removed), or the error text.
std::expected<std::string, std::string> interpret_polling_reply(const platform::ProcessOutput& output);

std::expected<std::string, std::string> run_polling_adapter(const PollingRunner& runner, const PollingRequest& request);

}  // namespace od::polling
