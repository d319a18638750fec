#pragma once
// The program: start-up, the once-only mode, the sampling loop and the orderly shut-down.

#include <memory>
#include <span>
#include <string>

#include "sidecar/platform/clock.h"
#include "sidecar/platform/console.h"
#include "sidecar/platform/firmware_tables.h"
#include "sidecar/platform/process_token.h"
#include "sidecar/platform/storage.h"
#include "sidecar/platform/graphics.h"
#include "sidecar/platform/library.h"
#include "platform/nvml.h"
#include "sidecar/platform/system_info.h"
#include "sidecar/src/command_line.h"
#include "sidecar/src/register_access.h"
#include "sidecar/src/sampler.h"

namespace od::kelvix {

// Everything kelvix asks of the machine, so that tests can hand in fakes.
struct Platform {
    std::unique_ptr<platform::FirmwareTables> firmware_tables;
    std::unique_ptr<platform::SystemInfo> system_info;
    std::unique_ptr<platform::ProcessToken> process_token;
    std::unique_ptr<platform::Clock> clock;
    std::unique_ptr<platform::Console> console;
    std::unique_ptr<platform::StopSignal> stop_signal;
    std::unique_ptr<RegisterAccess> register_access;
    std::unique_ptr<platform::Storage> storage;
    std::unique_ptr<platform::Graphics> graphics;
    std::shared_ptr<od::platform::NvmlLoader> nvml_loader;
    platform::LibraryLoader libraries;  // ADL and Intel's control library
};

Platform open_host_platform();

// Fetches the raw SMBIOS table through the firmware-table query and walks it; the empty value
// when there is no table or the answer does not fit.
smbios::SmbiosInfo read_smbios(platform::FirmwareTables& tables);

// Opens every back end once (takes the system reader and the register access out of
// `platform`); never fails.
MonitorState start_monitor(Platform& platform);

// Releases what start-up opened, in reverse dependence order.
void shutdown_monitor(MonitorState& state);

// The whole program after the command line has been read; returns the exit status.
int run_monitor(const Settings& settings, Platform& platform);

}  // namespace od::kelvix
