#pragma once
// A catalogue under test: fake registry, fake process runner, fake environment and a recorded
// NVIDIA step, with one journal of everything the tweaks did in the order they did it:
//
//   set HKCU\System\GameConfigStore "GameDVR_FSEBehaviorMode" REG_DWORD 2
//   delete_value HKCU\Software\...\Advanced "ShowCopilotButton"
//   cmd: "C:\Windows\System32\reg.exe" add "HKEY_LOCAL_MACHINE\..." /v "value" /t REG_DWORD /d 0 /f
//   ps: Disable-MMAgent -MemoryCompression
//   psh: Stop-Service -Name DiagTrack ...        (PowerShell without -NonInteractive)
//   reg: add HKEY_LOCAL_MACHINE\... /v Start /t REG_DWORD /d 4 /f   (reg.exe, separate arguments)
//   nvidia: on
//
// Key creations are left out: whether a key had to be created depends on what was there before.
// Registry lines show each key path exactly as the tweak spelled it. The registry itself shows
// the spelling a key was first created with, so a wrongly cased path would hide behind an
// earlier write of the same key.

#include <cstddef>
#include <memory>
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
    ~TweakHarness();

    TweakContext ctx();

    // Everything since the last clear, in order.
    std::vector<std::string> journal();
    void clear();

    // The next run whose command line or script equals `text` exits with 1 and this error output.
    void fail_process(const std::string& text, std::string err = "injected failure");
    // The next run whose journal line equals `line` exits with the code and this error output.
    void fail_line(const std::string& line, std::string err = "injected failure", int exit_code = 1);
    // The NVIDIA step fails with this text (empty: succeeds).
    std::string nvidia_failure;
    // What system_drive_is_ssd answers.
    bool ssd = true;

    // Value of OptimizerState\<id>: the DWORD, or nullopt when absent.
    std::optional<std::uint32_t> state(std::string_view id);

    platform::FakeRegistry registry;
    platform::FakeProcessRunner processes;
    platform::FakeEnvironment environment{{{"SystemDrive", "C:"}}};

private:
    class JournalingRegistry;

    platform::FakeAnswer answer(int exit_code, std::string err);

    std::vector<std::string> journal_;
    // The registry the tweaks get: `registry`, journaling every change.
    std::unique_ptr<JournalingRegistry> journaling_;
};

// How the journal shows a process request: "cmd: <line>" for cmd.exe /S /C "<line>",
// "ps: <script>" for the hidden non-interactive inline PowerShell, "psh: <script>" for the hidden
// one without -NonInteractive, "reg: <arguments joined by blanks>" for reg.exe, the full command
// otherwise.
std::string describe_request(const platform::ProcessRequest& request);

// The waited-for requests whose time limit is not the one their kind of child gets
// (tweaks/child_limits.h: cmd.exe lines, PowerShell, any other tool), each as its journal line and
// the limit it had: "cmd: ... (limit: none)".
std::vector<std::string> wrongly_bounded(const std::vector<platform::Invocation>& invocations);

}  // namespace od::tweaks::testing
