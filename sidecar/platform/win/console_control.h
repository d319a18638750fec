#pragma once
// The console control handler behind the Windows stop signal (platform/console.h), named here so
// that the Windows tests can call it as the system would.

#include <windows.h>

#include <chrono>

namespace od::kelvix::platform {

// How long the handler of an event that ends the process waits for the orderly stop: within the
// five seconds Windows gives a process whose console was closed, the shortest of its grace periods.
inline constexpr std::chrono::milliseconds kStopGrace{4000};

// Clears the installed running flag, then answers "handled". Ctrl+C and Ctrl+Break return at
// once: the process goes on and the loop stops by itself. A closed console, a log-off and a
// shut-down end the process as soon as the handler returns, so for these it first waits until the
// stop signal is told that the stop is over (StopSignal::stopped), or until `grace` has passed.
BOOL handle_console_control(DWORD event, std::chrono::milliseconds grace);

// What the stop signal registers: handle_console_control with kStopGrace.
BOOL WINAPI on_console_control(DWORD event);

}  // namespace od::kelvix::platform
