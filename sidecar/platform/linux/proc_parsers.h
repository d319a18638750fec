#pragma once
// The /proc parsers are the platform layer's, shared with the main program; kelvix's Linux
// stand-ins name them from their own namespace.

#include "platform/linux/proc_parsers.h"
#include "sidecar/platform/linux/proc_files.h"
