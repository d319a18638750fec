#pragma once
// The Linux stand-in of the processor topology, reading the topology folders under a root that
// tests point at a fixture tree.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/cpu_topology.h"

namespace od::platform {

// The processors of a sysfs CPU list ("0-3,8,10-11"), ascending; nothing when the text is not
// such a list.
std::optional<std::vector<std::uint64_t>> parse_cpu_list(std::string_view text);

// Core records from <sysfs_root>/devices/system/cpu/cpu<N>/topology: one record per distinct
// core_cpus_list (thread_siblings_list on older kernels), ordered by their lowest processor.
// Processors without a topology folder (offline) are left out.
std::unique_ptr<CpuTopology> make_cpu_topology(std::filesystem::path sysfs_root);

}  // namespace od::platform
