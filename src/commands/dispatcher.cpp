/*
 * Wraps each accepted call and its handler in one closure and gives it to the runtime's executor.
 * The name is looked up before anything is moved, so a declined invocation stays whole. The
 * explicit shutdown and the destructor share one path into the runtime.
 */
#include "commands/dispatcher.h"

namespace od::commands {

Dispatcher::Dispatcher(CommandTable table, RuntimeOptions options)
    : table_(std::move(table)), states_(std::make_shared<StateRegistry>()), runtime_(options) {}

Dispatcher::~Dispatcher() { shutdown(); }

bool Dispatcher::invoke(Invocation&& invocation) {
    const CommandEntry* entry = table_.find(invocation.command);
    if (!entry) return false;

    Call call(std::move(invocation), *entry->info, next_job_id(), runtime_.executor(), states_);
    auto work = [handler = entry->handler, call = std::move(call)](bool run) mutable {
        if (!run) {
            call.fail(JobFailure::cancelled(call.id()));
            return;
        }
        try {
            handler->run(call);
        } catch (...) {
            call.fail_with_exception(std::current_exception());
        }
    };
    if (entry->info->kind == CommandKind::async) {
        // Tasks still queued at shutdown are run, not cancelled, so this path passes true; the
        // command thread's queue supplies the flag itself and passes false to cancel.
        runtime_.executor()->spawn([work = std::move(work)]() mutable { work(true); });
    } else {
        runtime_.executor()->run_on_command_thread(std::move(work));
    }
    return true;
}

InvokeHandler Dispatcher::handler() {
    return [this](Invocation&& invocation) { return invoke(std::move(invocation)); };
}

void Dispatcher::shutdown() { runtime_.shutdown(); }

}  // namespace od::commands
