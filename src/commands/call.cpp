/*
 * Carries one page call to its reply and makes sure that a reply goes out. The responder inside
 * the invocation doubles as the state: while it is set the call is open, and reply() takes it away
 * before using it. The failure paths run through fail(), which words the failure in the form named
 * by the command's catalogue entry, and the destructor uses the same path for a call nobody
 * answered.
 */
#include "commands/call.h"

#include "base/log.h"
#include "base/panic.h"

namespace od::commands {

// Only the address of the entry is stored, so the entry must outlive the Call. Entries of the
// static catalogue table do.
Call::Call(Invocation invocation, const CatalogueEntry& entry, JobId id, std::shared_ptr<Executor> executor,
           std::shared_ptr<const StateRegistry> states)
    : invocation_(std::move(invocation)),
      entry_(&entry),
      id_(id),
      executor_(std::move(executor)),
      states_(std::move(states)) {}

Call::Call(Call&& other) noexcept
    : invocation_(std::move(other.invocation_)),
      entry_(other.entry_),
      id_(other.id_),
      executor_(std::move(other.executor_)),
      states_(std::move(other.states_)) {
    // Emptied explicitly so that other counts as replied. Otherwise its destructor could send the
    // cancelled reply for a call that now lives on in this object. After the move, other has given
    // up its executor and states too and is fit only for destruction.
    other.invocation_.responder.reset();
}

Call::~Call() {
    // Runs before the members are destroyed, so id_ and entry_ are still usable for the cancelled
    // text.
    if (!replied()) fail(JobFailure::cancelled(id_));
}

void Call::reply(Reply reply) noexcept {
    // The responder leaves the call before it is used: replied() is already true while respond()
    // runs, and a respond() that throws is not tried again.
    auto responder = std::move(invocation_.responder);
    invocation_.responder.reset();
    if (!responder) return;
    try {
        responder->respond(std::move(reply));
    } catch (...) {
        // The shell's channel failed; the call is settled as far as this side can settle it.
        report_exception(std::current_exception());
    }
}

void Call::fail(const JobFailure& failure) noexcept {
    try {
        // If building the text throws, reply() has not run yet and the responder is still there,
        // so the fixed text below can settle the call.
        reply(std::unexpected(failure.text(entry_->failure_form)));
    } catch (...) {
        reply(std::unexpected(std::string("Task panicked")));
    }
}

void Call::fail_with_exception(std::exception_ptr error) noexcept {
    PanicInfo info;
    try {
        info = report_exception(error);
    } catch (...) {
        // A crash hook that itself throws must not cost the page its reply, so the failure goes
        // out with empty panic details instead.
        info = PanicInfo{};
    }
    fail(JobFailure::panicked(id_, info));
}

}  // namespace od::commands
