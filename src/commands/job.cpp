/*
 * Numbers jobs and words their failures: the factories record what happened, description() puts it
 * into a sentence, and text() fits that to the requested form.
 */
#include "commands/job.h"

#include <atomic>

#include "base/panic.h"

namespace od::commands {

JobId next_job_id() noexcept {
    static std::atomic<JobId> counter{1};
    // Relaxed order is enough, as the atomic add alone keeps numbers distinct and no other data
    // depends on it.
    return counter.fetch_add(1, std::memory_order_relaxed);
}

JobFailure JobFailure::cancelled(JobId id) { return JobFailure{id, Kind::cancelled, std::nullopt}; }

JobFailure JobFailure::panicked(JobId id, const PanicInfo& info) {
    JobFailure failure{id, Kind::panicked, std::nullopt};
    // An empty message still counts as one; only has_message being false gives the short "task 7
    // panicked".
    if (info.has_message) failure.message = info.message;
    return failure;
}

std::string JobFailure::description() const {
    std::string text = "task " + std::to_string(id);
    if (kind == Kind::cancelled) return text + " was cancelled";
    if (!message) return text + " panicked";
    return text + " panicked with message " + quoted_escaped(*message);
}

std::string JobFailure::text(FailureForm form) const {
    switch (form) {
        case FailureForm::task_panicked: return "Task panicked";
        case FailureForm::description: return description();
        case FailureForm::join_error: return "join error: " + description();
    }
    // Reached only by a value outside the enumerators.
    return description();
}

}  // namespace od::commands
