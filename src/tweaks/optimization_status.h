#pragma once
// Which optimisations are in effect now: for every id the pages show, the flag its applying code
// recorded in OptimizerState, a live reading of what it changes, or both, by a rule per id. The
// scan only reads; every failed reading turns into the value its rule gives for it.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/process.h"
#include "platform/registry.h"

namespace od::platform {
class Environment;
}  // namespace od::platform

namespace od::tweaks {

using StatusMap = std::unordered_map<std::string, bool>;

// What the scan reads besides the registry, the tools and the environment.
struct StatusSources {
    // The driver's preferred refresh rate: whether it is "highest available", or why it cannot
    // be read. Unset: unreadable.
    std::function<std::expected<bool, std::string>()> nvidia_refresh;
    // Whether the system drive is a solid-state drive (one probe per process). Unset: false.
    std::function<bool()> drive_is_ssd;
    // Whether the DirectX windowed-games setting is on. Unset: false.
    std::function<bool()> windowed_games_on;
    // The Windows hosts file as UTF-8 text; nothing when it cannot be read. Unset: unreadable.
    std::function<std::optional<std::string>()> hosts_file;
};

struct StatusContext {
    platform::Registry& registry;
    platform::ProcessRunner& processes;
    const platform::Environment& environment;
    StatusSources sources;
};

StatusMap get_optimizations_status(const StatusContext& ctx);

// The services whose start mode the scan reports (true: not Disabled), in scan order.
std::span<const std::string_view> status_service_names();
// The per-user service templates, in scan order.
std::span<const std::string_view> status_service_templates();

// The entry whose presence in the hosts file says the privacy list is in.
inline constexpr std::string_view kTelemetryHost = "telemetry.microsoft.com";

// The hosts file the privacy list writes (platform::hosts_file_path), when it reads whole as UTF-8.
std::optional<std::string> read_system_hosts_file();

// bcdedit /enum pads each value into a column; lower-cased and with every run of white space
// made one blank, "useplatformclock        Yes" reads as "useplatformclock yes".
std::string normalise_boot_listing(std::string_view listing);

// The ProfileList subkey (security identifier) whose ProfileImagePath ends in a folder named
// exactly as the user (any case): "bob" is not C:\Users\jimbob.
std::optional<std::string> find_profile_sid(platform::Registry& registry, std::string_view user_name);

}  // namespace od::tweaks
