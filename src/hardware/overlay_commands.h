#pragma once
// The overlay page's command: the last published snapshot, for the overlay window only.

#include "commands/table.h"
#include "hardware/overlay_records.h"

namespace od::hardware {

std::expected<std::string, std::string> overlay_snapshot_reply(std::string_view window_label,
                                                               PoisonMutex<OverlaySnapshot>& store);

commands::Added register_overlay_commands(commands::CommandTable& table);

}  // namespace od::hardware
