#pragma once
// The USB polling adapter: one Windows PowerShell 5.1 script (with its inline C# helpers) that
// the runner hands to powershell.exe on standard input.

#include <string>
#include <string_view>

namespace od::polling {

// The script text, with the build's driver digest in place.
std::string polling_adapter_script();

// The build's digest of the filter driver file, as configured (may be empty or malformed, which
// the script treats as an untrusted driver).
std::string_view polling_driver_digest();

}  // namespace od::polling
