/*
 * Ignores SIGPIPE for the whole process, so writing to a closed pipe fails with EPIPE instead of
 * ending the process.
 */
#include "sidecar/platform/process_setup.h"

#include <csignal>

namespace od::kelvix::platform {

void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace od::kelvix::platform
