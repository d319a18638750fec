#pragma once
// Runs the program's PowerShell scripts under real PowerShell 7 (scripts/setup-powershell) for
// the script tests: a ProcessRunner that the program's own readers take like any other.
//
// A PowerShell request (-Command, -EncodedCommand or -File, with the caller's switches,
// environment and standard input) runs under pwsh with a prelude in front of the script: the
// prelude first sets the console output to the OEM code page 850, as a hidden child of the
// program finds it on Windows, and Set-StrictMode -Version Latest, then defines the test's
// stand-ins for the Windows-only cmdlets. Any other request goes to the fake runner given.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/process_fake.h"
#include "platform/process.h"

namespace od::testing {

// PowerShell 7 from OD_PWSH when it is there; nothing otherwise.
std::optional<std::filesystem::path> installed_pwsh();

// The sentence a test skips with (or, under CI, fails with) where PowerShell 7 is missing.
std::string pwsh_missing_text();

class PwshRunner final : public platform::ProcessRunner {
public:
    // prelude: PowerShell text run in the script's scope before it (stand-ins, fixture objects).
    PwshRunner(std::filesystem::path pwsh, std::string prelude, platform::FakeProcessRunner* others = nullptr);
    ~PwshRunner() override;

    std::expected<platform::ProcessOutput, platform::ProcessError> run(
        const platform::ProcessRequest& request) override;
    std::expected<std::uint32_t, platform::ProcessError> start_detached(
        const platform::ProcessRequest& request) override;
    std::expected<std::unique_ptr<platform::ChildProcess>, platform::ProcessError> spawn_piped(
        const platform::ProcessRequest& request) override;
    std::expected<std::filesystem::path, platform::ProcessError> system_tool_path(
        const platform::SystemTool& tool) const override;

    // Standard error of every PowerShell run so far, for a failing test's message.
    std::string errors() const;

private:
    std::filesystem::path pwsh_;
    std::string prelude_;
    platform::FakeProcessRunner* others_;
    std::filesystem::path folder_;
    std::unique_ptr<platform::ProcessRunner> real_;
    mutable std::mutex mutex_;
    std::string errors_;
};

}  // namespace od::testing

// Skips the test where PowerShell 7 is not installed, and fails it under CI.
#define OD_REQUIRE_PWSH(var)                                   \
    const auto var##_found = ::od::testing::installed_pwsh();  \
    if (!var##_found) {                                        \
        const char* ci = std::getenv("CI");                    \
        if (ci != nullptr && std::string_view(ci) == "true") { \
            FAIL() << ::od::testing::pwsh_missing_text();      \
        }                                                      \
        GTEST_SKIP() << ::od::testing::pwsh_missing_text();    \
    }                                                          \
    const std::filesystem::path var = *var##_found
