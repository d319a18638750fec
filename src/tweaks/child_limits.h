#pragma once
// How long the catalogue waits for a child before the runner kills its tree and the step fails
// with the runner's time-out text. Some of these children run under a lock that other commands
// wait for (the reset's powercfg holds the gaming-mode lock, the drive probe its once-only
// initialiser), so one that hangs must not hold them until restart. Each limit is well beyond
// what the slowest legitimate run of its kind takes.

#include <chrono>

#include "platform/console.h"

namespace od::tweaks {

// One console tool started directly: reg.exe, powercfg.exe, fsutil.exe, nvidia-smi.exe,
// shutdown.exe. They answer in well under a second unless something is wrong.
inline constexpr std::chrono::milliseconds kToolTimeLimit{60'000};

// A cmd.exe line naming one tool. Some of them wait on the network (ipconfig /renew asks for a
// lease, netsh resets rewrite the stack), which can take a minute of its own.
inline constexpr std::chrono::milliseconds kCommandLineTimeLimit{120'000};

// A PowerShell script: starting PowerShell on a busy machine, compiling an Add-Type, removing
// packages or walking the CIM classes can each take minutes.
inline constexpr std::chrono::milliseconds kScriptTimeLimit{300'000};

// A console tool started directly whose output is read as UTF-8 (invalid sequences replaced).
inline platform::ConsoleOptions utf8_tool_options() {
    platform::ConsoleOptions options;
    options.decoding = platform::Decoding::utf8_lossy;
    options.time_limit = kToolTimeLimit;
    return options;
}

}  // namespace od::tweaks
