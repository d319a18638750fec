#pragma once
// The seam between the command machinery and the desktop shell.
//
// The shell (GTK 3 + WebKitGTK on Linux, WebView2 on Windows) implements AppHandle, Window and
// Responder, and hands every page call to the command dispatcher as an Invocation through an
// InvokeHandler. Nothing here names a GUI toolkit type. Tests use the fake shell in
// commands/fake/fake_shell.h, which implements the same interfaces.
//
// Threading rule for every implementation: all members may be called from any thread (the
// command thread, the task pool, the blocking pool, feature worker threads), and no member may
// wait for the window thread. A member that needs the window thread posts the work to it and
// returns at once. Command bodies run off the window thread and rely on this: a body that waited
// for the window thread while the window thread waited for a command would deadlock.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace od::commands {

// How a page call is settled.
//   has_value(): the JSON text that the page's promise resolves with ("null", "true", "{...}").
//   error():     the error text; the page's promise is rejected with it as a JSON string.
using Reply = std::expected<std::string, std::string>;

// The one-shot reply channel of one page call.
class Responder {
public:
    virtual ~Responder() = default;

    // Settles the page's call. The command machinery calls it exactly once for every call that
    // the dispatcher accepted and never for a call it declined. Implementations still ignore any
    // use after the first, since the shell holds the channel too.
    virtual void respond(Reply reply) = 0;
};

// One window of the application, as commands see it.
class Window {
public:
    virtual ~Window() = default;

    // The label the window was created with ("main", "performance-overlay", ...).
    virtual std::string label() const = 0;

    // Window operations, posted to the window thread; they return without waiting for it.
    // The error is the shell's text when the window is gone or the request could not be posted.
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
};

// The running application.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends an event to every page, in every window, that listens for `event`. payload_json is
    // one JSON text. The name has already been checked (commands/events.h checks it before it
    // calls this); the error is the shell's text when the event could not be sent.
    virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
    // The same, to the pages of the window with this label only.
    virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                     std::string_view payload_json) = 0;

    // The open window with this label; the error is the shell's text when there is none.
    virtual std::expected<std::shared_ptr<Window>, std::string> window(std::string_view label) = 0;

    // Folders of the shell's path service. The error is the path service's text, for example
    // "unknown path" when the folder cannot be determined.
    virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;  // shipped resources
    virtual std::expected<std::filesystem::path, std::string>
    app_data_dir() = 0;  // roaming data, named after the app id
    virtual std::expected<std::filesystem::path, std::string> app_local_data_dir() = 0;
};

// The arguments of a call as the shell received them.
struct Payload {
    enum class Kind { json, bytes };
    Kind kind = Kind::json;
    // Kind::json: one JSON text, normally an object whose keys are the argument names (an
    // empty text counts as an empty object). Kind::bytes: a raw byte payload, which every
    // argument reader refuses.
    std::string data = "{}";
};

// Where the call came from.
struct CallingView {
    std::string window_label;  // label of the window that holds the calling web view
    bool only_view = true;     // the calling web view is its window's only view
};

// One page call, handed by the shell to the dispatcher.
struct Invocation {
    std::string command;  // the name the page called, compared byte for byte
    Payload payload;
    CallingView view;
    std::shared_ptr<AppHandle> app;        // the application that owns the calling view
    std::shared_ptr<Responder> responder;  // settles the page's call
};

// The dispatcher as the shell sees it. The shell calls it on the window thread, once per page
// call, in arrival order. It returns quickly in every case (command bodies never run inside it).
//   true:  the call was taken (moved from); its single reply arrives later through its responder.
//   false: no command has that name; the invocation is left untouched and the shell rejects the
//          call with command_not_found_text(name).
using InvokeHandler = std::function<bool(Invocation&&)>;

// The shell's rejection text for a name that no command answers.
inline std::string command_not_found_text(std::string_view name) {
    std::string text = "Command ";
    text.append(name);
    text.append(" not found");
    return text;
}

}  // namespace od::commands
