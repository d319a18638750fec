#pragma once
// The name of the start-up CPU observer's scheduled task, for pages that list scheduled tasks and
// mark this one as managed by the Start-up tab: this text followed by the user's SID.

#include <string_view>

namespace od::maintenance {

inline constexpr std::string_view kCollectorTaskNamePrefix = "Orvane Startup CPU ";

}  // namespace od::maintenance
