#pragma once
// Whole-system actions of the optimisations page: realtime boost (graphics power limit, driver
// and scheduling settings, a 0.5 ms timer) and its revert, the network stack reset, freeing
// memory, and the reset of every recorded optimisation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/process.h"
#include "records/results.h"
#include "tweaks/gaming_mode.h"
#include "tweaks/optimizer.h"

namespace od::tweaks {

inline const platform::SystemTool kNvidiaSmi{"nvidia-smi.exe"};

// reg.exe add <key> /v <name> /t REG_DWORD /d <value> /f with separate arguments, no shell and no
// log line. Errors: the system's text when it cannot start, else its standard error.
Outcome reg_add_dword_direct(platform::ProcessRunner& processes, std::string_view key, std::string_view name,
                             std::uint32_t value);

// The same command with every outcome dropped.
void reg_add_dword_unchecked(platform::ProcessRunner& processes, std::string_view key, std::string_view name,
                             std::uint32_t value);

// nvidia-smi's answer to a power-limit query, when it is one finite number: the number with
// exactly two decimals ("350" gives "350.00"). Several lines, "[N/A]", "inf" or "nan" give
// nothing.
std::optional<std::string> power_limit_text(std::string_view nvidia_smi_output);

// Every group runs whatever the others did; a group's label is listed (" | " between them) only
// when each of its writes and scripts worked, the power limit only when nvidia-smi took it.
// With nothing listed: success false, "Realtime Boost could not apply any setting: " and the
// first failure's text.
records::StatusMessage realtime_boost_enable(platform::ProcessRunner& processes);

// Every revert step runs, outcomes dropped; always "Realtime Boost disabled — all settings
// reverted".
records::StatusMessage realtime_boost_disable(platform::ProcessRunner& processes);

// How long the whole network reset may take. Each line has the command-line limit of its own, but
// five of them that all hang would hold a pool thread for ten minutes.
inline constexpr std::chrono::milliseconds kNetworkResetTimeLimit{300'000};

// ipconfig release, renew and flushdns, then the winsock and IP resets, each run whatever the
// others did, all within one time (`limit`, counted from the call on `clock`). Success
// ("Network stack reset successfully") only when all five ran and exited 0; otherwise success
// false with "The network stack was not fully reset: " and each line that failed ("ipconfig
// /release failed: Access is denied."), did not finish ("netsh winsock reset did not finish
// within 120 seconds") or was not started because the time was up, joined by "; ".
records::StatusMessage reset_network_stack(platform::ProcessRunner& processes, const platform::Clock& clock,
                                           std::chrono::milliseconds limit = kNetworkResetTimeLimit);
// The same on the system's clock.
records::StatusMessage reset_network_stack(platform::ProcessRunner& processes);

// The memory script: trims every process's working set, purges the standby list, clears the DNS
// cache. "RAM optimized successfully", or success false with the runner's text.
std::string ram_trim_script();
records::StatusMessage clear_ram(platform::ProcessRunner& processes);

// Gaming mode off, the Balanced power plan active (its failure is the error, and the records
// stay), then OptimizerState deleted: every tweak reads as never applied afterwards, though only
// gaming mode's members were reverted. The whole reset holds the gaming-mode lock, so a switch
// asked for meanwhile runs after it and keeps its record. The reset as a whole has the context's
// time limit: when it is up, the steps left are skipped, the records stay, and the error names what
// was not done.
Outcome reset_all_optimizations(const GamingModeContext& ctx);

}  // namespace od::tweaks
