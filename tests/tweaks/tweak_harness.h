#pragma once
// A catalogue under test: fake registry, fake process runner, fake environment and a recorded
// NVIDIA step, with one journal of everything the tweaks did in the order they did it:
//
//   set HKCU\System\GameConfigStore "GameDVR_FSEBehaviorMode" REG_DWORD 2
//   delete_value HKCU\Software\...\Advanced "ShowCopilotButton"
//   cmd: reg add "HKEY_LOCAL_MACHINE\..." /v "value" /t REG_DWORD /d 0 /f
//   ps: Disable-MMAgent -MemoryCompression
//   nvidia: on
//
// Key creations are left out: whether a key had to be created depends on what was there before.
// Key paths in registry lines are lower-cased: the registry keeps the case a key was first
// created with and ignores case when looking one up, so only the letters matter.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/fake/environment_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/registry_fake.h"
#include "tweaks/optimizer.h"

namespace od::tweaks::testing {

class TweakHarness {
public:
    TweakHarness();

    TweakContext ctx();

    // Everything since the last clear, in order, registry paths lower-cased.
    std::vector<std::string> journal();
    void clear();

    // The next run whose command line or script equals `text` exits with 1 and this error output.
    void fail_process(const std::string& text, std::string err = "injected failure");
    // The NVIDIA step fails with this text (empty: succeeds).
    std::string nvidia_failure;

    // Value of OptimizerState\<id>: the DWORD, or nullopt when absent.
    std::optional<std::uint32_t> state(std::string_view id);

    platform::FakeRegistry registry;
    platform::FakeProcessRunner processes;
    platform::FakeEnvironment environment{{{"SystemDrive", "C:"}}};

private:
    platform::FakeAnswer answer(int exit_code, std::string err);
    void take_registry_writes();

    std::vector<std::string> journal_;
    std::size_t registry_seen_ = 0;
};

// A journal line with the key path of a registry line lower-cased; other lines unchanged.
std::string fold_key_path(std::string line);

// How the journal shows a process request: "cmd: <line>" for cmd.exe /S /C "<line>",
// "ps: <script>" for the hidden non-interactive inline PowerShell, the full command otherwise.
std::string describe_request(const platform::ProcessRequest& request);

}  // namespace od::tweaks::testing
