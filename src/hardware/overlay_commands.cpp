/*
 * Answers the overlay page's request for the last published snapshot. The registered handler
 * passes the calling window's label and the process-wide store to overlay_snapshot_reply, which
 * refuses a label other than kOverlayLabel, copies the snapshot under the lock and turns the copy
 * into JSON.
 */
#include "hardware/overlay_commands.h"

namespace od::hardware {

std::expected<std::string, std::string> overlay_snapshot_reply(std::string_view window_label,
                                                               PoisonMutex<OverlaySnapshot>& store) {
    if (window_label != kOverlayLabel)
        return std::unexpected("Overlay snapshot is only available to the overlay window");
    OverlaySnapshot copy;
    {
        // The lock covers only the copy, so building the text does not hold up a publisher.
        auto guard = store.lock();
        if (!guard) return std::unexpected("Overlay snapshot unavailable");
        copy = clone_overlay_snapshot(**guard);
    }
    return overlay_snapshot_json(copy);
}

commands::Added register_overlay_commands(commands::CommandTable& table) {
    return table.sync("performance_overlay_snapshot", {"window"},
                      [](commands::CallingWindow window) -> std::expected<commands::RawJson, std::string> {
                          auto reply = overlay_snapshot_reply(window->label(), overlay_snapshot_store());
                          if (!reply) return std::unexpected(reply.error());
                          // The reply is JSON text already, so it goes out as RawJson.
                          return commands::RawJson{std::move(*reply)};
                      });
}

}  // namespace od::hardware
