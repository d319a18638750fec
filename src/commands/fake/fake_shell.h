#pragma once
// A stand-in for the desktop shell in command tests.
//
// It plays the shell's part of every page call: it builds the invocation (payload, calling
// window, application handle, responder), hands it to the dispatcher from the thread that
// constructed it (the "window thread" of the test), rejects a declined name with the shell's
// "Command <name> not found" and records every reply, rejection and event.
//
//     od::commands::Dispatcher dispatcher(std::move(table));
//     od::commands::fake::FakeShell shell(dispatcher.handler());
//     auto reply = shell.call_and_wait("set_power_plan", R"({"guid":"x"})");
//     EXPECT_EQ(reply, od::commands::Reply(std::unexpected("Invalid power plan ID")));

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/app_handle.h"

namespace od::commands::fake {

struct RecordedEvent {
    std::string name;
    std::string payload_json;
    std::thread::id thread;
    std::string label;  // emit_to's window; empty for emit
};

class FakeWindow final : public Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}
    std::string label() const override { return label_; }
    std::expected<void, std::string> show() override;
    std::expected<void, std::string> hide() override;
    std::expected<void, std::string> set_focus() override;

    bool visible() const;
    int focus_requests() const;

private:
    std::string label_;
    mutable std::mutex mutex_;
    bool visible_ = true;
    int focus_requests_ = 0;
};

class FakeApp final : public AppHandle {
public:
    FakeApp();

    std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
    // Recorded like emit, with the label in RecordedEvent::label.
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string_view payload_json) override;
    std::expected<std::shared_ptr<Window>, std::string> window(std::string_view label) override;
    std::expected<std::filesystem::path, std::string> resource_dir() override;
    std::expected<std::filesystem::path, std::string> app_data_dir() override;
    std::expected<std::filesystem::path, std::string> app_local_data_dir() override;

    // Windows start as "main" and "performance-overlay"; tests add or remove others.
    std::shared_ptr<FakeWindow> add_window(std::string label);
    void remove_window(std::string_view label);

    // Unset folders answer "unknown path", as the path service does.
    void set_resource_dir(std::optional<std::filesystem::path> dir);
    void set_app_data_dir(std::optional<std::filesystem::path> dir);
    void set_app_local_data_dir(std::optional<std::filesystem::path> dir);

    // Makes emit fail with this text (nullopt: succeed again).
    void fail_emits_with(std::optional<std::string> text);

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(std::string_view name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
    std::vector<RecordedEvent> events_;
    std::optional<std::string> emit_failure_;
    std::optional<std::filesystem::path> resource_dir_;
    std::optional<std::filesystem::path> app_data_dir_;
    std::optional<std::filesystem::path> app_local_data_dir_;
};

// Where a call comes from.
struct CallOrigin {
    std::string window = "main";
    bool only_view = true;
};

class FakeShell {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kDefaultWait{30};

    explicit FakeShell(InvokeHandler handler);
    ~FakeShell();
    FakeShell(const FakeShell&) = delete;
    FakeShell& operator=(const FakeShell&) = delete;

    // One page call with a JSON payload. Returns the call's number (from 0) when the dispatcher
    // took it, or nullopt when it declined the name; a declined call is recorded in
    // rejections() with the shell's text and its responder is never used.
    std::optional<std::size_t> call(std::string_view command, std::string payload_json = "{}", CallOrigin origin = {});
    // The same with a raw byte payload.
    std::optional<std::size_t> call_bytes(std::string_view command, std::string bytes, CallOrigin origin = {});

    // Waits for the reply of call `number` (nullopt when none came in time).
    std::optional<Reply> wait_reply(std::size_t number, std::chrono::milliseconds limit = kDefaultWait);
    // call() and wait_reply() together; a declined name gives the shell's rejection.
    Reply call_and_wait(std::string_view command, std::string payload_json = "{}", CallOrigin origin = {});
    Reply call_bytes_and_wait(std::string_view command, std::string bytes, CallOrigin origin = {});

    // Waits until `count` calls have replied.
    bool wait_for_replies(std::size_t count, std::chrono::milliseconds limit = kDefaultWait);

    // How often the responder of call `number` was used (the machinery must use it once).
    std::size_t respond_count(std::size_t number) const;
    // The thread on which call `number` replied.
    std::optional<std::thread::id> reply_thread(std::size_t number) const;
    std::size_t calls() const;
    std::size_t replies() const;
    // Call numbers in the order their replies arrived.
    std::vector<std::size_t> reply_order() const;

    // The shell's own rejections of declined names, in order.
    std::vector<std::string> rejections() const;

    // The thread that constructed the shell and makes the calls.
    std::thread::id window_thread() const { return window_thread_; }

    FakeApp& app() { return *app_; }
    const std::shared_ptr<FakeApp>& app_ptr() const { return app_; }

private:
    struct Slot {
        std::string command;
        std::optional<Reply> reply;
        std::size_t responds = 0;
        std::optional<std::thread::id> thread;
    };
    struct Book;
    class Responder;

    std::optional<std::size_t> dispatch(std::string_view command, Payload payload, CallOrigin origin);
    // The waiting half of call_and_wait() and call_bytes_and_wait().
    Reply wait_after_call(std::string_view command, std::optional<std::size_t> number);

    InvokeHandler handler_;
    std::shared_ptr<FakeApp> app_;
    std::shared_ptr<Book> book_;
    std::thread::id window_thread_;
};

}  // namespace od::commands::fake
