#pragma once
// The Linux reader of system information, from procfs and sysfs under a root folder: the host
// reads "/", tests a fixture tree with the same layout.
//
//   proc/stat, proc/cpuinfo, proc/meminfo, proc/uptime      processors, memory, uptime
//   proc/<pid>/stat, proc/<pid>/statm                         processes
//   sys/devices/system/cpu/cpu<N>/cpufreq, .../topology       clocks, physical cores
//   sys/class/hwmon/hwmon<N>/{name,temp<K>_input,temp<K>_label} component temperatures
//   proc/net/dev, sys/class/net/<name>/address                network interfaces
//   proc/self/mountinfo, sys/dev/block/<major>:<minor>        volumes on block devices
//
// Volumes are the mounts of block devices (major number not 0) whose mounted root is the file
// system's own root, so bind mounts of single folders and pseudo file systems are left out; the
// kind comes from the disk's queue/rotational, removability from its removable flag. Their sizes
// come from statvfs on the mount point under the root.

#include <filesystem>
#include <memory>

#include "platform/system_info.h"

namespace od::platform {

std::unique_ptr<SystemInfoReader> make_linux_system_info(std::filesystem::path root);

}  // namespace od::platform
