/*
 * Checks an event name one code point at a time before the application handle sees the event.
 */
#include "commands/events.h"

#include "base/text.h"

namespace od::commands {

bool is_valid_event_name(std::string_view name) {
    // Needed because the loop below would accept an empty name without testing anything.
    if (name.empty()) return false;
    text::Utf8Decoder decoder(name);
    while (!decoder.done()) {
        char32_t c = decoder.next();
        if (c == U'-' || c == U'/' || c == U':' || c == U'_') continue;
        // U+FFFD, the replacement character, is refused whatever is_alphanumeric says about it.
        if (c == 0xFFFD || !text::is_alphanumeric(c)) return false;
    }
    return true;
}

std::expected<void, std::string> emit_json(AppHandle& app, std::string_view event, std::string_view payload_json) {
    if (!is_valid_event_name(event)) {
        return std::unexpected("invalid event name `" + std::string(event) +
                               "`: only letters, digits, `-`, `/`, `:` and `_` are allowed");
    }
    return app.emit(event, payload_json);
}

}  // namespace od::commands
