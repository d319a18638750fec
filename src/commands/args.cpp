/*
 * Builds the error texts for a command's arguments and supplies the argument readers of args.h
 * with their input. ArgSource parses the call's payload once, at construction, and keeps either a
 * value, a parse error or a bytes flag. A reader that needs the payload asks unreadable() first,
 * then find(), then missing_key(). The readers for the application and the calling window skip the
 * payload and take their values from the invocation. Failure texts pass through invalid_args(), so
 * they share one prefix.
 */
#include "commands/args.h"

namespace od::commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
    std::string text;
    // The fixed pieces below add up to 14 + 15 + 3 = 32 characters, so 40 leaves room to spare and
    // the appends need no second allocation. With a 2-character key, a 9-character command and a
    // 5-character message, 48 characters are written into a reservation of 56.
    text.reserve(40 + key.size() + command.size() + message.size());
    text.append("invalid args `").append(key).append("` for command `").append(command);
    text.append("`: ").append(message);
    return text;
}

// Keeps a reference to the call, so the source must not outlive it or be used after the call is
// moved elsewhere. A failed parse does not throw here: the outcome is stored and reported once a
// reader asks for a key.
ArgSource::ArgSource(const Call& call) : call_(call) {
    const Payload& payload = call.invocation().payload;
    // Bytes are never handed to the JSON parser. payload_ keeps its default value, and the flag
    // makes unreadable() refuse before a reader gets to find().
    if (payload.kind == Payload::Kind::bytes) {
        bytes_ = true;
        return;
    }
    // Empty text is a cut-off payload too: the pages always send an object, "{}" at the least.
    auto parsed = json::parse(payload.data);
    if (parsed) {
        payload_ = std::move(*parsed);
    } else {
        // Holding a value is itself the mark of failure: unreadable() tests whether the optional
        // is set, not what the text says, so even an empty message from the parser would count.
        parse_error_ = std::move(parsed.error());
    }
}

// nullopt means the payload may be searched. Otherwise the result is the finished text, with the
// key and command named twice: for key path of get_folder_size sent as bytes it reads "invalid
// args `path` for command `get_folder_size`: command get_folder_size expected a value for key path
// but the IPC call used a bytes payload".
std::optional<std::string> ArgSource::unreadable(std::string_view key) const {
    if (!bytes_ && !parse_error_) return std::nullopt;
    std::string message = "command ";
    message.append(command()).append(" expected a value for key ").append(key);
    if (bytes_) {
        message.append(" but the IPC call used a bytes payload");
    } else {
        message.append(" but the IPC payload is not JSON: ").append(*parse_error_);
    }
    return error(key, message);
}

const json::Value* ArgSource::find(std::string_view key) const { return payload_.find(key); }

std::string ArgSource::missing_key(std::string_view key) const {
    std::string message = "command ";
    message.append(command()).append(" missing required key ").append(key);
    return error(key, message);
}

// The payload is not consulted, so a command taking only injected values still gets them when its
// payload is bytes or broken JSON. The handle is copied out, which leaves the invocation's own one
// in place for later arguments.
std::expected<AppRef, std::string> ArgReader<AppRef>::read(const ArgSource& source, std::string_view key) {
    const auto& app = source.call().invocation().app;
    if (!app) return std::unexpected(source.error(key, "the call carries no application handle"));
    return app;
}

std::expected<CallingWindow, std::string> ArgReader<CallingWindow>::read(const ArgSource& source,
                                                                         std::string_view key) {
    const Invocation& invocation = source.call().invocation();
    const CallingView& view = invocation.view;
    // Tested before the application handle, so a call failing both tests reports the shared
    // window. A window holding several views cannot be attributed to the calling one alone.
    if (!view.only_view) {
        return std::unexpected(source.error(key, "the calling web view shares its window `" + view.window_label +
                                                     "` with other views, so the window cannot be supplied"));
    }
    if (!invocation.app) return std::unexpected(source.error(key, "the call carries no application handle"));
    auto window = invocation.app->window(view.window_label);
    // The lookup by label can fail even for a view that just called; its own message is then
    // passed on under this key.
    if (!window) return std::unexpected(source.error(key, window.error()));
    return CallingWindow{std::move(*window)};
}

}  // namespace od::commands
