#pragma once
// Whether the disk that holds the system drive is a solid-state drive, asked of PowerShell once
// per process: the disk does not change while the program runs, and the probe takes seconds.

#include <mutex>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace od::tweaks {

// The probe's script: prints SSD, HDD, SCM, Unspecified or Unknown.
std::string system_drive_media_script();

// True when the output, trimmed of white space, is "SSD" in any case.
bool is_ssd_answer(std::string_view output);

// Runs the probe: powershell.exe -NoProfile -NonInteractive -Command <script>, hidden. False,
// never an error, when PowerShell cannot start.
bool probe_system_drive_is_ssd(platform::ProcessRunner& processes);

// The answer kept after the first probe; callers that arrive during it wait for it.
class SsdAnswer {
public:
    bool get(platform::ProcessRunner& processes);

private:
    std::once_flag once_;
    bool ssd_ = false;
};

// The process-wide answer.
bool system_drive_is_ssd(platform::ProcessRunner& processes);

}  // namespace od::tweaks
