/*
 * Prepares the process before anything else, then parses the arguments into settings, opens the
 * host's back ends and returns the monitor's status as exit code.
 */
#include "platform/environment.h"
#include "sidecar/platform/process_setup.h"
#include "sidecar/src/command_line.h"
#include "sidecar/src/monitor.h"

int main(int argc, char** argv) {
    od::kelvix::platform::prepare_process();
    const auto args = od::platform::program_arguments(argc, argv);
    const od::kelvix::Settings settings = od::kelvix::parse_command_line(args);
    od::kelvix::Platform platform = od::kelvix::open_host_platform();
    return od::kelvix::run_monitor(settings, platform);
}
