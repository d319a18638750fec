#pragma once
// The Linux stand-in of the register-access library. It never touches I/O ports or PCI
// configuration space, which the kernel's own drivers use: processor and board readings come from
// the kernel's hardware-monitoring drivers under <root>/sys/class/hwmon (k10temp, coretemp, it87,
// nct6775, f71882fg) and, on Intel, from the MSR device files <root>/dev/cpu/<n>/msr, opened
// read-only and read with pread only, through the library's own decoding.
//
// Status: "hwmon [<k10temp, coretemp, Intel-MSR or no-cpu>, SIO <chip>]"; with neither a
// processor source nor a board chip, init fails with the library's no-driver text.

#include <filesystem>
#include <memory>

#include "sidecar/src/register_access.h"

namespace od::kelvix::linux_host {

std::unique_ptr<RegisterAccess> make_hwmon_register_access(std::filesystem::path root);

}  // namespace od::kelvix::linux_host
