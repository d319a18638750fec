#pragma once
// The PowerShell scripts that tests hand to FakeProcessRunner, collected for the script checks.
//
// With OD_POWERSHELL_CAPTURE_DIR set, every request to powershell.exe or pwsh that a fake runner
// sees leaves its script in that folder, named by a digest of its text (so a script run by many
// tests is kept once), with a note of the test program and test that ran it first. The test suite
// run through CTest is the collector: a script is checked once some test runs it through a fake.

#include <optional>
#include <string>

#include "platform/process.h"

namespace od::platform {

// The script a PowerShell request runs: the text after -Command (standard input for "-"), the
// decoded -EncodedCommand, or the -File script's text without its byte-order mark. Nothing for
// another program or a request without a script.
std::optional<std::string> powershell_script_of(const ProcessRequest& request);

// Leaves the request's script in OD_POWERSHELL_CAPTURE_DIR when that is set; does nothing
// otherwise. Failures to write are ignored: the check that reads the folder misses the script.
void capture_powershell_script(const ProcessRequest& request);

}  // namespace od::platform
