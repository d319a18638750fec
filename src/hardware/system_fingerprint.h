#pragma once
// A short description of the machine for the pages, read afresh on every call and kept nowhere:
// the machine identifier, computer name, Windows version and edition, processor, memory, graphics
// adapter, screen, language, gaming programs, monitors, system-drive space and antivirus, each
// from its own PowerShell query (and one combined script), or its fallback when PowerShell cannot
// be started or has not finished when the command's time is up (then its tree is killed, and what
// has not started by then never starts).
//
//   get_system_fingerprint {}   job; an object of 15 texts, keys in byte order

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace od::hardware {

inline constexpr std::string_view kAppVersion = "1.5.3";

// The seven queries in the order they run.
inline constexpr std::string_view kFingerprintQueries[] = {
    R"((Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Cryptography' -Name MachineGuid).MachineGuid)",
    R"((Get-CimInstance Win32_OperatingSystem).Caption + ' ' + (Get-CimInstance Win32_OperatingSystem).Version)",
    R"((Get-CimInstance Win32_Processor).Name)",
    R"([math]::Round((Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory / 1GB, 1))",
    R"((Get-CimInstance Win32_VideoController | Select-Object -First 1).Name)",
    // Single quotes only: a double quote inside a -Command argument is easily lost on its way
    // through the command line.
    R"($m = Get-CimInstance Win32_VideoController | Select-Object -First 1; '{0}x{1}' -f )"
    R"($m.CurrentHorizontalResolution, $m.CurrentVerticalResolution)",
    R"((Get-Culture).Name)",
};

// Prints "edition|gaming programs|monitor count|free GB|total GB|antivirus" on one line.
extern const std::string_view kFingerprintScript;

using SystemFingerprint = std::map<std::string, std::string>;

// The time the whole command may take: eight PowerShell starts, each of which might hang.
inline constexpr std::chrono::milliseconds kFingerprintTimeLimit{60'000};

// `limit` bounds all the PowerShell runs together, measured on `clock` from the call.
SystemFingerprint read_system_fingerprint(platform::ProcessRunner& processes, const platform::Environment& env,
                                          const platform::Clock& clock, std::chrono::milliseconds limit);

}  // namespace od::hardware
