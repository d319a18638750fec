#pragma once
// The dispatcher: the single command handler that the shell calls for every page call.
//
// It matches the called name byte for byte against the command table and hands the call to the
// command's entry: synchronous commands are queued on the command thread, asynchronous ones
// become a task on the task pool. It returns at once either way, so the window thread never
// waits for a command body (synchronous bodies that wait tens of seconds for console tools or
// PowerShell would otherwise leave the window "Not responding"). Every accepted call is answered
// exactly once through its responder; a declined name is left to the shell.
//
// Start-up:
//     od::commands::CommandTable table;
//     register_power_commands(table);            // one call per feature module
//     ...
//     od::commands::Dispatcher dispatcher(std::move(table));
//     dispatcher.manage(pending_auth_links);     // shared state objects
//     shell.set_invoke_handler(dispatcher.handler());
// Exit: dispatcher.shutdown() cancels the queued work in order (each call still gets its reply).

#include <memory>

#include "commands/app_handle.h"
#include "commands/call.h"
#include "commands/runtime.h"
#include "commands/table.h"

namespace od::commands {

class Dispatcher {
public:
    explicit Dispatcher(CommandTable table, RuntimeOptions options = {});
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // true: the call was taken (moved from) and will be answered through its responder.
    // false: no command has this name; the invocation is untouched and nothing is replied.
    bool invoke(Invocation&& invocation);

    // invoke() as the shell's handler; valid while the dispatcher lives.
    InvokeHandler handler();

    // Registers the shared state object of type T that commands take as State<T>.
    template <class T>
    void manage(std::shared_ptr<T> state) {
        states_->manage(std::move(state));
    }

    const CommandTable& table() const { return table_; }
    Runtime& runtime() { return runtime_; }

    // Cancels queued blocking jobs and queued synchronous calls in order and closes the pools;
    // running work goes on to its end. Idempotent.
    void shutdown();

private:
    CommandTable table_;
    std::shared_ptr<StateRegistry> states_;
    Runtime runtime_;
};

}  // namespace od::commands
