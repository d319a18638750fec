#pragma once
// The /proc and /sys text readers are the platform layer's, shared with the main program; kelvix's
// Linux stand-ins name them from their own namespace.

#include "platform/linux/proc_files.h"

namespace od::kelvix::platform::linux_host {
using namespace ::od::platform::linux_host;
}  // namespace od::kelvix::platform::linux_host
